#pragma once

// TarvoService: the service core. One object per process (held by a shared pointer) that owns the
// in-memory model of physical drives, drive groups and their virtual drives, shares the long-lived
// helpers of the lower layers, and holds the service lock that serialises every change of the
// model.
//
// The methods live in files by family:
//   service.cc            the object, the gate, save_and_notify
//   service_init.cc       start-up with its undo steps
//   service_shutdown.cc   the stop check and the ordered shutdown
//   service_gpu.cc        the GPU thread and the kick handshake
//   service_worker.cc     the worker thread and its passes
//   diag_report.cc        the diagnostic report after a GPU assertion
//   service_snapshot.cc   the resource snapshot of the asynchronous API
// The management calls join them in files of their own (physical drives, drive groups, virtual
// drives, device events, the small calls); each family has its section below.
//
// Lock order: the service lock, then the handshake lock. The GPU thread takes only the handshake
// lock.
// What needs the service lock says so with TARVO_REQUIRES(lock_) (common/annotated_mutex.h),
// which clang's thread-safety analysis checks (tests/locks).
//
// Management calls: the RPC call tables (host/public_service.h, host/private_service.h) give each
// its policy, gated (the service lock, then the gate), locked (the lock only) or free, and one
// guard applies it (rpc_forward::guarded_as) before the method runs; the methods below take neither.
//
// Results: the management calls answer a gRPC status (the codes they use are listed in
// common/errors.h); methods returning int give 0 or a negated service error (common/errors.h).
//
// The messages are only declared here (the schema's enums headers name them); each file of calls
// includes the message headers it reads or fills.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/annotated_mutex.h"
#include "common/callback_list.h"
#include "common/vd_key.h"
#include "core/device_event.h"
#include "core/hot_spare.h"
#include "hw/driver/dma_buf.h"
#include "plat/platform.h"
#include "raid/gpu/ipc_page.h"
#include "tarvoapi_async.enums.h"
#include "tarvoapi_private.enums.h"
#include "tarvoapi_public.enums.h"

namespace grpc {
class ServerContext;
}

class CCManager;
class DMASpace;
class GPUDevice;
class GpuResources;
class ModelEventSink;
class ResourceUpdateNotifier;
class NvmeControllerIndex;
class TarvoConfig;
class TarvoDriveGroup;
class TarvoEventDB;
class TarvoHandle;
class TarvoLedManager;
class TarvoPhysicalDrive;
class TarvoVirtualDrive;

class TarvoService : public std::enable_shared_from_this<TarvoService> {
 public:
  using PdRef = std::shared_ptr<TarvoPhysicalDrive>;
  using DgRef = std::shared_ptr<TarvoDriveGroup>;
  using PdMap = std::map<std::string, PdRef>;  // by drive identifier (GUID), ascending
  using DgMap = std::map<int, DgRef>;          // by group ID, ascending

  // ---- limits of the model (the drive and group counts: tvshared/model_limits.h) ---------------
  static constexpr int kMaxVdsPerDg = 8;
  static constexpr uint32_t kInitialQueueCount = 65;

  // ---- the gate's texts (status 14) --------------------------------------------------------------
  static constexpr const char* kHagsRebootText =
      "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
      "service.";
  static constexpr const char* kNotActivatedText = "Service not activated";

  // ---- waits that keep a stuck GPU from holding the service up -----------------------------------
  // How long a kick waits for the GPU side's answer before the GPU counts as unresponsive.
  static constexpr std::chrono::seconds kKickAnswerLimit{30};
  // How long shutdown waits for the GPU thread to end.
  static constexpr std::chrono::seconds kGpuJoinLimit{30};
  // How long the stop check waits for the service lock.
  static constexpr std::chrono::seconds kStopCheckLockLimit{3};

  // ======================================================================= object and gate
  // (service.cc)
  // The process-wide collaborators are made by the host and handed in; start-up takes up the event
  // database and the consistency-check manager (a null one fails it).
  TarvoService(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<TarvoConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<TarvoEventDB> event_db,
               std::shared_ptr<CCManager> cc_manager, uint32_t cpu_count);
  ~TarvoService();
  TarvoService(const TarvoService&) = delete;
  TarvoService& operator=(const TarvoService&) = delete;

