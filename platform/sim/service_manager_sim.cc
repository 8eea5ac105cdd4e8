/*
 * The service manager's state lives in files under the world's "service" directory, so separate
 * processes can share it: one JSON object of installed services, plus line files for control
 * requests, status reports and events. Handles, queued controls and handlers live in memory under
 * mu_. The dispatcher runs the service main on a second thread and feeds it controls from the
 * queue and the control file until it returns; a control handler can be registered only while it
 * runs. Console events take another path, from process signals through one signal thread to the
 * manager that last registered a console handler.
 */
#include "sim/service_manager_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/machine.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// flock on "<service dir>/lock" for the life of the object.
class DirLock {
 public:
  // The lock belongs to the open descriptor, so two of these objects exclude each other even
  // within one process. Taking a second one while the first is alive in the same thread would wait
  // for ever.
  explicit DirLock(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

fs::path dir_of(const fs::path& world_dir) { return world_dir / "service"; }

// A file that is absent, unreadable as JSON or not an object counts as an empty object, so callers
// can look up names without further checks.
Json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return Json::object();
  try {
    Json j = Json::parse(in);
    return j.is_object() ? j : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

void write_json_file(const fs::path& path, const Json& j) {
  // The text goes to a neighbouring file that then replaces the real one, so a reader finds either
  // the old or the new content. The temporary name is fixed, so writers must hold the directory
  // lock.
  const fs::path tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
  }
  fs::rename(tmp, path);
}

void append_line(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

std::vector<Json> read_json_lines(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Empty lines and lines that do not parse are skipped, so one broken record does not hide the
    // others.
    if (line.empty()) continue;
    try {
      out.push_back(Json::parse(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Returns 0 when the call may go on, which lets callers write the check as a single if.
plat::WinError fault_error(Faults& faults, std::string_view call, std::string_view target = {}) {
  if (auto hit = faults.check(call, target); hit && hit->error != 0) return static_cast<plat::WinError>(hit->error);
  return 0;
}

// ---- console events on signals -------------------------------------------------------------------
int g_signal_pipe[2] = {-1, -1};

unsigned char console_event_of(int sig) {
  return sig == SIGINT ? plat::kCtrlCEvent : sig == SIGHUP ? plat::kCtrlCloseEvent : plat::kCtrlShutdownEvent;
}

extern "C" void on_console_signal(int sig) {
  // A handler can interrupt code that is about to look at errno, so the value is put back. Only
  // write is called, as it is allowed in a signal handler, and the non-blocking pipe keeps it from
  // waiting.
  const int saved = errno;
  unsigned char ev = console_event_of(sig);
  if (g_signal_pipe[1] >= 0) {
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &ev, 1);
  }
  errno = saved;
}

// The manager the signal thread delivers to; held while a delivery runs.
std::mutex& signal_target_mutex() {
  static auto* m = new std::mutex;  // never destroyed: the thread outlives static destruction
  return *m;
}
// Read and changed only under signal_target_mutex.
ServiceManagerSim* g_signal_target = nullptr;

// Installs the handler and starts the process's signal thread, once; false when its pipe or
// signal descriptor cannot be made.
//
// The signals are blocked in the thread that installs the handler (and so in every thread it
// starts from then on) and read by the signal thread from a signal descriptor, as console events
// come on a thread of their own. A thread started before still takes them through the handler and
// the pipe. No handler then runs in a thread that sleeps inside a library's own wait, where it
// could be held up (ThreadSanitizer runs handlers only at calls it intercepts).
bool start_signal_thread() {
  // The initialiser of a static local runs once even when threads race for it; later calls get the
  // same answer, including a false one.
  static const bool started = [] {
    sigset_t routed;
    sigemptyset(&routed);
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&routed, sig);
    // Both are read without blocking: a signal the descriptor showed may be taken by the handler
    // in another thread before the read, and the byte then comes through the pipe.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const int sfd = ::signalfd(-1, &routed, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_console_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // The pipe has to exist before this point because the handler writes to it.
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(sig, &sa, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &routed, nullptr);
    // The thread is detached and outlives this call, so it takes its own copy of the descriptor
    // number.
    std::thread([sfd] {
      for (;;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {sfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // One wake-up can bring an event from each source, so both are read before delivery
        // starts.
        std::vector<unsigned char> events;
        if (fds[0].revents & POLLIN) {
          unsigned char ev = 0;
          if (::read(g_signal_pipe[0], &ev, 1) == 1) events.push_back(ev);
        }
        if (fds[1].revents & POLLIN) {
          signalfd_siginfo info{};
          if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            events.push_back(console_event_of(static_cast<int>(info.ssi_signo)));
          }
        }
        if (events.empty() && ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL))) return;
        // Holding the mutex during delivery makes the manager's destructor wait until the handlers
        // are done. A console handler called from here must therefore not destroy the manager or
        // call set_console_ctrl_handler, as both take this mutex again.
        std::lock_guard g(signal_target_mutex());
        for (unsigned char ev : events) {
          if (g_signal_target != nullptr) g_signal_target->raise_console_event(ev);
        }
      }
    }).detach();
    return true;
  }();
  return started;
}

}  // namespace

ServiceManagerSim::ServiceManagerSim(WorldStore& world, Faults& faults) : world_(world), faults_(faults) {
  // A non-empty variable makes this process count as started by the manager under that name, which
  // start_dispatcher insists on.
  if (const char* name = std::getenv("TARVO_SIM_SERVICE"); name != nullptr && *name != '\0') started_as_ = name;
}

ServiceManagerSim::~ServiceManagerSim() {
  std::lock_guard g(signal_target_mutex());
  // Another manager may have become the target since; it must not be cleared here.
  if (g_signal_target == this) g_signal_target = nullptr;
}

plat::WinError ServiceManagerSim::module_file_name(std::size_t max_chars, std::string& out) {
  if (auto e = fault_error(faults_, "service.module_file_name")) return e;
  std::string path;
  {
    std::lock_guard g(mu_);
    path = module_path_;
  }
  // A path given through set_module_file_name wins; otherwise the link to the running executable
  // is read.
  if (path.empty()) {
    std::error_code ec;
    path = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return plat::kErrorFileNotFound;
  }
  // The extra one is room for a terminating null: a path of 10 characters needs max_chars of at
  // least 11. On failure out is left as it was.
  if (path.size() + 1 > max_chars) return plat::kErrorInsufficientBuffer;
  out = path;
  return 0;
}

void ServiceManagerSim::set_module_file_name(std::string path) {
  std::lock_guard g(mu_);
  module_path_ = std::move(path);
}

plat::WinError ServiceManagerSim::open_manager(plat::ScHandle& out) {
  if (auto e = fault_error(faults_, "service.open_manager")) return e;
  std::lock_guard g(mu_);
  out = next_handle_++;
  // An empty name marks a manager handle and a non-empty one a service handle; the other methods
  // tell the two apart by this alone.
  handles_[out] = "";
  return 0;
}

plat::WinError ServiceManagerSim::open_service(plat::ScHandle manager, std::string_view name, plat::ScHandle& out) {
  if (auto e = fault_error(faults_, "service.open", name)) return e;
  {
    std::lock_guard g(mu_);
    auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.empty()) return plat::kErrorInvalidHandle;
  }
  // Where both locks are needed, the directory lock comes first and mu_ second. Waiting for the
  // directory lock with mu_ held would stall the dispatcher, and the reverse order could deadlock.
  DirLock lock(service_dir());
  const Json services = read_json_file(service_dir() / "services.json");
  if (!services.contains(std::string(name))) return plat::kErrorServiceDoesNotExist;
  std::lock_guard g(mu_);
  out = next_handle_++;
  handles_[out] = std::string(name);
  return 0;
}

plat::WinError ServiceManagerSim::create_service(plat::ScHandle manager, const plat::ServiceConfig& config,
                                                 plat::ScHandle& out) {
  if (auto e = fault_error(faults_, "service.create", config.name)) return e;
  {
    std::lock_guard g(mu_);
    auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.empty()) return plat::kErrorInvalidHandle;
  }
  if (config.name.empty() || config.binary_path.empty()) return plat::kErrorInvalidParameter;
  {
    // One lock spans the look-up and the write, so two processes creating the same name cannot
    // both succeed.
    DirLock lock(service_dir());
    Json services = read_json_file(service_dir() / "services.json");
    if (services.contains(config.name)) return plat::kErrorServiceExists;
    services[config.name] = {{"display_name", config.display_name}, {"service_type", config.service_type},
                             {"start_type", config.start_type},     {"error_control", config.error_control},
                             {"binary_path", config.binary_path}};
    write_json_file(service_dir() / "services.json", services);
  }
  std::lock_guard g(mu_);
  out = next_handle_++;
  handles_[out] = config.name;
  return 0;
}

