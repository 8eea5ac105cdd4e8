#pragma once

// A local NVMe controller on PCIe, taken from the operating system's NVMe driver by the product's
// driver. Construction binds and attaches it; a per-drive worker keeps its SMART health log fresh.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "hw/drives/physical_drive.h"
#include "plat/platform.h"

class NVMePCIDrive : public TarvoPhysicalDrive {
 public:
  NVMePCIDrive(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<DriveQueueMemory> dma,
               std::shared_ptr<DoorbellMapper> gpu, std::shared_ptr<TarvoLedManager> leds, DriveStateSlots states,
               std::shared_ptr<ModelEventSink> events,
               const tvapi::PhysicalDriveConfig& config, const NvmeControllerIndex* controllers = nullptr,
               bool sed_key_unusable = false);
  ~NVMePCIDrive() override;

  // Attaches the controller (a: 0 at construction, 1 on hot-plug). 0 or a negative error; on
  // failure the controller is handed back to the operating system's driver and the drive is missing.
  [[nodiscard]] int init_drive(PdMissing a);
  [[nodiscard]] int sed_unlock() override;

  void get_doorbell_base(DmaBufDesc& out) override;
  uint32_t get_doorbell_stride() override;
  bool get_media_flag() const override { return false; }
  void map_doorbell() override;
  void unmap_doorbell() override;
  void update_led() override;
  [[nodiscard]] int reset_dev() override;
  [[nodiscard]] int dealloc_all() override;
  [[nodiscard]] int disable_dev() override;
  bool check_smart() override;
  [[nodiscard]] int get_vwc(bool& enabled) override;
  [[nodiscard]] int set_vwc(bool enable) override;
  uint32_t get_nsid() override { return uint32_t(nsid); }
  [[nodiscard]] int internal_io(InternalIoRecord& req) override;
  // A reset: the driver enables a controller it holds disabled.
  [[nodiscard]] int revive_for_io() override;
  [[nodiscard]] int hotplug() override;
  [[nodiscard]] int hotremove() override;

  // Whether the worker may fetch (tests).
  bool worker_paused();
  // The SMART fetches of all drives of the process running now (tests: a fetch takes real time
  // while its time-out counts on the platform's clock, so a test moving a virtual clock fast waits
  // for them to end).
  static int smart_fetches_running();

  static constexpr uint32_t kSmartTimeoutSeconds = 16;

  int32_t nsid = -1;
  NvmeQueryRecord query{};
  DmaBufDesc doorbell{};
  uint64_t doorbell_bar = 0;  // the register base `doorbell` was mapped from
  uint64_t caps = 0;
  std::shared_ptr<TarvoHandle> dev_handle;

 private:
  void start_worker();
  void stop_worker();
  void set_paused(bool paused);
  void smart_worker();
  // Steady-clock seconds of the platform the drive was made on.
  uint32_t steady_seconds() const;
  // Ends a failed attach: the controller goes back to the OS driver, the drive is missing.
  [[nodiscard]] int fail_attach(int rc);
  bool doorbell_mapped() const { return doorbell.phys != 0; }
  // The controller's path on the own driver: for the first attach where construction left it,
  // else looked up by the NQN. 0 or the look-up's failure.
  [[nodiscard]] int own_controller_path(std::string& path);

  std::shared_ptr<plat::Platform> platform_;
  std::mutex smart_mutex;
  std::thread smart_thread;
  std::condition_variable smart_cv;
  uint32_t fetch_started = 0;
  bool paused = true;
  bool running = false;
  PdSmartInfo smart_work;
  // Left by construction for the first attach: the own driver's path from the caller's snapshot,
  // or the operating system's path of a controller this drive has just moved.
  std::string own_path_known_;
  std::string moved_from_path_;
};

// The SMART record of a health log, its composite temperature in degrees Celsius.
PdSmartInfo pd_smart_from_log(const uint8_t* log512);
