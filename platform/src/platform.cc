/*
 * Answers which Platform the calling thread uses: its own if it holds one, otherwise a
 * process-wide one made by the factory on first use. The shared pointer, factory and default paths
 * sit in one Holder behind one mutex, so a factory or platform must be set before the first
 * request.
 */
#include <mutex>
#include <stdexcept>
#include <utility>

#include "plat/platform.h"

namespace plat {
namespace {

struct Holder {
  std::mutex mu;
  std::shared_ptr<Platform> current;
  PlatformFactory factory;
  DefaultPaths paths;
};

Holder& holder() {
  static Holder* h = new Holder;  // never destroyed: threads may still ask for it at exit
  return *h;
}

// The platform of a thread that holds its own (ThreadPlatform); null in every other thread.
thread_local std::shared_ptr<Platform> t_own;

}  // namespace

std::shared_ptr<Platform> platform_ptr() {
  if (t_own) return t_own;
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  if (!h.current) {
    if (!h.factory) throw std::logic_error("no platform: no default platform factory is installed");
    // The factory runs under the lock, so threads cannot make two platforms, and it must not ask
    // for the shared one itself. If it throws, the next call tries again.
    h.current = h.factory();
    if (!h.current) throw std::logic_error("no platform: the default platform factory made none");
  }
  return h.current;
}

std::shared_ptr<Platform> platform_if_made() {
  if (t_own) return t_own;
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  return h.current;
}

Platform& platform() {
  if (t_own) return *t_own;
  return *platform_ptr();
}

// Scopes nest by restoring the previous pointer, so they must end in reverse order on the thread
// that began them.
ThreadPlatform::ThreadPlatform(std::shared_ptr<Platform> p) : previous_(std::exchange(t_own, std::move(p))) {}

ThreadPlatform::~ThreadPlatform() { t_own = std::exchange(previous_, nullptr); }

std::shared_ptr<Platform> set_platform(std::shared_ptr<Platform> p) {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  // The old platform goes back to the caller, so it is not destroyed under the lock.
  std::swap(h.current, p);
  return p;
}

void set_default_platform_factory(PlatformFactory factory) {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  h.factory = std::move(factory);
}

void set_default_paths(DefaultPaths paths) {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  h.paths = std::move(paths);
}

namespace {

// The made platform's System, or the default paths (copied out of the lock).
std::shared_ptr<Platform> made_or_paths(DefaultPaths& paths) {
  // Looks without making a platform, so asking for a path never runs the factory.
  if (auto p = platform_if_made(); p && p->system) return p;
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  paths = h.paths;
  return nullptr;
}

}  // namespace

WinError program_files_dir(std::string& out) {
  DefaultPaths paths;
  if (auto p = made_or_paths(paths)) return p->system->program_files_dir(out);
  if (!paths.program_files_dir) {
    out.clear();
    return 0;
  }
  return paths.program_files_dir(out);
}

std::string host_path(std::string_view windows_path) {
  DefaultPaths paths;
  if (auto p = made_or_paths(paths)) return p->system->host_path(windows_path);
  return paths.host_path ? paths.host_path(windows_path) : std::string(windows_path);
}

}  // namespace plat
