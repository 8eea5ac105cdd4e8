#pragma once

// The end-to-end harness: a product root laid out by the install step, a simulated machine, and
// `tarvo_server debug` started on them as a process of its own, reached over gRPC on
// 127.0.0.1:50056 and with tarvoctl. The test program runs in a network namespace of its own
// (see e2e_main.cc), so the specified port never clashes with anything else.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
    std::string output;
  };
  Result run(const std::string& program, const std::vector<std::string>& args) const {
    const fs::path out = dir_.path() / "run.out";
    std::string cmd = env_prefix() + "'" + bin(program).string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read(out)};
  }
  std::string env_prefix() const {
    return "TARVO_SIM_DIR='" + sim_dir().string() + "' TARVO_PROGRAM_FILES='" + program_files().string() + "' ";
  }

 private:
  tarvo_test::TempDir dir_{"tarvo-e2e"};
  bool installed_ = false;
};

// `tarvo_server debug` on a product root.
class Service {
 public:
  explicit Service(const ProductRoot& root) : root_(root) {
    const std::string program = root.bin("tarvo_server").string();
    std::vector<std::string> env_text = {"TARVO_SIM_DIR=" + root.sim_dir().string(),
                                         "TARVO_PROGRAM_FILES=" + root.program_files().string()};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("TARVO_SIM_DIR=") || v.starts_with("TARVO_PROGRAM_FILES=") || v.starts_with("TARVO_SIM_SERVICE=")) continue;
      envp.push_back(*e);
    }
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("debug"), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits (at most `limit`) until the log holds `text` or the process has ended.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (root_.log().find(text) != std::string::npos) return true;
      if (has_exited()) return root_.log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool has_exited() {
    if (exited_) return true;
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
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  const ProductRoot& root_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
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

}  // namespace e2e
