#pragma once

// TarvoAsyncAPIService: the asynchronous management service tvapi.TarvoAsyncAPI, served through
// gRPC's callback interface.
//
// - ListenResourceChange: a server stream per client, one ResourceUpdateReactor each, registered
//   with the process-wide notifier as a listener. The notifier thread of this object pushes the
//   merged pending kinds once a second; each reactor queues what it receives and keeps one write
//   in flight. A failed write or a cancellation ends that stream alone; delivery only queues, so a
//   slow client never holds up the notifier or the other streams. A stream's end (OnDone) only
//   hands its clean-up to the hand-off thread: leaving the notifier waits for the notifier's lock,
//   which is not for one of gRPC's callback threads.
// - ManagedResources: the snapshot of every managed resource. The core fills it under the service
//   lock, which a create can hold for long; each call runs on a thread of its own and finishes
//   there, so a snapshot waits for the lock as long as any other locked read does (one thread for
//   all of them queued each client behind every other), and no callback thread of gRPC waits for
//   the lock.
//
// AsyncAPIServiceOver<Core> is the service over any core with ManagedResources(reply) (tests use a
// fake one); TarvoAsyncAPIService is the one over TarvoService.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "store/resource_notifier.h"
#include "tarvoapi_async.pb.h"
#include "tarvoapi_async_service.grpc.pb.h"

class TarvoService;
class AsyncAPIServiceBase;

// One open ListenResourceChange stream. Made by the service; after OnDone the service's hand-off
// thread takes it off the notifier and deletes it.
class ResourceUpdateReactor : public grpc::ServerWriteReactor<tvapi::ResourceChangeInfo>,
                              public ResourceUpdateListener {
 public:
  static constexpr const char* kClientGoneText = "client cancelled";

  ResourceUpdateReactor(grpc::CallbackServerContext* ctx, AsyncAPIServiceBase* service);

  // Stores the notifier and adds this reactor to its listeners; updates can arrive from then on.
  void register_with(std::shared_ptr<ResourceUpdateNotifier> notifier);

  // From the notifier thread, with the notifier's lock held: queue, and start a write when none is
  // in flight.
  void on_update(tvapi::ResourceChangeInfo info) override;

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // Streams made and not yet done, in this process.
  static int live() { return live_.load(); }

 private:
  ~ResourceUpdateReactor() override;
  void start_write_locked();
  void finish_done();  // leaves the notifier and deletes this

  grpc::CallbackServerContext* const ctx_;
  AsyncAPIServiceBase* const service_;
  bool write_in_flight_ = false;
  bool active_ = true;
  std::mutex mutex_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::deque<tvapi::ResourceChangeInfo> queue_;  // front: the message being written

  static std::atomic<int> live_;
};

// A stream refused because the service no longer accepts: finishes at once with status 10.
class ResourceUpdateAbortReactor : public grpc::ServerWriteReactor<tvapi::ResourceChangeInfo> {
 public:
  static constexpr const char* kClosingText = "service is closing";
  ResourceUpdateAbortReactor();
  void OnDone() override;
};

// The calls of the service, each served by a callback method of the base below (a method left out
// there would answer the generated base's empty status 12).
inline constexpr std::string_view kAsyncCalls[] = {"ListenResourceChange", "ManagedResources"};

using TarvoAsyncAPIServiceBase = tvapi::TarvoAsyncAPI::WithCallbackMethod_ListenResourceChange<
    tvapi::TarvoAsyncAPI::WithCallbackMethod_ManagedResources<tvapi::TarvoAsyncAPI::Service>>;

// What the service is without its core: the notifier thread, the accepting state, the streams and
// the hand-off thread of their clean-up.
class AsyncAPIServiceBase : public TarvoAsyncAPIServiceBase {
 public:
  explicit AsyncAPIServiceBase(std::shared_ptr<ResourceUpdateNotifier> notifier);
  ~AsyncAPIServiceBase() override;

  // Starts the notifier thread (and the hand-off thread) and accepts streams; 0. A second call is
  // a fault of the program: logged, and the process ends with exit code 999.
  int Initialize();
  // Stops accepting streams, stops and joins the notifier thread, ends the hand-off thread once
  // the clean-ups handed to it are done, and joins the snapshot threads. Open streams stay until the server ends them.
  void Shutdown();

  grpc::ServerWriteReactor<tvapi::ResourceChangeInfo>* ListenResourceChange(grpc::CallbackServerContext* ctx,
                                                                             const tvapi::Void* req) override;
  grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* ctx, const tvapi::Void* req,
                                             tvapi::ManagedResourcesInfo* reply) override;

  bool running() const { return running_.load(); }
  bool accepting() const { return accepting_.load(); }

  // Runs the task on the hand-off thread, or here when that thread is not running (before
  // Initialize, after Shutdown).
  void hand_off(std::function<void()> task);

 protected:
  // The core's snapshot (TarvoService::ManagedResources).
  virtual void snapshot(tvapi::ManagedResourcesInfo* reply) = 0;

 private:
  void notifier_loop();
  void handoff_loop();
  void join_finished_snapshots_locked();
  void join_snapshots();

  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::thread notifier_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> accepting_{false};
  std::mutex mutex_;

  // Wakes the notifier thread at once on Shutdown instead of at the end of its second.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> notifier_exited_{true};

  // The stream clean-ups waiting for the hand-off thread.
  std::thread handoff_thread_;
  std::mutex handoff_mutex_;
  std::condition_variable handoff_cv_;
  std::deque<std::function<void()>> handoff_queue_;
  bool handoff_running_ = false;

  // The threads of the ManagedResources calls; one that is done is joined at the next call.
  struct SnapshotThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex snapshot_mutex_;
  std::vector<SnapshotThread> snapshot_threads_;
};

template <class Core>
class AsyncAPIServiceOver : public AsyncAPIServiceBase {
 public:
  AsyncAPIServiceOver(std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<Core> core)
      : AsyncAPIServiceBase(std::move(notifier)), core_(std::move(core)) {}
  ~AsyncAPIServiceOver() override { Shutdown(); }

 protected:
  void snapshot(tvapi::ManagedResourcesInfo* reply) override { core_->ManagedResources(reply); }

 private:
  const std::shared_ptr<Core> core_;
};

using TarvoAsyncAPIService = AsyncAPIServiceOver<TarvoService>;
extern template class AsyncAPIServiceOver<TarvoService>;
