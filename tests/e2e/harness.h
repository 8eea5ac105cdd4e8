#pragma once

// The end-to-end harness: a product root laid out by the install step, a simulated machine, and
// `tarvo_server debug` started on them as a process of its own, reached over gRPC on
// 127.0.0.1:50056 and with tarvoctl. The test program runs in a network namespace of its own
// (see e2e_main.cc), so the specified port never clashes with anything else.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "sim/world_edit.h"
#include "tarvo_test/temp_dir.h"
#include "tarvoapi_public_service.grpc.pb.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

// A product root "<dir>/pf/Corvalspire" laid out by `cmake --install` and a simulated machine
// "<dir>/sim" (the default world unless one is written before the service starts).
class ProductRoot {
 public:
  ProductRoot() {
    const std::string cmd = std::string("cmake --install '") + TARVO_BUILD_DIR + "' --prefix '" + product().string() +
                            "' >'" + (dir_.path() / "install.log").string() + "' 2>&1";
    installed_ = std::system(cmd.c_str()) == 0;
    fs::create_directories(sim_dir());
  }
  bool installed() const { return installed_; }
  fs::path product() const { return dir_.path() / "pf" / "Corvalspire"; }
  fs::path program_files() const { return dir_.path() / "pf"; }
  fs::path sim_dir() const { return dir_.path() / "sim"; }
  fs::path bin(const std::string& name) const { return product() / "bin" / name; }
  void write_world(const sim::Json& world) const { std::ofstream(sim_dir() / "world.json") << world.dump(2); }
  std::string log() const { return read(product() / "logs" / "tarvo_server.log"); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs a program of the product tree with the root's environment; output (stdout and stderr)
  // and exit status.
  struct Result {
    int status = -1;
    std::string output;  // standard output, then standard error
    std::string out;     // standard output alone
    std::string err;     // standard error alone
  };
  // `input`, when given, is the program's standard input (otherwise /dev/null).
  Result run(const std::string& program, const std::vector<std::string>& args,
             const std::optional<std::string>& input = std::nullopt) const {
    return run_path(bin(program), args, input);
  }
  // tarvoctl of the product tree.
  Result ctl(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
    return run("tarvoctl", args, input);
  }
  // tarvoctl that must succeed (a test failure names the command line otherwise); its result.
  Result ctl_ok(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
    Result r = ctl(args, input);
    EXPECT_EQ(r.status, 0) << command_line(args) << ":\n" << r.output;
    return r;
  }
  // The envelope's "Result" of a tarvoctl command run with --format json that must succeed.
  sim::Json ctl_json(std::vector<std::string> args) const {
    args.insert(args.end(), {"--format", "json"});
    const Result r = ctl_ok(args);
    const sim::Json j = sim::Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << command_line(args) << ":\n" << r.out;
    if (j.is_discarded()) return sim::Json();
    EXPECT_EQ(j.value("ErrorCode", -1), 0) << r.out;
    return j.value("Result", sim::Json());
  }
  static std::string command_line(const std::vector<std::string>& args) {
    std::string s = "tarvoctl";
    for (const auto& a : args) s += " " + a;
    return s;
  }
  // The simulated machine's tool (from the build) on this root's machine.
  Result sim(const std::vector<std::string>& args) const {
    return run_path(fs::path(TARVO_BUILD_DIR) / "tools" / "tarvo-sim" / "tarvo-sim", args, std::nullopt);
  }
  // The simulated machine as it is now (world.json).
  sim::Json world() const { return sim::Json::parse(read(sim_dir() / "world.json")); }
  Result run_path(const fs::path& program, const std::vector<std::string>& args,
                  const std::optional<std::string>& input) const {
    const fs::path out = dir_.path() / "run.out";
    const fs::path err = dir_.path() / "run.err";
    const fs::path in = dir_.path() / "run.in";
    if (input) std::ofstream(in, std::ios::binary | std::ios::trunc) << *input;
    std::string cmd = env_prefix() + quoted(program.string());
    for (const auto& a : args) cmd += " " + quoted(a);
    cmd += " <" + (input ? quoted(in.string()) : std::string("/dev/null")) + " >" + quoted(out.string()) + " 2>" +
           quoted(err.string());
    const int rc = std::system(cmd.c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, "", read(out), read(err)};
    r.output = r.out + r.err;
    return r;
  }
  // A word for the shell: in single quotes, with a quote inside written as '\''.
  static std::string quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  std::string env_prefix() const {
    return "TARVO_SIM_DIR='" + sim_dir().string() + "' TARVO_PROGRAM_FILES='" + program_files().string() + "' ";
  }

 private:
  tarvo_test::TempDir dir_{"tarvo-e2e"};
  bool installed_ = false;
};

// Waits (at most `limit`, real time) until `done()` holds, looking every 20 ms; true when it held.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `tarvo_server debug` on a product root; started by the constructor, and again by start() or
// restart() once it has ended. The log-reading waits look only at what this run has written.
class Service {
 public:
  explicit Service(const ProductRoot& root) : root_(root) { start(); }
  ~Service() { kill(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the program again once the previous run has ended (see stop()).
  void start() {
    kill();
    log_offset_ = root_.log().size();
    exited_ = false;
    status_ = 0;
    const std::string program = root_.bin("tarvo_server").string();
    std::vector<std::string> env_text = {"TARVO_SIM_DIR=" + root_.sim_dir().string(),
                                         "TARVO_PROGRAM_FILES=" + root_.program_files().string()};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("TARVO_SIM_DIR=") || v.starts_with("TARVO_PROGRAM_FILES=") || v.starts_with("TARVO_SIM_SERVICE=")) continue;
      envp.push_back(*e);
    }
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("debug"), nullptr};
    // The service ends with the test process, also when the test crashes: a server left behind
    // would keep the port and the test's output pipe. (The signal follows the thread that forks:
    // start the service from the test's own thread.)
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // The ordered stop (SIGINT, as Ctrl+C): the exit status, -1 when it did not end within `limit`.
  int stop(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!has_exited()) signal(SIGINT);
    return wait_exit(limit);
  }
  // Stops in order and starts again; false when the stop failed or the new run is not ready.
  bool restart() {
    if (stop() != 0) return false;
    start();
    return wait_ready();
  }
  // This run's log (what it has written so far).
  std::string log() const {
    const std::string all = root_.log();
    // A file shorter than at the start was rotated meanwhile: all of it is this run's.
    if (all.size() < log_offset_) return all;
    return all.substr(log_offset_);
  }