plat::WinError ServiceManagerSim::delete_service(plat::ScHandle service) {
  std::string name;
  {
    std::lock_guard g(mu_);
    auto it = handles_.find(service);
    if (it == handles_.end() || it->second.empty()) return plat::kErrorInvalidHandle;
    name = it->second;
  }
  if (auto e = fault_error(faults_, "service.delete", name)) return e;
  DirLock lock(service_dir());
  Json services = read_json_file(service_dir() / "services.json");
  // Deleting leaves the handle open, so a second delete through it, or through another handle to
  // the same service, ends here.
  if (!services.contains(name)) return plat::kErrorServiceMarkedForDelete;
  services.erase(name);
  write_json_file(service_dir() / "services.json", services);
  return 0;
}

plat::WinError ServiceManagerSim::close_service_handle(plat::ScHandle handle) {
  std::lock_guard g(mu_);
  // Forgets the handle only; the installed service stays in the file.
  return handles_.erase(handle) == 1 ? 0 : plat::kErrorInvalidHandle;
}

plat::WinError ServiceManagerSim::set_preshutdown_timeout(plat::ScHandle service, std::uint32_t timeout_ms) {
  std::string name;
  {
    std::lock_guard g(mu_);
    auto it = handles_.find(service);
    if (it == handles_.end() || it->second.empty()) return plat::kErrorInvalidHandle;
    name = it->second;
  }
  if (auto e = fault_error(faults_, "service.preshutdown", name)) return e;
  DirLock lock(service_dir());
  Json services = read_json_file(service_dir() / "services.json");
  if (!services.contains(name)) return plat::kErrorServiceMarkedForDelete;
  // Adds or replaces this one key and keeps the rest of the service's entry.
  services[name]["preshutdown_timeout_ms"] = timeout_ms;
  write_json_file(service_dir() / "services.json", services);
  return 0;
}

