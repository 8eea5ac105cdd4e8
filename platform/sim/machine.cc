/*
 * Builds simulated machines from a world directory and makes one the process's default platform.
 * Components register themselves while static objects are constructed; opening a machine sets up
 * store, clock, faults and the built-in interfaces in that order, then runs the registered
 * installers on it. The platform handed out owns its machine, so callers need not hold both.
 * Rebooting works on the directory alone, clearing the driver's persistent state under the
 * components' file locks.
 */
#include "sim/machine.h"
#include "sim/system_sim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

struct Registrations {
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void(Machine&)>>> list;
};

// Built on first call, so registrations from other files' static constructors work in whatever
// order those run. The object is never destroyed, which keeps it usable during static destruction.
Registrations& registrations() {
  static Registrations* r = new Registrations;
  return *r;
}

// The default platform of this build: the simulated machine of $TARVO_SIM_DIR.
const bool kDefaultInstalled = [] {
  // Only stores callbacks; no machine is opened while the library loads.
  install_default_platform();
  return true;
}();

}  // namespace

std::filesystem::path driver_state_dir(const std::filesystem::path& world_dir) { return world_dir / "driver"; }

void reboot_machine(const std::filesystem::path& world_dir) {
  namespace fs = std::filesystem;
  const fs::path dir = driver_state_dir(world_dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> locks, files;
  // Lock files are kept apart and never deleted: a flock belongs to the open inode, so a recreated
  // file would let two processes each hold "the" lock.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    (e.path().extension() == ".lock" ? locks : files).push_back(e.path());
  }
  std::sort(locks.begin(), locks.end());  // one order for every holder of several
  std::vector<int> held;
  for (const auto& l : locks) {
    const int fd = ::open(l.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // A signal can interrupt the wait, so EINTR tries again.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    held.push_back(fd);
  }
  std::string failure;
  for (const auto& f : files) {
    if (f.filename() == "memory" || f.extension() == ".mem") {
      // Mapped by running processes: keep the file, drop its contents.
      const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
      struct stat st {};
      // Punching a hole zeroes the contents at unchanged size: a 4096-byte file stays 4096 bytes
      // and reads zeros. Where that fails, truncating to 0 and growing back gives the same end
      // result, but a process touching its mapping in between could get SIGBUS.
      if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
          ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
          (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, st.st_size) != 0)) {
        failure = f.string();
      }
      if (fd >= 0) ::close(fd);
      continue;
    }
    fs::remove_all(f, ec);
    if (ec) failure = f.string();
  }
  // Closing the descriptors releases the locks. A failure is only remembered until here, so the
  // remaining files are still cleared and no lock is left held by the throw.
  for (int fd : held) ::close(fd);
  if (!failure.empty()) throw WorldError("sim: cannot clear driver state " + failure);
  // The disks of the virtual drives the driver presented go with it (their media files stay).
  if (fs::exists(world_dir / "world.json", ec)) {
    WorldStore(world_dir).update([](Json& w) {
      auto it = w.find("disks");
      if (it == w.end() || !it->is_array()) return false;
      const auto before = it->size();
      it->erase(std::remove_if(it->begin(), it->end(), [](const Json& d) { return d.contains("virtual_drive"); }),
                it->end());
      // True only when an entry was dropped, so a world without virtual drives reports no change.
      return it->size() != before;
    });
  }
}

void install_default_platform() {
  plat::set_default_platform_factory([] { return Machine::open(default_world_dir())->platform(); });
  plat::set_default_paths({[](std::string& out) {
                             out = program_files_folder();
                             return plat::WinError{0};
                           },
                           [](std::string_view windows_path) {
                             return host_path_below(program_files_folder(), windows_path);
                           }});
}

ComponentRegistration::ComponentRegistration(std::string name, std::function<void(Machine&)> install) {
  Registrations& r = registrations();
  std::lock_guard g(r.mu);
  r.list.emplace_back(std::move(name), std::move(install));
  // Static construction order across files is not fixed; sorting by name makes install order
  // predictable, and equal names keep their order of arrival.
  std::stable_sort(r.list.begin(), r.list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

namespace {

// How far the machine's wall clock is set off the host's (world "clock": {"wall_offset_seconds"}).
std::chrono::seconds wall_offset(const Json& world) {
  // A missing or non-integer value means no offset; -3600 sets the clock one hour back.
  auto c = world.find("clock");
  if (c == world.end() || !c->is_object()) return std::chrono::seconds(0);
  auto o = c->find("wall_offset_seconds");
  return std::chrono::seconds(o != c->end() && o->is_number_integer() ? o->get<std::int64_t>() : 0);
}

}  // namespace

std::shared_ptr<Machine> Machine::open(const std::filesystem::path& dir, MachineOptions options) {
  std::shared_ptr<Machine> m(new Machine);
  m->world_ = std::make_unique<WorldStore>(dir);
  // A clock passed in the options is used as it is, and the world's offset is then ignored.
  m->clock_ = options.clock ? options.clock : std::make_shared<RealClock>(wall_offset(*m->world_->snapshot()));
  m->faults_ = std::make_unique<Faults>(*m->world_, *m->clock_);
  plat::Platform& p = m->interfaces_;
  p.device_io = std::make_shared<DeviceIoSim>(*m->faults_, *m->clock_);
  p.device_tree = std::make_shared<DeviceTreeSim>(*m->world_, *m->faults_);
  p.system = std::make_shared<SystemSim>(*m->world_, *m->faults_, m->clock_);
  p.process = std::make_shared<ProcessSim>(*m->world_, *m->faults_);
  // This copy shares ownership of the built-ins, so a replaced one stays alive and its address
  // cannot be reused before the comparison below.
  const plat::Platform built_in = p;
  std::vector<std::function<void(Machine&)>> installs;
  {
    Registrations& r = registrations();
    std::lock_guard g(r.mu);
    // Installers are copied out and run after the lock is released, since one that opened another
    // machine would otherwise deadlock on the mutex.
    for (const auto& [name, fn] : r.list) installs.push_back(fn);
  }
  (void)kDefaultInstalled;
  for (const auto& fn : installs) fn(*m);
  // The accessors of Machine cast these four pointers statically to the simulated types, so a
  // replacement would make those casts invalid.
  if (p.device_io != built_in.device_io || p.device_tree != built_in.device_tree || p.system != built_in.system ||
      p.process != built_in.process) {
    throw std::logic_error("sim: a component replaced a built-in interface of the simulated machine");
  }
  return m;
}

std::shared_ptr<plat::Platform> Machine::platform() {
  return std::make_shared<plat::Platform>(interfaces_.owned_by(shared_from_this()));
}

ScopedMachine::ScopedMachine(const std::filesystem::path& dir, MachineOptions options)
    : machine_(Machine::open(dir, std::move(options))), scope_(machine_->platform()) {}

}  // namespace sim

// Named by the link options of tarvo_sim so that every program linking it loads it.
extern "C" {
__attribute__((visibility("default"))) extern int tarvo_sim_default_platform_anchor;
int tarvo_sim_default_platform_anchor = 0;
}
