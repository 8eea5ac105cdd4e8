/*
 * Routes calls on simulated device handles to the component that opened the path. An open picks a
 * component by prefix and stores its file under a new handle; later calls look that handle up,
 * apply an injected fault and then call the file. Device controls travel as a shared request that
 * the component completes, schedules or leaves until cancelled, while the caller waits on it at
 * once or collects it later by token. `DeviceIoSim::mu_` guards the components, the handles and
 * their pending maps, and is released before component code runs. Where it is held together with a
 * request's mutex it is taken first, so code holding a request's mutex must not take it.
 */
#include "sim/device_io_sim.h"

#include <algorithm>
#include <cstring>

#include "sim/report.h"

namespace sim {

using plat::WinError;

namespace {

// Calls into a component; an exception is told on standard error and answered as a general failure.
template <class Fn>
IoResult guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    report_sim_error(e);
    return IoResult::failure(plat::kErrorGenFailure);
  }
}

}  // namespace

void IoctlRequest::complete_locked(IoResult r) {
  // The first completion wins. A component's own thread may finish just as a cancel or a close
  // ends the request, and the later result is dropped without touching the one a waiter may
  // already be reading.
  if (done_) return;
  result_ = r;
  done_ = true;
  cv_.notify_all();
}

void IoctlRequest::complete(IoResult r) {
  std::lock_guard g(mu_);
  complete_locked(r);
}

void IoctlRequest::complete_at(std::chrono::steady_clock::time_point when, IoResult r, std::vector<std::uint8_t> answer) {
  std::lock_guard g(mu_);
  // Only the first schedule counts, and none is accepted after the end. The answer is held here
  // and not written to the caller's buffer until a waiter or a close delivers it.
  if (done_ || ready_at_) return;
  ready_at_ = when;
  scheduled_ = r;
  answer_ = std::move(answer);
  // A waiter may be sleeping without a deadline, or with a later one; waking it makes `await` work
  // out its wake time again from `ready_at_`.
  cv_.notify_all();
}

void IoctlRequest::end_on_cancel() {
  std::lock_guard g(mu_);
  if (done_) return;
  end_on_cancel_ = true;
  // Covers the cancel that arrived before the component got this far. Since `cancelled_` is set
  // before the canceller takes this mutex, either this test sees the flag or the canceller sees
  // `end_on_cancel_`, so the request cannot miss its end.
  if (cancelled_) complete_locked(IoResult::failure(plat::kErrorOperationAborted));
  cv_.notify_all();
}

void IoctlRequest::deliver_locked() {
  if (done_ || !ready_at_) return;
  if (scheduled_.ok) {
    // The copy stops at the shortest of three lengths: with a 512-byte answer, 24 bytes scheduled
    // and a 16-byte output, 16 bytes are written. A scheduled failure leaves the output untouched.
    std::copy_n(answer_.begin(), std::min({answer_.size(), std::size_t{scheduled_.bytes}, output.size()}), output.begin());
  }
  complete_locked(scheduled_);
}

// Even a refusal has to complete the request, because the synchronous caller waits for it without
// a limit.
void DeviceFile::ioctl(std::shared_ptr<IoctlRequest> request) { request->complete(IoResult::failure(plat::kErrorInvalidFunction)); }
IoResult DeviceFile::read(std::uint64_t, std::span<std::uint8_t>) { return IoResult::failure(plat::kErrorInvalidFunction); }
IoResult DeviceFile::write(std::uint64_t, std::span<const std::uint8_t>) { return IoResult::failure(plat::kErrorInvalidFunction); }
// Succeeds, unlike the other defaults above, so a component with nothing to flush need not
// override it.
IoResult DeviceFile::flush() { return IoResult::success(); }
std::optional<std::uint64_t> DeviceFile::length() { return std::nullopt; }
bool DeviceFile::numa_node(std::uint16_t& node, WinError& error) {
  node = 0;
  error = 0;
  return true;
}