void ServiceManagerSim::set_started_by_manager(std::optional<std::string> service_name) {
  std::lock_guard g(mu_);
  started_as_ = std::move(service_name);
}

// Blocks until the service main has returned. Control handlers run on the calling thread and the
// service main on a new one, so the two can run at the same time.
plat::WinError ServiceManagerSim::start_dispatcher(std::string_view name, plat::ServiceMain service_main) {
  {
    std::lock_guard g(mu_);
    if (!started_as_ || *started_as_ != name) return plat::kErrorFailedServiceControllerConnect;
    if (dispatching_) return plat::kErrorServiceAlreadyRunning;
    dispatching_ = true;
    controls_.clear();
  }
  const std::string service_name(name);
  bool main_done = false;
  // main_done is captured by reference, which holds because the thread is joined before this
  // function returns. It is set under mu_ so that the loop below cannot miss it.
  std::thread main_thread([&, service_name] {
    service_main({service_name});
    std::lock_guard g(mu_);
    main_done = true;
    cv_.notify_all();
  });

  // Deliver controls on this thread until the service main has returned. The controls file is
  // read from its end at start: requests of an earlier run are not replayed.
  std::uintmax_t offset = 0;
  {
    std::error_code ec;
    const auto size = fs::file_size(service_dir() / (service_name + ".controls"), ec);
    // With no file yet the offset stays 0, and a file created later is read from its first line.
    if (!ec) offset = size;
  }
  std::unique_lock lock(mu_);
  while (true) {
    // Controls posted in this process are handed out first; the file is looked at only when the
    // queue is empty.
    if (controls_.empty()) poll_control_file_locked(service_name, offset);
    if (!controls_.empty()) {
      Control c = std::move(controls_.front());
      controls_.pop_front();
      auto handler = handler_;
      // The handler runs without mu_ because it may call back into methods that take it, such as
      // set_service_status. It is called through a copy, since the member may be replaced
      // meanwhile.
      lock.unlock();
      // A control that arrives before a handler is registered is dropped. The data pointer is null
      // for empty data and otherwise valid only during the call.
      if (handler) handler(c.control, c.event_type, c.data.empty() ? nullptr : c.data.data());
      lock.lock();
      continue;
    }
    // Tested only once the queue is empty, so controls already queued are still delivered after
    // the service main has returned.
    if (main_done) break;
    // post_control wakes this at once, but a line added to the file notifies nobody, so the
    // timeout bounds how long it goes unnoticed to about 100 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  lock.unlock();
  main_thread.join();
  lock.lock();
  // Clearing these three lets a later dispatcher start and makes the finished run's status handle
  // invalid.
  dispatching_ = false;
  handler_ = nullptr;
  status_handle_ = 0;
  return 0;
}

// Called with mu_ held, as it fills controls_. It takes no directory lock, which keeps the lock
// order intact, and copes with half-written lines itself.
void ServiceManagerSim::poll_control_file_locked(const std::string& name, std::uintmax_t& offset) {
  std::ifstream in(service_dir() / (name + ".controls"));
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // an unfinished line: read it next time
    // The added one is the newline: from offset 0 the line "5 0" moves it to 4, where the next
    // request starts. A line that does not begin with a number is passed over for good, as the
    // offset has moved beyond it.
    offset += line.size() + 1;
    std::istringstream fields(line);
    std::uint32_t control = 0, event_type = 0;
    if (fields >> control) {
      // A missing second number leaves the event type at 0.
      fields >> event_type;
      controls_.push_back({control, event_type, {}});
    }
  }
}

