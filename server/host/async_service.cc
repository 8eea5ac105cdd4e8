#include "host/async_service.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/startup.h"
#include "plat/platform.h"

#include "core/service.h"
template class AsyncAPIServiceOver<TarvoService>;

// ---- ordering that gRPC keeps -------------------------------------------------------------------

// gRPC runs a reactor's reactions only after the method that made it has returned, but it orders
// them inside the library, where ThreadSanitizer sees nothing (Debian's gRPC is not built for it).
// A ThreadSanitizer build marks that order for it at the two ends; other builds do nothing here.
#if defined(__SANITIZE_THREAD__)
#define TARVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVO_TSAN 1
#endif
#endif
#if TARVO_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace {

// In the method that returns the reactor, once it is made.
void reactor_published(void* reactor) {
#if TARVO_TSAN
  __tsan_release(reactor);
#else
  (void)reactor;
#endif
}

// First thing in each reaction.
void reaction_begins(void* reactor) {
#if TARVO_TSAN
  __tsan_acquire(reactor);
#else
  (void)reactor;
#endif
}

}  // namespace

// ---- one stream ----------------------------------------------------------------------------------

std::atomic<int> ResourceUpdateReactor::live_{0};

ResourceUpdateReactor::ResourceUpdateReactor(grpc::CallbackServerContext* ctx, AsyncAPIServiceBase* service)
    : ctx_(ctx), service_(service) {
  ++live_;
}

ResourceUpdateReactor::~ResourceUpdateReactor() { --live_; }

void ResourceUpdateReactor::register_with(std::shared_ptr<ResourceUpdateNotifier> notifier) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    notifier_ = notifier;
  }
  // Outside the reactor's mutex: the notifier's lock comes first.
  notifier->add_listener(this);
}

void ResourceUpdateReactor::start_write_locked() {
  write_in_flight_ = true;
  StartWrite(&queue_.front());
}

void ResourceUpdateReactor::on_update(tvapi::ResourceChangeInfo info) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!active_) return;
  queue_.push_back(std::move(info));  // references to the front stay valid
  if (!write_in_flight_) start_write_locked();
}

void ResourceUpdateReactor::OnWriteDone(bool ok) {
  reaction_begins(this);
  std::lock_guard<std::mutex> g(mutex_);
  write_in_flight_ = false;
  if (ok) {
    queue_.pop_front();
    if (active_ && !queue_.empty()) start_write_locked();
    return;
  }
  // The client has gone or the write failed: this stream ends, the others go on.
  if (active_) {
    active_ = false;
    Finish(grpc::Status(grpc::StatusCode::ABORTED, kClientGoneText));
  }
}

void ResourceUpdateReactor::OnCancel() {
  reaction_begins(this);
  std::lock_guard<std::mutex> g(mutex_);
  if (active_) {
    active_ = false;
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, ""));
  }
}

void ResourceUpdateReactor::OnDone() {
  reaction_begins(this);
  {
    // Updates that still arrive before the notifier lets go of this reactor are dropped.
    std::lock_guard<std::mutex> g(mutex_);
    active_ = false;
  }
  service_->hand_off([this] { finish_done(); });
}

void ResourceUpdateReactor::finish_done() {
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  {
    std::lock_guard<std::mutex> g(mutex_);
    notifier = notifier_;
  }
  // Once remove_listener has returned the notifier never calls this reactor again.
  if (notifier) notifier->remove_listener(this);
  notifier.reset();
  {
    std::lock_guard<std::mutex> g(mutex_);
    notifier_.reset();
    write_in_flight_ = false;
    active_ = false;
  }
  delete this;
}

ResourceUpdateAbortReactor::ResourceUpdateAbortReactor() {
  Finish(grpc::Status(grpc::StatusCode::ABORTED, kClosingText));
}

void ResourceUpdateAbortReactor::OnDone() {
  reaction_begins(this);
  delete this;
}

// ---- the service ---------------------------------------------------------------------------------

AsyncAPIServiceBase::AsyncAPIServiceBase(std::shared_ptr<ResourceUpdateNotifier> notifier)
    : notifier_(std::move(notifier)) {}

AsyncAPIServiceBase::~AsyncAPIServiceBase() { Shutdown(); }