  // Waits (at most `limit`) until this run's log holds `text` or the process has ended.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      if (has_exited()) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the server listens and the core reports itself ready (ServiceStatus).
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(30));

  bool has_exited() {
    if (exited_ || pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return exited_;
  }
  // The exit status once ended (at most `limit`), -1 when it did not end or ended by a signal.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!has_exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!exited_ || pid_ <= 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }

 private:
  void kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }
  const ProductRoot& root_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::size_t log_offset_ = 0;
};

inline std::unique_ptr<tvapi::TarvoAPIPublic::Stub> public_stub(int port = 50056) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return tvapi::TarvoAPIPublic::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

inline std::unique_ptr<grpc::ClientContext> context(std::chrono::seconds deadline = std::chrono::seconds(10)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

// The health service's answer for the whole server ("" service): true when it says SERVING.
inline bool health_serving(int port = 50056) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::ByteBuffer request, reply;  // an empty HealthCheckRequest is zero bytes
  grpc::Slice empty;
  request = grpc::ByteBuffer(&empty, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &reply, [&](grpc::Status s) {
    std::lock_guard g(mu);
    status = s;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  if (!status.ok()) return false;
  std::vector<grpc::Slice> slices;
  reply.Dump(&slices);
  std::string bytes;
  for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes == std::string("\x08\x01", 2);  // status: SERVING
}

inline bool Service::wait_ready(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  if (!wait_for_log("Server listening on 127.0.0.1:50056", limit)) return false;
  auto stub = public_stub();
  return wait_until(
      [&] {
        tvapi::ServiceStatusReply status;
        auto ctx = context(std::chrono::seconds(2));
        return stub->ServiceStatus(ctx.get(), {}, &status).ok() && status.service_ready();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
}

}  // namespace e2e