plat::WinError ServiceManagerSim::register_control_handler(std::string_view name, plat::ServiceControlHandler handler,
                                                           plat::StatusHandle& out) {
  if (auto e = fault_error(faults_, "service.register_handler", name)) return e;
  std::lock_guard g(mu_);
  if (!dispatching_ || !started_as_ || *started_as_ != name) return plat::kErrorServiceDoesNotExist;
  handler_ = std::move(handler);
  // Each registration gives out a new handle, so an earlier one stops being accepted by
  // set_service_status.
  status_handle_ = next_handle_++;
  status_name_ = std::string(name);
  out = status_handle_;
  return 0;
}

plat::WinError ServiceManagerSim::set_service_status(plat::StatusHandle handle, const plat::ServiceStatus& s) {
  std::string name;
  {
    std::lock_guard g(mu_);
    // 0 is the value while no handler is registered, so it is refused outright and cannot match an
    // idle manager.
    if (handle == 0 || handle != status_handle_) return plat::kErrorInvalidHandle;
    name = status_name_;
  }
  if (auto e = fault_error(faults_, "service.set_status", name)) return e;
  const Json line = {{"type", s.service_type},
                     {"state", s.current_state},
                     {"controls", s.controls_accepted},
                     {"exit_code", s.win32_exit_code},
                     {"specific_exit_code", s.service_specific_exit_code},
                     {"check_point", s.check_point},
                     {"wait_hint", s.wait_hint}};
  DirLock lock(service_dir());
  // Reports are appended and not replaced, so the file keeps the sequence of states.
  append_line(service_dir() / (name + ".status.jsonl"), line.dump());
  return 0;
}