int AsyncAPIServiceBase::Initialize() {
  if (running_.load()) {
    const int value = 16;
    log_bugcheck_failure("BUGCHECK FAILED: {} : {}", "TarvoAsyncAPIService::Initialize", &value);
    std::exit(999);
  }
  std::lock_guard<std::mutex> g(mutex_);
  running_ = true;
  accepting_ = true;
  notifier_exited_ = false;
  {
    std::lock_guard<std::mutex> h(handoff_mutex_);
    handoff_running_ = true;
  }
  handoff_thread_ = plat::start_thread([this] { handoff_loop(); });
  notifier_thread_ = plat::start_thread([this] { notifier_loop(); });
  return 0;
}

void AsyncAPIServiceBase::Shutdown() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!running_.load()) {
    join_snapshots();
    return;
  }
  {
    std::lock_guard<std::mutex> w(wake_mutex_);
    running_ = false;
    accepting_ = false;
  }
  // A wake-up that comes between two slices of the clock's wait is not seen by it; wake again
  // until the thread has left its loop.
  while (!notifier_exited_.load()) {
    wake_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (notifier_thread_.joinable()) notifier_thread_.join();
  {
    std::lock_guard<std::mutex> h(handoff_mutex_);
    handoff_running_ = false;
  }
  handoff_cv_.notify_all();
  if (handoff_thread_.joinable()) handoff_thread_.join();
  join_snapshots();
}

void AsyncAPIServiceBase::notifier_loop() {
  plat::System& sys = plat::system();
  do {
    notifier_->push_pending();
    std::unique_lock<std::mutex> lk(wake_mutex_);
    sys.wait_for(wake_, lk, std::chrono::seconds(1), [this] { return !running_.load(); });
  } while (running_.load());
  notifier_exited_ = true;
}

void AsyncAPIServiceBase::handoff_loop() {
  std::unique_lock<std::mutex> lk(handoff_mutex_);
  for (;;) {
    handoff_cv_.wait(lk, [this] { return !handoff_queue_.empty() || !handoff_running_; });
    if (handoff_queue_.empty()) return;  // stopped, and nothing left to do
    std::function<void()> task = std::move(handoff_queue_.front());
    handoff_queue_.pop_front();
    lk.unlock();
    task();
    lk.lock();
  }
}

grpc::ServerWriteReactor<tvapi::ResourceChangeInfo>* AsyncAPIServiceBase::ListenResourceChange(
    grpc::CallbackServerContext* ctx, const tvapi::Void* /*req*/) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!accepting_.load()) {
    auto* refused = new ResourceUpdateAbortReactor();
    reactor_published(refused);
    return refused;
  }
  auto* reactor = new ResourceUpdateReactor(ctx, this);
  reactor->register_with(notifier_);
  reactor_published(reactor);
  return reactor;
}

grpc::ServerUnaryReactor* AsyncAPIServiceBase::ManagedResources(grpc::CallbackServerContext* ctx,
                                                                 const tvapi::Void* /*req*/,
                                                                 tvapi::ManagedResourcesInfo* reply) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  auto finish = [this, reactor, reply] {
    snapshot(reply);  // the core's result is not examined
    reactor->Finish(grpc::Status::OK);
  };
  // Each call on a thread of its own: a snapshot waits for the service lock as long as any other
  // locked read does, not behind the snapshots of other clients, and no callback thread of gRPC
  // waits for the lock (streams and their clean-ups go on meanwhile).
  {
    std::lock_guard<std::mutex> g(snapshot_mutex_);
    if (running_.load()) {
      join_finished_snapshots_locked();
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t = plat::start_thread([finish, done] {
        finish();
        done->store(true);
      });
      snapshot_threads_.push_back({std::move(t), std::move(done)});
      return reactor;
    }
  }
  finish();  // not started, or shut down: no thread of this object runs any more
  return reactor;
}

void AsyncAPIServiceBase::join_finished_snapshots_locked() {
  std::erase_if(snapshot_threads_, [](SnapshotThread& s) {
    if (!s.done->load()) return false;
    s.thread.join();
    return true;
  });
}

void AsyncAPIServiceBase::join_snapshots() {
  std::vector<SnapshotThread> threads;
  {
    std::lock_guard<std::mutex> g(snapshot_mutex_);
    threads.swap(snapshot_threads_);
  }
  for (auto& s : threads) s.thread.join();
}

void AsyncAPIServiceBase::hand_off(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> h(handoff_mutex_);
    if (handoff_running_) {
      handoff_queue_.push_back(std::move(task));
      handoff_cv_.notify_one();
      return;
    }
  }
  task();
}