void DeviceIoSim::add_component(std::string prefix, std::shared_ptr<DeviceComponent> component) {
  std::lock_guard g(mu_);
  components_.emplace_back(std::move(prefix), std::move(component));
  // Longest prefix first is the order in which `open` asks. The sort is stable, so components with
  // prefixes of equal length are asked in the order they were added.
  std::stable_sort(components_.begin(), components_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::size_t DeviceIoSim::open_handles() const {
  std::lock_guard g(mu_);
  return handles_.size();
}

std::string DeviceIoSim::handle_path(plat::Handle h) const {
  auto f = find(h);
  return f ? f->path : std::string();
}

// Returns shared ownership, so a call already under way keeps its file alive when another thread
// closes the handle.
std::shared_ptr<DeviceIoSim::OpenFile> DeviceIoSim::find(plat::Handle h) const {
  std::lock_guard g(mu_);
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second;
}

std::optional<WinError> DeviceIoSim::fault(std::string_view call, std::string_view path, std::optional<std::uint32_t> code) {
  try {
    // A hit whose error is 0 does not fail the call here; the call goes on as if there were no
    // fault.
    if (auto hit = faults_.check(call, path, code); hit && hit->error != 0) return static_cast<WinError>(hit->error);
  } catch (const std::exception& e) {
    report_sim_error(e);
    return plat::kErrorGenFailure;
  }
  return std::nullopt;
}

plat::Handle DeviceIoSim::open(std::string_view path, const plat::OpenArgs& args, WinError& error) {
  WorldStore::Pin pin(faults_.world());  // one world for the whole call
  error = 0;
  if (auto f = fault("device_io.open", path)) {
    error = *f;
    return plat::kInvalidHandle;
  }
  // The matches are copied under the lock and asked after it is released, so a slow component does
  // not hold up calls on other handles.
  std::vector<std::shared_ptr<DeviceComponent>> candidates;
  {
    std::lock_guard g(mu_);
    for (const auto& [prefix, c] : components_) {
      if (starts_with_nocase(path, prefix)) candidates.push_back(c);
    }
  }
  std::shared_ptr<DeviceFile> file;
  error = plat::kErrorFileNotFound;
  for (const auto& c : candidates) {
    // Starts as "not found" for each candidate, so a component that returns null without setting
    // an error passes the path on.
    WinError e = plat::kErrorFileNotFound;
    try {
      file = c->open(path, args, e);
    } catch (const std::exception& ex) {
      report_sim_error(ex);
      file = nullptr;
      e = plat::kErrorGenFailure;
    }
    if (file) break;
    // Null with error 0 would look like success to the caller, so it becomes a general failure.
    // Any error other than "not found" ends the search, and shorter prefixes are not asked.
    error = e == 0 ? plat::kErrorGenFailure : e;
    if (error != plat::kErrorFileNotFound) return plat::kInvalidHandle;
  }
  if (!file) return plat::kInvalidHandle;
  auto of = std::make_shared<OpenFile>();
  of->path = std::string(path);
  of->args = args;
  of->file = std::move(file);
  std::lock_guard g(mu_);
  const plat::Handle h = next_handle_;
  // Handles run 0x100, 0x104, 0x108 and are not reused after a close, so a stale handle stays
  // unknown instead of reaching a newer file.
  next_handle_ += 4;
  handles_[h] = std::move(of);
  error = 0;
  return h;
}

bool DeviceIoSim::close(plat::Handle h) {
  std::shared_ptr<OpenFile> f;
  std::vector<std::shared_ptr<IoctlRequest>> pending;
  {
    std::lock_guard g(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return false;
    // This reference outlives the lock, so if it is the last one the component's file is destroyed
    // after `mu_` is released.
    f = it->second;
    handles_.erase(it);
    for (auto& [token, r] : f->pending) pending.push_back(r);
    // With the handle and its tokens gone, later calls fail at lookup. The requests live on
    // through `pending` and through callers already waiting on them.
    f->pending.clear();
  }
  // Closing cancels what is still in flight; the callers' buffers stay in use until each ends. An
  // answer already decided is delivered now; a command that waits for a cancel ends with 995.
  for (auto& r : pending) {
    r->cancelled_ = true;
    std::unique_lock g(r->mu_);
    r->deliver_locked();
    if (r->end_on_cancel_) r->complete_locked(IoResult::failure(plat::kErrorOperationAborted));
    // Returns at once for a request ended just above. Otherwise it blocks in real time, not on the
    // machine's clock, until the component completes the request.
    r->cv_.wait(g, [&] { return r->done_; });
  }
  return true;
}

std::shared_ptr<DeviceIoSim::OpenFile> DeviceIoSim::enter(plat::Handle h, std::string_view call, WinError& error,
                                                          std::optional<std::uint32_t> code) {
  auto f = find(h);
  if (!f) {
    error = plat::kErrorInvalidHandle;
    return nullptr;
  }
  // The handle is looked up first because the fault is matched against the path it was opened
  // with.
  if (auto e = fault(call, f->path, code)) {
    error = *e;
    return nullptr;
  }
  return f;
}

std::shared_ptr<IoctlRequest> DeviceIoSim::make_request(std::uint32_t code, std::span<const std::uint8_t> in,
                                                        std::span<std::uint8_t> out, bool overlapped) {
  auto r = std::make_shared<IoctlRequest>();
  r->code = code;
  // The input is copied but the output only referenced, so a pending request needs the caller's
  // output buffer until it ends, not the input.
  r->input.assign(in.begin(), in.end());
  r->output = out;
  r->overlapped = overlapped;
  return r;
}

void DeviceIoSim::start(OpenFile& f, const std::shared_ptr<IoctlRequest>& r) {
  try {
    f.file->ioctl(r);
  } catch (const std::exception& e) {
    report_sim_error(e);
    // Has no effect if the component completed the request before throwing; otherwise it keeps
    // waiters from blocking on a request nobody will end.
    r->complete(IoResult::failure(plat::kErrorGenFailure));
  }
}

// Each pass tests for the end, then a due answer, then the limit, and sleeps until the earlier of
// the two times. With an answer due after 200 ms and a limit of 500 ms it wakes at 200 and
// delivers; with the answer due after 2 s it gives up at 500. If both fall on the same instant the
// answer wins, and a limit of zero polls once without sleeping.
bool DeviceIoSim::await(IoctlRequest& r, std::unique_lock<std::mutex>& g, std::optional<std::chrono::nanoseconds> wait) {
  const auto start = clock_.steady_now();
  for (;;) {
    if (r.done_) return true;
    const auto now = clock_.steady_now();
    if (r.ready_at_ && now >= *r.ready_at_) {
      r.deliver_locked();
      return true;
    }
    std::optional<std::chrono::steady_clock::time_point> until;
    if (wait) until = start + *wait;
    if (until && now >= *until) return false;
    std::optional<std::chrono::steady_clock::time_point> wake = r.ready_at_;
    if (until && (!wake || *until < *wake)) wake = until;
    if (!wake) {
      // Only the component (or a cancel) can end it: no time to wait for.
      r.cv_.wait(g);
      continue;
    }
    clock_.wait_for(r.cv_, g, *wake - now);
  }
}

bool DeviceIoSim::collect(const IoctlRequest& r, std::uint32_t& bytes_returned, WinError& error) {
  // A component may report more bytes than the caller's buffer holds; the count is cut to the
  // buffer size, and is 0 on failure.
  bytes_returned = r.result_.ok ? std::min<std::uint32_t>(r.result_.bytes, static_cast<std::uint32_t>(r.output.size())) : 0;
  error = r.result_.ok ? 0 : r.result_.error;
  return r.result_.ok;
}

bool DeviceIoSim::ioctl(plat::Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& bytes_returned, WinError& error) {
  WorldStore::Pin pin(faults_.world());  // one world for the whole call
  bytes_returned = 0;
  auto f = enter(h, "device_io.ioctl", error, code);
  if (!f) return false;
  auto r = make_request(code, in, out, false);
  start(*f, r);
  std::unique_lock g(r->mu_);
  // Without an OVERLAPPED nobody can cancel: a command that waits for a cancel is aborted at once.
  if (r->end_on_cancel_) r->complete_locked(IoResult::failure(plat::kErrorOperationAborted));
  await(*r, g, std::nullopt);
  return collect(*r, bytes_returned, error);
}

bool DeviceIoSim::ioctl_overlapped(plat::Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                   std::span<std::uint8_t> out, plat::Overlapped& ov, std::uint32_t& bytes_returned,
                                   WinError& error) {
  WorldStore::Pin pin(faults_.world());  // one world for the whole call
  ov.token = 0;
  bytes_returned = 0;
  // Uses `find` and not `enter`, because a handle opened without the overlapped flag goes on to
  // `ioctl`, which applies the fault itself; `enter` here would check it twice.
  auto f = find(h);
  if (!f) {
    error = plat::kErrorInvalidHandle;
    return false;
  }
  if (!(f->args.flags & plat::kFileFlagOverlapped)) return ioctl(h, code, in, out, bytes_returned, error);
  if (auto e = fault("device_io.ioctl", f->path, code)) {
    error = *e;
    return false;
  }
  // The request is registered on its handle before the component sees it, so that a close in the
  // meantime finds it, cancels it and waits for it to end (it may be writing into `out`).
  auto r = make_request(code, in, out, true);
  std::uint64_t token = 0;
  {
    std::lock_guard g(mu_);
    auto it = handles_.find(h);
    // The handle may have been closed since the lookup above. Registering then would leave a
    // request that no close would cancel or wait for.
    if (it == handles_.end() || it->second != f) {
      error = plat::kErrorInvalidHandle;
      return false;
    }
    // Tokens start at 1, so the 0 left in `ov` by an immediate answer or a failure matches no
    // pending request.
    token = next_token_++;
    f->pending[token] = r;
  }
  start(*f, r);
  {
    std::lock_guard g(r->mu_);
    // An answer scheduled with `complete_at` counts as pending here even if its time has already
    // come; `get_overlapped_result` delivers it.
    if (!r->done_) {
      ov.token = token;
      error = plat::kErrorIoPending;
      return false;
    }
  }
  {
    std::lock_guard g(mu_);
    // Ended before returning, so the result is handed back directly and there is nothing to
    // collect. If a close has already emptied the map, the erase does nothing.
    f->pending.erase(token);
  }
  std::lock_guard g(r->mu_);
  return collect(*r, bytes_returned, error);
}

bool DeviceIoSim::get_overlapped_result(plat::Handle h, plat::Overlapped& ov, std::uint32_t& bytes_returned,
                                        std::optional<std::chrono::milliseconds> wait, WinError& error) {
  bytes_returned = 0;
  std::shared_ptr<IoctlRequest> r;
  std::shared_ptr<OpenFile> f;
  {
    std::lock_guard g(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) {
      error = plat::kErrorInvalidHandle;
      return false;
    }
    f = it->second;
    auto p = f->pending.find(ov.token);
    if (p == f->pending.end()) {
      error = plat::kErrorInvalidParameter;
      return false;
    }
    r = p->second;
  }
  bool ok = false;
  {
    // Waits run on the machine's clock (virtual in tests).
    std::unique_lock g(r->mu_);
    std::optional<std::chrono::nanoseconds> limit;
    if (wait) limit = *wait;
    if (!await(*r, g, limit)) {
      // `wait` has a value here, since an unlimited wait does not return false. The request stays
      // pending and the token valid, so the caller can ask again.
      error = wait->count() == 0 ? plat::kErrorIoIncomplete : plat::kWaitTimeout;
      return false;
    }
    ok = collect(*r, bytes_returned, error);
  }
  {
    std::lock_guard g(mu_);
    // Once the result is collected, success or failure, the token is spent. The request's mutex
    // was released first to keep the lock order.
    f->pending.erase(ov.token);
  }
  ov.token = 0;
  return ok;
}

bool DeviceIoSim::cancel_io(plat::Handle h, const plat::Overlapped& ov, WinError& error) {
  std::lock_guard g(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) {
    error = plat::kErrorInvalidHandle;
    return false;
  }
  auto p = it->second->pending.find(ov.token);
  if (p == it->second->pending.end()) {
    error = plat::kErrorNotFound;
    return false;
  }
  IoctlRequest& r = *p->second;
  // True means only that the cancel was passed on. The request stays in the pending map until its
  // result is collected, and one that is already finished or scheduled keeps its own answer.
  r.cancelled_ = true;
  {
    std::lock_guard rg(r.mu_);
    if (r.end_on_cancel_) r.complete_locked(IoResult::failure(plat::kErrorOperationAborted));
    r.cv_.notify_all();
  }
  error = 0;
  return true;
}

template <class Buffer, class Op>
bool DeviceIoSim::transfer(plat::Handle h, std::string_view call, std::uint32_t access, Buffer buffer,
                           std::uint32_t& bytes, WinError& error, Op op) {
  WorldStore::Pin pin(faults_.world());  // one world for the whole call
  bytes = 0;
  auto f = find(h);
  if (!f) {
    error = plat::kErrorInvalidHandle;
    return false;
  }
  // Access is tested before the fault, so a call the handle does not permit gets "access denied"
  // whatever faults are set. That order is why `enter` is not used here.
  if (!(f->args.access & access)) {
    error = plat::kErrorAccessDenied;
    return false;
  }
  if (auto e = fault(call, f->path)) {
    error = *e;
    return false;
  }
  // Held across the transfer, so two reads on one handle run one after the other and the second
  // starts where the first stopped.
  std::lock_guard g(f->mu);
  const IoResult r = guarded([&] { return op(*f->file, f->position, buffer); });
  if (!r.ok) {
    error = r.error;
    return false;
  }
  bytes = std::min<std::uint32_t>(r.bytes, static_cast<std::uint32_t>(buffer.size()));
  // Moves by the bytes transferred, not the bytes asked for: at 4096, a 512-byte buffer filled
  // with 100 bytes leaves the position at 4196. A failure leaves it where it was.
  f->position += bytes;
  error = 0;
  return true;
}

bool DeviceIoSim::read(plat::Handle h, std::span<std::uint8_t> buffer, std::uint32_t& bytes_read, WinError& error) {
  return transfer(h, "device_io.read", plat::kGenericRead, buffer, bytes_read, error,
                  [](DeviceFile& file, std::uint64_t at, std::span<std::uint8_t> b) { return file.read(at, b); });
}

bool DeviceIoSim::write(plat::Handle h, std::span<const std::uint8_t> buffer, std::uint32_t& bytes_written,
                        WinError& error) {
  return transfer(h, "device_io.write", plat::kGenericWrite, buffer, bytes_written, error,
                  [](DeviceFile& file, std::uint64_t at, std::span<const std::uint8_t> b) { return file.write(at, b); });
}

bool DeviceIoSim::seek(plat::Handle h, std::int64_t distance, plat::SeekFrom from, std::uint64_t& new_position,
                       WinError& error) {
  WorldStore::Pin pin(faults_.world());  // one world for the whole call
  auto f = enter(h, "device_io.seek", error);
  if (!f) return false;
  std::lock_guard g(f->mu);
  std::int64_t base = 0;
  if (from == plat::SeekFrom::current) {
    base = static_cast<std::int64_t>(f->position);
  } else if (from == plat::SeekFrom::end) {
    std::optional<std::uint64_t> len;
    const IoResult r = guarded([&] {
      len = f->file->length();
      return IoResult::success();
    });
    // Separates a component that threw, which keeps its general failure, from a device without a
    // length, where a seek from the end is an invalid function.
    if (!r.ok || !len) {
      error = r.ok ? plat::kErrorInvalidFunction : r.error;
      return false;
    }
    base = static_cast<std::int64_t>(*len);
  }
  // On a device of length 1000, a distance of -100 from the end gives 900, while -1001 gives -1
  // and is refused with the position unchanged. A target past the end is accepted.
  const std::int64_t target = base + distance;
  if (target < 0) {
    error = plat::kErrorNegativeSeek;
    return false;
  }
  f->position = static_cast<std::uint64_t>(target);
  new_position = f->position;
  error = 0;
  return true;
}

bool DeviceIoSim::flush(plat::Handle h, WinError& error) {
  WorldStore::Pin pin(faults_.world());  // one world for the whole call
  auto f = enter(h, "device_io.flush", error);
  if (!f) return false;
  const IoResult r = guarded([&] { return f->file->flush(); });
  error = r.ok ? 0 : r.error;
  return r.ok;
}

bool DeviceIoSim::numa_node(plat::Handle h, std::uint16_t& node, WinError& error) {
  WorldStore::Pin pin(faults_.world());  // one world for the whole call
  auto f = enter(h, "device_io.numa_node", error);
  if (!f) return false;
  bool ok = false;
  const IoResult r = guarded([&] {
    ok = f->file->numa_node(node, error);
    return IoResult::success();
  });
  // An exception replaces whatever error the component had set; a plain false keeps the
  // component's own error.
  if (!r.ok) error = r.error;
  return r.ok && ok;
}

}  // namespace sim