  // Saves the configuration with the PD map and queues TARVO_PD, TARVO_DG, TARVO_VD, TARVO_CC.
  // OK, or status 13 with not_saved_text(done) when the file or a drive's copy could not be
  // written: the model keeps the change, and the worker's passes save again until a save is whole.
  // `done` says what the call changed ("VD2 created in DG0").
  [[nodiscard]] grpc::Status save_and_notify(std::string_view done) TARVO_REQUIRES(lock_);
  // "<done>, but the configuration could not be saved: <why>; the service saves it again every
  // second", after a failed save.
  std::string not_saved_text(std::string_view done) const TARVO_REQUIRES(lock_);
  // The save alone: 0, the file write's code, or the drive copies' failure (-132 too large). Once
  // the file is written, the drives deleted from the model get their metadata area wiped and their
  // controller handed back.
  [[nodiscard]] int save_config() TARVO_REQUIRES(lock_);
  // True while the file or the drive copies lag behind the model (the last save failed). Takes
  // the service lock.
  bool config_behind() const TARVO_EXCLUDES(lock_) {
    MutexLock g(lock_);
    return config_behind_;
  }
  // save_and_notify for a change no caller waits for (worker pass, device event): a failed save
  // is logged by save_config and tried again at the next change or pass.
  void record_change() TARVO_REQUIRES(lock_);
  // Copy a drive's, group's or virtual drive's state into its configuration entry. An object
  // without an entry is logged by the store and left out of the file; nothing else can be done
  // about it here, so the store's result is not passed on.
  void record_pd(const TarvoPhysicalDrive& pd) TARVO_REQUIRES(lock_);
  void record_dg(const TarvoDriveGroup& dg) TARVO_REQUIRES(lock_);
  void record_vd(const TarvoVirtualDrive& vd) TARVO_REQUIRES(lock_);

  // The gate every gated management call passes, with the service lock held: OK to go on, or
  // status 14 with the HAGS text or "Service not activated".
  [[nodiscard]] grpc::Status check_gate() const TARVO_REQUIRES(lock_);
  // The service lock, which the call guard takes for the gated and locked calls.
  AnnotatedMutex& service_lock() TARVO_RETURN_CAPABILITY(lock_) { return lock_; }

  // Flags readable without the service lock.
  bool is_ready() const { return ready_.load(); }
  bool hags_reboot_pending() const { return hags_reboot_pending_.load(); }
  // The configuration's identity as it was at construction.
  uint64_t uuid_low() const { return uuid_low_; }
  uint64_t uuid_high() const { return uuid_high_; }
  // True once a kick went unanswered for kKickAnswerLimit.
  bool gpu_unresponsive() const { return gpu_unresponsive_.load(); }

  // ======================================================================= start-up
  // (service_init.cc)
  // 0; -103 already ready; -22 event database, consistency-check manager, reboot pending or GPU
  // device; -12 DMA space or GPU tables; -5 a drive or a group member; a group's start error.
  // A failure undoes every step taken.
  [[nodiscard]] int init(bool locked = false);

  // ======================================================================= shutdown
  // (service_shutdown.cc)
  // Whether the service may stop now: always while it is not ready (start-up holds the service
  // lock throughout), refused after a GPU assertion or while a virtual drive is busy. Without
  // `wait_for_lock` the lock is waited for at most kStopCheckLockLimit; a call holding it longer
  // gives lock_busy, and the caller asks again with `wait_for_lock` so that the stop is not lost.
  enum class StopCheck { agree, refuse, lock_busy };
  [[nodiscard]] StopCheck stop_check(bool wait_for_lock);
  [[nodiscard]] bool prepare_shutdown() { return stop_check(false) == StopCheck::agree; }
  // False when the last save of the stop failed (logged at error level): the file does not hold
  // the model the service stopped with.
  [[nodiscard]] bool shutdown();
  // Ends the worker and GPU threads also after a GPU assertion (when the object must go although
  // shutdown refused); bounded like shutdown's join. True when both threads have ended.
  [[nodiscard]] bool stop_threads_forced();

