#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "plat/cuda.h"
#include "plat/device_events.h"
#include "plat/device_io.h"
#include "plat/device_tree.h"
#include "plat/ipmi.h"
#include "plat/process.h"
#include "plat/service_manager.h"
#include "plat/system.h"

// The platform: one set of interface objects through which the system reaches the machine.
// One process-wide instance is chosen at start; by default it is the simulated machine of this
// build (platform/sim). Tests build their own (a simulated machine made in code, or a fake of one
// interface) and install it with set_platform or, for one scope, ScopedPlatform.
namespace plat {

struct Platform {
  std::shared_ptr<DeviceTree> device_tree;
  std::shared_ptr<DeviceIo> device_io;
  std::shared_ptr<System> system;
  std::shared_ptr<Process> process;
  std::shared_ptr<Ipmi> ipmi;
  std::shared_ptr<ServiceManager> service_manager;
  std::shared_ptr<DeviceEvents> device_events;
  std::shared_ptr<Cuda> cuda;

  // The same interfaces, each of them keeping `owner` alive instead of only itself (a simulated
  // machine hands out its parts this way, so the machine lives as long as any of them is held).
  Platform owned_by(const std::shared_ptr<void>& owner) const {
    auto own = [&owner](const auto& p) {
      using T = typename std::decay_t<decltype(p)>::element_type;
      return p ? std::shared_ptr<T>(owner, p.get()) : nullptr;
    };
    return {own(device_tree), own(device_io), own(system), own(process),
            own(ipmi), own(service_manager), own(device_events), own(cuda)};
  }
};

// The process-wide platform; made by the default factory on first use. The reference stays valid
// until the platform is replaced; code that may run while a test replaces it holds platform_ptr().
// In a thread that holds its own platform (ThreadPlatform, start_thread) both answer that one.
Platform& platform();
std::shared_ptr<Platform> platform_ptr();
// The same without making the default platform: null while none has been made or installed.
std::shared_ptr<Platform> platform_if_made();

// Replaces the process-wide platform (null: back to the default on next use). Returns the old one.
std::shared_ptr<Platform> set_platform(std::shared_ptr<Platform> p);

// The factory that makes the default platform. This build's simulated machine installs its own;
// a test may install another before first use.
using PlatformFactory = std::function<std::shared_ptr<Platform>()>;
void set_default_platform_factory(PlatformFactory factory);

// The program folder and host paths, answered without opening a machine (a command-line program
// needs them for its log and files before it knows whether it needs the machine at all): by the
// platform's System when one has been made or installed, else by the default paths the platform
// library installs (empty folder and unchanged paths without any).
struct DefaultPaths {
  std::function<WinError(std::string& out)> program_files_dir;
  std::function<std::string(std::string_view windows_path)> host_path;
};
void set_default_paths(DefaultPaths paths);
WinError program_files_dir(std::string& out);
std::string host_path(std::string_view windows_path);

// Shorthands for the process-wide platform's interfaces.
inline DeviceTree& device_tree() { return *platform().device_tree; }
inline DeviceIo& device_io() { return *platform().device_io; }
inline System& system() { return *platform().system; }
inline Process& process() { return *platform().process; }
inline Cuda& cuda() { return *platform().cuda; }

// Installs a platform for the life of the object and puts the previous one back afterwards.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(std::shared_ptr<Platform> p) : previous_(set_platform(std::move(p))) {}
  ~ScopedPlatform() { set_platform(std::move(previous_)); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  std::shared_ptr<Platform> previous_;
};

// Makes `p` the calling thread's own platform for the life of the object: platform() and
// platform_ptr() in this thread answer it, whatever set_platform installs meanwhile, and the
// thread keeps it alive. Nested objects put the outer one back; a null `p` leaves the thread on
// the process-wide platform.
class ThreadPlatform {
 public:
  explicit ThreadPlatform(std::shared_ptr<Platform> p);
  ~ThreadPlatform();
  ThreadPlatform(const ThreadPlatform&) = delete;
  ThreadPlatform& operator=(const ThreadPlatform&) = delete;

 private:
  std::shared_ptr<Platform> previous_;
};

// Starts a thread that runs `fn` holding `p` as its own platform for its whole life. Every thread
// the service starts is started this way, so a test that swaps the platform while one runs never
// pulls the machine from under it.
template <class F>
std::thread start_thread(std::shared_ptr<Platform> p, F fn) {
  return std::thread([p = std::move(p), fn = std::move(fn)]() mutable {
    ThreadPlatform own(std::move(p));
    fn();
  });
}
// The same on the platform current where it is called (the caller's own, in a thread holding one;
// none while no platform has been made, and the thread then uses the process-wide one).
template <class F>
std::thread start_thread(F fn) {
  return start_thread(platform_if_made(), std::move(fn));
}

}  // namespace plat
