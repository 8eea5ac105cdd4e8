#include "host/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "common/callback_list.h"
#include "common/logger.h"
#include "common/startup.h"
#include "host/host_state.h"
#include "host/run_server.h"
#include "host/service_control.h"
#include "os/paths.h"
#include "plat/platform.h"
#include "store/program_version.h"
#include "tvshared/service_lock.h"

namespace {

constexpr int kExitFailure = 1;

// The redirection's file and the standard output the process was started with.
struct StdoutRedirect {
  int log_fd = -1;
  int original_fd = -1;
  ~StdoutRedirect() {
    if (log_fd >= 0) ::close(log_fd);
  }
};
StdoutRedirect& redirect() {
  static StdoutRedirect r;
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Text the command line prints reaches the standard output the process was started with.
void print(const std::string& text) {
  const int fd = original_stdout_fd();
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string printf_text(const char* format, unsigned value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Removes the service; prints each step's result. True when it was removed.
bool uninstall_service() {
  auto& m = *plat::platform().service_manager;
  plat::ScHandle scm = 0;
  if (const auto e = m.open_manager(scm); e != 0) {
    print(printf_text("OpenSCManager failed (%d)\n", e));
    return false;
  }
  plat::ScHandle service = 0;
  bool ok = false;
  if (const auto e = m.open_service(scm, kServiceName, service); e != 0) {
    print(printf_text("OpenService failed (%d)\n", e));
  } else if (const auto d = m.delete_service(service); d != 0) {
    print(printf_text("DeleteService failed (%d)\n", d));
  } else {
    print("Service deleted successfully\n");
    ok = true;
  }
  if (service != 0) m.close_service_handle(service);
  m.close_service_handle(scm);
  return ok;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.empty()) return cl;
  const std::string first = lower(args[0]);
  if (first == "install") {
    cl.mode = ServerMode::install;
  } else if (first == "uninstall") {
    cl.mode = ServerMode::uninstall;
  } else if (first == "-v") {
    cl.mode = ServerMode::version;
  } else if (first == "debug") {
    cl.mode = ServerMode::debug;
  } else if (first == "-p" && args.size() >= 2) {
    cl.port_text = args[1];
    long long value = 0;
    std::size_t i = 0;
    while (i < cl.port_text.size() && std::isdigit(static_cast<unsigned char>(cl.port_text[i])) && value <= 65535) {
      value = value * 10 + (cl.port_text[i] - '0');
      ++i;
    }
    if (i == 0 || value < 1 || value > 65535) {
      cl.mode = ServerMode::bad_port;
    } else {
      cl.mode = ServerMode::port;
      cl.port = static_cast<int>(value);
    }
  }
  return cl;
}

int original_stdout_fd() {
  const int fd = redirect().original_fd;
  return fd >= 0 ? fd : STDOUT_FILENO;
}

namespace {

// Opens the stdout log for this process alone (others may only read it); -1 when it cannot.
int open_stdout_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The lock also tells the client's restore that a service runs here.
  if (fd >= 0 && !tvshared::take_service_lock(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool stdout_log_full(int fd, uint64_t limit) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= limit;
}

// Moves the full log to ".1" (the older ones one further, the oldest of kLogFileCount dropped), as
// the service log rotates, and opens a new one; the log held so far stays when no new one opens.
void rotate_stdout_log(StdoutRedirect& r, const std::string& path) {
  using Rotating = spdlog::sinks::rotating_file_sink_mt;
  std::fflush(stdout);
  for (std::size_t i = kLogFileCount; i > 0; --i) {
    const std::string from = i == 1 ? path : Rotating::calc_filename(path, i - 1);
    (void)::rename(from.c_str(), Rotating::calc_filename(path, i).c_str());  // a missing one is skipped
  }
  const int fd = open_stdout_log(path);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  if (r.log_fd >= 0) ::close(r.log_fd);
  r.log_fd = fd;
}

}  // namespace

void rotate_stdout_log_if_full(uint64_t limit) {
  auto& r = redirect();
  if (r.log_fd < 0 || !stdout_log_full(r.log_fd, limit)) return;
  rotate_stdout_log(r, get_stdout_log_path());
}

void redirect_stdout_to_log() {
  auto& r = redirect();
  if (r.original_fd < 0) r.original_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const std::string path = get_stdout_log_path();
  int fd = -1;
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd = open_stdout_log(path);
  }
  if (fd >= 0 && stdout_log_full(fd, kLogFileSize)) {
    r.log_fd = fd;
    rotate_stdout_log(r, path);
    fd = r.log_fd;  // the new log, or the full one when no new one opened
  }
  if (fd >= 0) {
    char banner[256];
    const std::time_t now = std::chrono::system_clock::to_time_t(plat::system().wall_now());
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const std::size_t n = std::strftime(banner, sizeof banner, "========[%Y-%m-%d.%X]========\n", &tm);
    [[maybe_unused]] auto w = ::write(fd, banner, n);
    ::dup2(fd, STDOUT_FILENO);
    r.log_fd = fd;
    // The console sink's lines land here: the log is held to the bounds of the service log.
    set_stdout_log_check([] { rotate_stdout_log_if_full(kLogFileSize); });
  } else {
    // No usable log: standard output writes nowhere (the descriptor stays taken so that no
    // file opened later becomes standard output).
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
  }
}

int server_main(const std::vector<std::string>& args) {
  // The process-wide cleaner and start-up lock exist from first use; the oldest entry is the
  // logging shutdown's neighbour below.
  ShutdownCleaner& cleaner = shutdown_cleaner();
  (void)startup_lock();

  // Without its file the logger writes to the console only, and the service runs on.
  (void)setup_service_logger(get_log_dir());
  cleaner.add([] { shutdown_service_logger(); });
  auto log = service_logger();
  log->error("========TarvoServer startup!========");

  int exit_code = 0;
  const CommandLine cl = parse_command_line(args);
  auto start_dispatcher = [&log] {
    if (const auto e = plat::platform().service_manager->start_dispatcher(kServiceName, service_main); e != 0) {
      log->error("StartServiceCtrlDispatcher failed: {}", e);
      report_event_log_error("StartServiceCtrlDispatcher", e);
    }
  };
  switch (cl.mode) {
    case ServerMode::install:
      if (install_service() != 0) exit_code = kExitFailure;
      log->info("Tarvo service installed");
      break;
    case ServerMode::uninstall:
      if (!uninstall_service()) exit_code = kExitFailure;
      log->info("Tarvo service uninstalled");
      break;
    case ServerMode::version:
      print(std::string(program_version_text()) + "\n");
      break;
    case ServerMode::debug:
      if (!plat::platform().service_manager->set_console_ctrl_handler(console_ctrl_handler)) {
        log->error("Failed to set control handler");
        exit_code = kExitFailure;
        break;
      }
      set_console_mode(true);
      service_state().store(plat::kServiceStartPending);
      exit_code = run_server();
      break;
    case ServerMode::bad_port:
      log->error("Invalid port \"{}\": give a number from 1 to 65535", cl.port_text);
      print("Invalid port \"" + cl.port_text + "\": give a number from 1 to 65535\n");
      exit_code = kExitFailure;
      break;
    case ServerMode::port:
      set_listen_port(cl.port);
      start_dispatcher();
      break;
    case ServerMode::dispatcher:
      start_dispatcher();
      break;
  }
  log.reset();
  cleaner.run_all();
  return exit_code;
}