plat::WinError ServiceManagerSim::report_event(std::string_view source, std::uint16_t type, std::uint16_t category,
                                               std::uint32_t event_id, const std::vector<std::string>& strings) {
  if (auto e = fault_error(faults_, "service.report_event", source)) return e;
  const Json line = {{"source", source}, {"type", type}, {"category", category}, {"event_id", event_id}, {"strings", strings}};
  DirLock lock(service_dir());
  append_line(service_dir() / "eventlog.jsonl", line.dump());
  return 0;
}

bool ServiceManagerSim::post_control(std::uint32_t control, std::uint32_t event_type, std::vector<std::uint8_t> data,
                                     plat::StatusHandle handle) {
  std::lock_guard g(mu_);
  // Handle 0 addresses whichever service is running; any other value has to be the current status
  // handle. A true result means that the control was queued, not that it was handled.
  if (!dispatching_ || (handle != 0 && handle != status_handle_)) return false;
  controls_.push_back({control, event_type, std::move(data)});
  cv_.notify_all();
  return true;
}

plat::StatusHandle ServiceManagerSim::running_status_handle() const {
  std::lock_guard g(mu_);
  return status_handle_;
}

bool ServiceManagerSim::set_console_ctrl_handler(plat::ConsoleCtrlHandler handler) {
  if (!start_signal_thread()) return false;
  {
    std::lock_guard g(mu_);
    // The handler joins the list before this manager becomes the signal target, so a signal that
    // gets through finds it. The two mutexes are taken one after the other, because the signal
    // thread takes mu_ while holding the target mutex and nesting them the other way could
    // deadlock.
    console_handlers_.push_back(std::move(handler));
  }
  std::lock_guard g(signal_target_mutex());
  g_signal_target = this;
  return true;
}

bool ServiceManagerSim::raise_console_event(std::uint32_t ctrl_type) {
  std::vector<plat::ConsoleCtrlHandler> handlers;
  {
    std::lock_guard g(mu_);
    // Working on a copy lets a handler call methods that take mu_.
    handlers = console_handlers_;
  }
  // The handler added last is asked first, and the first one to return true ends the search; false
  // means that nobody took the event.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(ctrl_type)) return true;
  }
  return false;
}

// ---- helpers -------------------------------------------------------------------------------------
Json read_installed_services(const fs::path& world_dir) {
  // This helper and those below need only the world directory, so they work without a manager
  // object and from another process.
  DirLock lock(dir_of(world_dir));
  return read_json_file(dir_of(world_dir) / "services.json");
}

std::vector<Json> read_status_reports(const fs::path& world_dir, const std::string& name) {
  DirLock lock(dir_of(world_dir));
  return read_json_lines(dir_of(world_dir) / (name + ".status.jsonl"));
}

std::vector<Json> read_event_log(const fs::path& world_dir) {
  DirLock lock(dir_of(world_dir));
  return read_json_lines(dir_of(world_dir) / "eventlog.jsonl");
}

void append_control_request(const fs::path& world_dir, const std::string& name, std::uint32_t control,
                            std::uint32_t event_type) {
  DirLock lock(dir_of(world_dir));
  // Writes the two numbers that poll_control_file_locked reads back, for example "5 0"; the
  // newline that append_line adds marks the request as complete.
  append_line(dir_of(world_dir) / (name + ".controls"), std::to_string(control) + " " + std::to_string(event_type));
}

// Quotes switch quoting on and off and are dropped, and a backslash is an ordinary character. The
// line "C:\a b\x.exe" -k "" gives three parts: C:\a b\x.exe, -k and an empty one. An unclosed
// quote runs to the end of the line.
std::vector<std::string> split_service_command_line(const std::string& command_line) {
  std::vector<std::string> out;
  std::string cur;
  // have records that a part has begun even if it has no characters, which keeps "" as an argument
  // while runs of blanks add none.
  bool quoted = false, have = false;
  for (char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

}  // namespace sim