  // ======================================================================= GPU thread and kick
  // (service_gpu.cc)
  // Restart kick (false) or shutdown kick (true).
  void kick_gpu_thread(bool shutdown) TARVO_REQUIRES(lock_);
  // True when the GPU kernels may idle.
  bool all_dgs_idle() TARVO_REQUIRES(lock_);
  // The adaptive keep-alive: with the adaptive kernel on, set the hint and wake stopped kernels.
  void keep_gpu_alive() TARVO_REQUIRES(lock_);
  // The adaptive rule, for the worker's pass that changed nothing and the driver's idle check:
  // with the adaptive kernel on, clear the hint, then wake stopped kernels that have pending work,
  // or let running kernels with none stop when every group may idle. Without a control page there
  // is no pending work to read and no kernel to kick, so only the hint is cleared.
  void apply_adaptive_gpu_rule() TARVO_REQUIRES(lock_);
  // The drive groups to destroy in the driver (ID with the group's UUID), queued by the group
  // deletion and drained by the next kick once the GPU has answered. A group created again under a
  // listed ID drops the stale entry, so that it is not destroyed in its place.
  void queue_dg_destroy(int dg_id, uint64_t uuid) TARVO_REQUIRES(lock_);
  void drop_dg_destroy(int dg_id) TARVO_REQUIRES(lock_);
  // Empties the list; a group whose destruction then fails goes back on it with queue_dg_destroy.
  std::vector<std::pair<int, uint64_t>> take_dgs_to_destroy() TARVO_REQUIRES(lock_);

  // ======================================================================= worker
  // (service_worker.cc)
  uint64_t pass_counter() const { return pass_counter_.load(); }

  // ======================================================================= diagnostic report
  // (diag_report.cc)
  // Writes the one report of a GPU assertion; outside the service lock.
  void generate_diag_report();

  // ======================================================================= resource snapshot
  // (service_snapshot.cc)
  void ManagedResources(tvapi::ManagedResourcesInfo* reply);

  // ======================================================================= physical-drive calls
  // (service_pd.cc; hot_spare.cc holds the spare lists)
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* ctx, const tvapi::PhysicalDriveCreateRequest& req,
                                   tvapi::PhysicalDriveCreateReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* ctx, const tvapi::PhysicalDriveDeleteRequest& req,
                                   tvapi::PhysicalDriveDeleteReply* reply) TARVO_REQUIRES(lock_);
  // The internal parameters of a create and a delete made from their requests: a create takes the
  // devices in order, each with the drive ID -1 (the lowest free one), and passes on neither the
  // SED nor the tuning fields; neither is ever a replacement (only PhysicalDriveReplace runs them
  // as one).
  static tvapi::PhysicalDriveCreateParameter pd_create_parameter(const tvapi::PhysicalDriveCreateRequest& req);
  static tvapi::PhysicalDriveDeleteParameter pd_delete_parameter(const tvapi::PhysicalDriveDeleteRequest& req);
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* ctx, const tvapi::PhysicalDriveDescribeRequest& req,
                                     tvapi::PhysicalDriveDescribeReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status PhysicalDriveList(grpc::ServerContext* ctx, const tvapi::PhysicalDriveListRequest& req,
                                 tvapi::PhysicalDriveListReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status PhysicalDriveListID(grpc::ServerContext* ctx, const tvapi::PhysicalDriveListIDRequest& req,
                                   tvapi::PhysicalDriveListIDReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* ctx, const tvapi::PhysicalDriveEditRequest& req,
                                 tvapi::PhysicalDriveEditReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* ctx, const tvapi::PhysicalDriveReplaceRequest& req,
                                    tvapi::PhysicalDriveReplaceReply* reply) TARVO_REQUIRES(lock_);
  // The spare lists (service lock held by the caller).
  HotspareManager& hotspares() TARVO_REQUIRES(lock_) { return hotspares_; }
  // The hot-spare text of a drive: its groups ascending, -1 as "global"; empty for no spare.
  std::string hotspare_text(const std::string& guid) const TARVO_REQUIRES(lock_);
  // ======================================================================= drive-group calls
  // (service_dg.cc) Gated.
  grpc::Status DriveGroupCreate(grpc::ServerContext*, const tvapi::DriveGroupCreateRequest& req, tvapi::DriveGroupCreateReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status DriveGroupDelete(grpc::ServerContext*, const tvapi::DriveGroupDeleteRequest& req, tvapi::DriveGroupDeleteReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status DriveGroupDescribe(grpc::ServerContext*, const tvapi::DriveGroupDescribeRequest& req, tvapi::DriveGroupDescribeReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status DriveGroupList(grpc::ServerContext*, const tvapi::DriveGroupListRequest& req, tvapi::DriveGroupListReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status DriveGroupListID(grpc::ServerContext*, const tvapi::DriveGroupListIDRequest& req, tvapi::DriveGroupListIDReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status DriveGroupEdit(grpc::ServerContext*, const tvapi::DriveGroupEditRequest& req, tvapi::DriveGroupEditReply* reply) TARVO_REQUIRES(lock_);

  // ======================================================================= virtual-drive calls
  // (service_vd.cc) Gated. force_clean: the private create's wish to
  // clear the new disk's partition layout when it arrives.
  grpc::Status VirtualDriveCreate(grpc::ServerContext*, const tvapi::VirtualDriveCreateRequest& req, tvapi::VirtualDriveCreateReply* reply,
                                  bool force_clean = false) TARVO_REQUIRES(lock_);
  grpc::Status VirtualDriveDelete(grpc::ServerContext*, const tvapi::VirtualDriveDeleteRequest& req, tvapi::VirtualDriveDeleteReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status VirtualDriveDescribe(grpc::ServerContext*, const tvapi::VirtualDriveDescribeRequest& req,
                                    tvapi::VirtualDriveDescribeReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status VirtualDriveList(grpc::ServerContext*, const tvapi::VirtualDriveListRequest& req, tvapi::VirtualDriveListReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status VirtualDriveListID(grpc::ServerContext*, const tvapi::VirtualDriveListIDRequest& req, tvapi::VirtualDriveListIDReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status VirtualDriveEdit(grpc::ServerContext*, const tvapi::VirtualDriveEditRequest& req, tvapi::VirtualDriveEditReply* reply) TARVO_REQUIRES(lock_);
  // The key of a virtual drive (common/vd_key.h) as the stripe-cache maps and the pending disk marks use it.
  static uint32_t cache_key(int32_t dg_id, int32_t vd_id) { return tarvo_vd_key(dg_id, vd_id); }
  // Pending disk marks, consumed when the drive's disk arrives.
  std::set<uint32_t>& vd_clean_pending() TARVO_REQUIRES(lock_) { return vd_clean_pending_; }
  std::set<uint32_t>& vd_write_cache_pending() TARVO_REQUIRES(lock_) { return vd_write_cache_pending_; }

  // ======================================================================= device and driver events
  // (service_events.cc)
  // The host's notification thread hands each notification over and returns at once: one event
  // thread carries them out in order, each under the service lock, so a long call holding the lock
  // (a drive binding inside a create) never holds up the delivery of notifications. Each kind has
  // its row in the table of handle_device_event.
  void handle_device_event(const DeviceEvent& event);
  // Hot-plug and hot-removal of one drive, service lock held; true when a group member changed and
  // the GPU kernels must restart.
  bool handle_pd_added(const std::string& guid, bool hotplug) TARVO_REQUIRES(lock_);
  bool handle_pd_removed(const std::string& guid) TARVO_REQUIRES(lock_);
  // Waits until every notification handed over so far has been carried out (tests).
  void wait_events_done();
  static constexpr const char* kOwnVdDiskMarker = "scsi#disk&ven_tarvo&prod_virtual_drive";
  // ======================================================================= small calls
  // Consistency checks (service_cc.cc): gated.
  grpc::Status CCDescribe(grpc::ServerContext* ctx, const tvapi::Void& req, tvapi::CCDescribeReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status CCSetScheduleMode(grpc::ServerContext* ctx, const tvapi::CCSetScheduleModeRequest& req,
                                 tvapi::Void* reply) TARVO_REQUIRES(lock_);
  grpc::Status CCSetPolicy(grpc::ServerContext* ctx, const tvapi::CCSetPolicyRequest& req, tvapi::Void* reply) TARVO_REQUIRES(lock_);
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* ctx, const tvapi::CCSetExcludedDGsRequest& req,
                                tvapi::Void* reply) TARVO_REQUIRES(lock_);
  grpc::Status CCStartManualTask(grpc::ServerContext* ctx, const tvapi::CCStartManualTaskRequest& req,
                                 tvapi::Void* reply) TARVO_REQUIRES(lock_);
  grpc::Status CCStopCurrentTask(grpc::ServerContext* ctx, const tvapi::Void& req, tvapi::Void* reply) TARVO_REQUIRES(lock_);
  // LED and SED settings (service_config.cc): gated.
  grpc::Status ConfigEdit(grpc::ServerContext* ctx, const tvapi::ConfigEditRequest& req,
                          tvapi::ConfigEditReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status ConfigDescribe(grpc::ServerContext* ctx, const tvapi::ConfigDescribeRequest& req,
                              tvapi::ConfigDescribeReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status ConfigDelete(grpc::ServerContext* ctx, const tvapi::ConfigDeleteRequest& req,
                            tvapi::ConfigDeleteReply* reply) TARVO_REQUIRES(lock_);
  // The event log (service_config.cc): EventList and EventDelete gated, EventJson locked.
  grpc::Status EventList(grpc::ServerContext* ctx, const tvapi::EventListRequest& req, tvapi::EventListReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status EventDelete(grpc::ServerContext* ctx, const tvapi::EventDeleteRequest& req, tvapi::Void* reply) TARVO_REQUIRES(lock_);
  grpc::Status EventJson(grpc::ServerContext* ctx, const tvapi::EventJsonRequest& req, tvapi::EventJsonReply* reply) TARVO_REQUIRES(lock_);
  // The machine's candidate disks (service_misc.cc): locked.
  grpc::Status NVMeDriveList(grpc::ServerContext* ctx, const tvapi::NVMeDriveListRequest& req,
                             tvapi::NVMeDriveListReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status NVMeDriveListPath(grpc::ServerContext* ctx, const tvapi::NVMeDriveListPathRequest& req,
                                 tvapi::NVMeDriveListPathReply* reply) TARVO_REQUIRES(lock_);
  grpc::Status SCSIDriveList(grpc::ServerContext* ctx, const tvapi::SCSIDriveListRequest& req,
                             tvapi::SCSIDriveListReply* reply) TARVO_REQUIRES(lock_);
  // Who and how the service is (service_misc.cc): free.
  grpc::Status Version(grpc::ServerContext* ctx, const tvapi::VersionRequest& req, tvapi::VersionReply* reply);
  grpc::Status Ping(grpc::ServerContext* ctx, const tvapi::PingRequest& req, tvapi::PingReply* reply);
  grpc::Status ServiceStatus(grpc::ServerContext* ctx, const tvapi::ServiceStatusRequest& req,
                             tvapi::ServiceStatusReply* reply);
  grpc::Status Test(grpc::ServerContext* ctx, const tvapi::TestRequest& req, tvapi::TestReply* reply);
  grpc::Status ExtendedVersion(grpc::ServerContext* ctx, const tvapi::ExtendedVersionRequest& req,
                               tvapi::ExtendedVersionReply* reply);
  // The six NVMe-oF target calls succeed without doing anything; the three remote-target calls
  // are refused with status 12.
  template <class Req, class Rep>
  grpc::Status NVMeoFTargetCall(grpc::ServerContext*, const Req&, Rep*) {
    return grpc::Status::OK;
  }
  static constexpr const char* kRemoteTargetText = "Feature not supported for Windows";
  template <class Req, class Rep>
  grpc::Status RemoteTargetCall(grpc::ServerContext*, const Req&, Rep*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kRemoteTargetText);
  }

  // ======================================================================= for tests
  // Views of the model (service lock not taken; callers make sure nothing changes meanwhile).
  const PdMap& pd_map() const { return pd_map_; }
  const DgMap& dg_map() const { return dg_map_; }
  DgMap& mutable_dg_map() { return dg_map_; }
  IPCPage* ipc_page() const { return ipc_; }
  bool kernels_stopped() const { return kernels_stopped_.load(); }
  bool adaptive_gpu_kernel() const { return adaptive_gpu_kernel_; }
  size_t undo_steps() const { return undo_->size(); }
  bool gpu_thread_started() const { return gpu_thread_.joinable(); }
  bool worker_thread_started() const { return worker_thread_.joinable(); }
  const std::shared_ptr<GPUDevice>& gpu() const { return gpu_; }
  const std::shared_ptr<DMASpace>& dma() const { return dma_; }
  const std::shared_ptr<TarvoEventDB>& event_db() const { return event_db_; }

 private:
  // ---- start-up (service_init.cc) ---------------------------------------------------------------
  [[nodiscard]] int init_locked() TARVO_REQUIRES(lock_);
  // Its steps, in order; each registers the undo steps of what it made.
  [[nodiscard]] int init_event_sinks() TARVO_REQUIRES(lock_);
  void read_core_settings() TARVO_REQUIRES(lock_);
  [[nodiscard]] int init_gpu() TARVO_REQUIRES(lock_);
  [[nodiscard]] int restore_drives() TARVO_REQUIRES(lock_);
  [[nodiscard]] int restore_groups() TARVO_REQUIRES(lock_);
  void start_threads() TARVO_REQUIRES(lock_);
  // `sed_key_unusable`: a key is stored for the drive but cannot be unsealed on this machine.
  [[nodiscard]] int init_pd_task(const tvapi::PhysicalDriveConfig& rec, std::mutex& mu, const NvmeControllerIndex* controllers,
                                 bool sed_key_unusable) TARVO_REQUIRES(lock_);
  void apply_led_config() TARVO_REQUIRES(lock_);

  // ---- shutdown (service_shutdown.cc) -----------------------------------------------------------
  bool gpu_asserted() const;
  // Lets go of what the model holds besides the maps (restart and removed lists, ...), before the
  // GPU tables and the DMA space go.
  void release_model_refs() TARVO_REQUIRES(lock_);
  // Stops every virtual drive and group in the driver, drops the groups and releases the drives
  // (each last reference on a thread of its own). Returns per group whether its stop succeeded.
  std::map<int, bool> release_model() TARVO_REQUIRES(lock_);
  void release_drives() TARVO_REQUIRES(lock_);
  // Joins the GPU thread within kGpuJoinLimit; on a time-out keeps the objects it may still touch
  // alive until the process ends. True when it was joined.
  [[nodiscard]] bool join_gpu_thread_bounded();

  // ---- GPU thread (service_gpu.cc) ---------------------------------------------------------------
  // The thread's body: waits for a kick and ends when told to, with the handshake lock.
  void gpu_thread() TARVO_EXCLUDES(handshake_);
  // One run of the kernels, from a kick to their end. It is prepared while the kicking thread
  // holds the service lock and waits for the answer, which the analysis cannot see across the two
  // threads.
  void run_gpu_once(MutexLock& handshake) TARVO_REQUIRES(handshake_) TARVO_NO_THREAD_SAFETY_ANALYSIS;
  // True when the kick has its answer.
  bool kick_answered(uint64_t request) const TARVO_REQUIRES(handshake_);
  void prepare_gpu_run(NVMeQpChangeSet& changed) TARVO_REQUIRES(lock_);
  // After the kernels ended. The kernels end only on a kick (an assertion or a report parks them
  // instead), and the kicker holds the service lock until the GPU thread lets go of the handshake
  // lock at its next wait, so this runs under the kicker's hold, which the analysis cannot see.
  // The one exception is a kick that gave up on a GPU already judged unresponsive: nothing waits
  // for its answer.
  void tidy_after_gpu_run() TARVO_NO_THREAD_SAFETY_ANALYSIS;

  // ---- worker (service_worker.cc) ----------------------------------------------------------------
  void worker_thread();
  // One pass, service lock held; the sum of the steps' answers.
  int run_pass() TARVO_REQUIRES(lock_);
  void gpu_decision(int changed) TARVO_REQUIRES(lock_);
  void trim_events() TARVO_REQUIRES(lock_);
  int check_gpu_pd_states() TARVO_REQUIRES(lock_);
  int poll_sync_progress() TARVO_REQUIRES(lock_);
  int replace_with_hotspare() TARVO_REQUIRES(lock_);
  int cc_tick() TARVO_REQUIRES(lock_);
  int poll_pd_smart() TARVO_REQUIRES(lock_);
  int check_internal_io_failures() TARVO_REQUIRES(lock_);

  // ---- drive groups and virtual drives (service_dg.cc, service_vd.cc) ------------------------------
  template <class Msg>
  void fill_dg_common(const TarvoDriveGroup& dg, Msg* out) const TARVO_REQUIRES(lock_);
  // The hot-spare side of a group deletion (the group leaves every spare list; the lists are
  // written back into the configuration).
  void dg_deleted_spares(int dg_id) TARVO_REQUIRES(lock_);
  void save_spares() TARVO_REQUIRES(lock_);
  // The stripe-cache link between `user` and its cache drive, kept in both drives and in the
  // two maps below.
  void link_stripe_cache(TarvoVirtualDrive& user, TarvoVirtualDrive& cache) TARVO_REQUIRES(lock_);
  void unlink_stripe_cache(TarvoVirtualDrive& user) TARVO_REQUIRES(lock_);
  std::set<uint32_t> vd_clean_pending_ TARVO_GUARDED_BY(lock_);
  std::set<uint32_t> vd_write_cache_pending_ TARVO_GUARDED_BY(lock_);
  // ---- physical drives (service_pd.cc) -----------------------------------------------------------
  // Create and delete with the private requests; `replace` set means the caller (replace) holds the
  // service lock, and then nothing is saved: the caller saves.
  [[nodiscard]] grpc::Status create_pds(grpc::ServerContext* ctx, const tvapi::PhysicalDriveCreateParameter& req,
                          tvapi::PhysicalDriveCreateReply* reply) TARVO_REQUIRES(lock_);
  [[nodiscard]] grpc::Status delete_pds(grpc::ServerContext* ctx, const tvapi::PhysicalDriveDeleteParameter& req,
                          tvapi::PhysicalDriveDeleteReply* reply) TARVO_REQUIRES(lock_);
  // One drive of a create; with `save` the configuration is saved once the drive is made.
  [[nodiscard]] int create_pd_task(int pd_id, const std::string& guid, std::mutex& call_mutex,
                     tvapi::PhysicalDriveCreateResult* result, const NvmeControllerIndex* controllers,
                     bool save) TARVO_REQUIRES(lock_);
  [[nodiscard]] int delete_pd_task(PdRef pd);
  // PhysicalDriveReplace in its three steps: the checks that resolve the new device, the old member
  // and its group (they change nothing); the exchange of the two drives; the old member put back
  // when the new drive could not be made.
  struct PdReplacement;
  [[nodiscard]] grpc::Status resolve_replacement(PdReplacement& r) TARVO_REQUIRES(lock_);
  [[nodiscard]] grpc::Status exchange_member(grpc::ServerContext* ctx, PdReplacement& r) TARVO_REQUIRES(lock_);
  void recover_member(const PdReplacement& r) TARVO_REQUIRES(lock_);
  // Wipes the metadata areas and hands back the controllers of the drives in released_pds_, one
  // task per drive; only once a save has recorded their deletion.
  void release_deleted_pds() TARVO_REQUIRES(lock_);
  template <class Record>
  void fill_pd_record(TarvoPhysicalDrive& pd, Record* record) TARVO_REQUIRES(lock_);

  // ---- device and driver events (service_events.cc) ----------------------------------------------
  void post_event(std::function<void()> work);
  void event_thread();
  void stop_event_thread();
  // The handlers of the device events, on the event thread; each takes the service lock itself.
  void on_disk_added(const DeviceEvent& event);
  void on_disk_removed(const DeviceEvent& event);
  void on_nvme_subsys_added(const DeviceEvent& event);
  void on_driver_event(const DeviceEvent& event);
  std::mutex event_mu_;
  std::condition_variable event_cv_;
  std::deque<std::function<void()>> event_queue_;  // event_mu_
  uint64_t events_posted_ = 0;                     // event_mu_
  uint64_t events_done_ = 0;                       // event_mu_
  bool event_stop_ = false;                        // event_mu_
  std::thread event_thread_;

  // ---- resource snapshot (service_snapshot.cc) ---------------------------------------------------
  void fill_pd_resources(tvapi::ManagedResourcesInfo* reply) TARVO_REQUIRES(lock_);
  void fill_dg_resources(tvapi::ManagedResourcesInfo* reply) TARVO_REQUIRES(lock_);
  void fill_vd_resources(tvapi::ManagedResourcesInfo* reply) TARVO_REQUIRES(lock_);
  void fill_cc_info(tvapi::ManagedResourcesInfo* reply) TARVO_REQUIRES(lock_);

  // ---- members, in the order of the model --------------------------------------------------------
  // The platform the service was made on: its GPU, worker and event threads hold it for their life.
  std::shared_ptr<plat::Platform> platform_ = plat::platform_ptr();
  mutable AnnotatedMutex lock_;                  // the service lock
  std::atomic<bool> ready_{false};
  std::atomic<bool> hags_reboot_pending_{false};
  std::atomic<bool> kernels_stopped_{false};
  std::atomic<bool> keep_alive_{false};
  bool adaptive_gpu_kernel_ = true;
  std::unique_ptr<CallbackList> undo_;
  PdMap pd_map_ TARVO_GUARDED_BY(lock_);
  DgMap dg_map_ TARVO_GUARDED_BY(lock_);
  std::vector<std::pair<int, uint64_t>> dgs_to_destroy_ TARVO_GUARDED_BY(lock_);  // see queue_dg_destroy
  std::shared_ptr<TarvoLedManager> led_manager_;
  std::shared_ptr<TarvoHandle> handle_;
  std::shared_ptr<TarvoConfig> config_ TARVO_GUARDED_BY(lock_);
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  std::shared_ptr<GpuResources> gpu_resources_;
  uint32_t cpu_count_ = 0;
  uint32_t kernel_queue_count_ = kInitialQueueCount;
  DmaBufDesc ipc_desc_{};
  IPCPage* ipc_ = nullptr;

  std::thread gpu_thread_;
  AnnotatedMutex handshake_;  // the handshake lock
  bool gpu_thread_running_ TARVO_GUARDED_BY(handshake_) = false;
  bool gpu_thread_exited_ TARVO_GUARDED_BY(handshake_) = false;
  std::condition_variable_any request_cv_;  // waited on with the handshake lock
  std::condition_variable_any answer_cv_;   // waited on with the handshake lock
  std::atomic<bool> gpu_unresponsive_{false};
  // Set when the GPU thread could not be joined: what it may still touch stays alive.
  bool gpu_thread_lost_ = false;
  // Held while a thread of the object may run, so that the object cannot go under it; let go
  // once both threads have been joined.
  std::shared_ptr<TarvoService> self_hold_;

  std::thread worker_thread_;
  std::atomic<bool> worker_running_{false};
  std::atomic<uint64_t> pass_counter_{0};

  std::vector<PdRef> pds_to_restart_ TARVO_GUARDED_BY(lock_);
  // Drives deleted from the model whose area and controller wait for a save that records it.
  std::vector<PdRef> released_pds_ TARVO_GUARDED_BY(lock_);
  bool config_behind_ TARVO_GUARDED_BY(lock_) = false;
  // Why the last save failed (empty after a whole save), for the answers of the calls.
  std::string save_failure_ TARVO_GUARDED_BY(lock_);
  std::vector<PdRef> removed_pds_ TARVO_GUARDED_BY(lock_);
  std::map<uint32_t, TarvoVirtualDrive*> cache_user_map_ TARVO_GUARDED_BY(lock_);
  std::map<uint32_t, TarvoVirtualDrive*> cache_map_ TARVO_GUARDED_BY(lock_);

  // As handed in; event_db_ and cc_manager_ hold them from start-up until its undo.
  const std::shared_ptr<TarvoEventDB> given_event_db_;
  const std::shared_ptr<CCManager> given_cc_manager_;
  std::shared_ptr<TarvoEventDB> event_db_;
  // Handed to every drive and group the core makes: over event_db_ and notifier_.
  std::shared_ptr<ModelEventSink> model_events_;
  std::shared_ptr<CCManager> cc_manager_;

  HotspareManager hotspares_ TARVO_GUARDED_BY(lock_);

  // Copied from the configuration at construction (read without the service lock).
  uint64_t uuid_low_ = 0;
  uint64_t uuid_high_ = 0;
};

// Waits on `cv` (lock held) until `pred` holds or `limit` has passed on the platform's clock; pred().
// The predicate is looked at again at least every 10 ms, so a lost wake-up costs no more than that,
// and the limit is measured on the platform's clock (virtual in tests).
template <class Pred>
[[nodiscard]] bool wait_bounded(std::condition_variable_any& cv, MutexLock& lock, std::chrono::nanoseconds limit,
                                Pred pred);

// A group that the kernel driver still holds although the model has none of its ID (a run killed
// before its ordered stop, or a deletion whose destruction the driver refused) makes the driver
// refuse to create a group of that ID. Takes it down there, its virtual drives first; true when
// the driver held the group and has let it go, so that the create may be tried once more.
[[nodiscard]] bool take_down_leftover_group(const std::shared_ptr<TarvoHandle>& handle, const tvapi::DriveGroupConfig& rec);

// Takes down every group the kernel driver holds under an ID the configuration does not name
// (logged); start-up runs it before it brings the configured groups up.
void take_down_unnamed_groups(const std::shared_ptr<TarvoHandle>& handle, const tvapi::TarvoConfig& conf);

struct NVMeLimits;
// Empty when the controller's limits are acceptable (or unknown), else the reason.
[[nodiscard]] std::string check_nvme_limits(const NVMeLimits& limits);

// The analysis does not see that `lock` holds the caller's mutex: pred (annotated as needing it,
// as the caller's lambda may be) is checked where it is written, not here.
template <class Pred>
bool wait_bounded(std::condition_variable_any& cv, MutexLock& lock, std::chrono::nanoseconds limit,
                  Pred pred) TARVO_NO_THREAD_SAFETY_ANALYSIS {
  plat::System& sys = plat::system();
  const auto deadline = sys.steady_now() + limit;
  while (!pred()) {
    if (sys.steady_now() >= deadline) return pred();
    cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}
