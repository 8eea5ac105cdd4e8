#include "sim/machine.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace sim {
namespace {

struct Registrations {
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void(Machine&)>>> list;
};

Registrations& registrations() {
  static Registrations* r = new Registrations;
  return *r;
}

template <class T>
std::shared_ptr<T> alias(const std::shared_ptr<Machine>& owner, const std::shared_ptr<T>& p) {
  return p ? std::shared_ptr<T>(owner, p.get()) : nullptr;
}

// The default platform of this build: the simulated machine of $TARVO_SIM_DIR.
const bool kDefaultInstalled = [] {
  plat::set_default_platform_factory([] { return Machine::open(default_world_dir())->platform(); });
  return true;
}();

}  // namespace

ComponentRegistration::ComponentRegistration(std::string name, std::function<void(Machine&)> install) {
  Registrations& r = registrations();
  std::lock_guard g(r.mu);
  r.list.emplace_back(std::move(name), std::move(install));
  std::stable_sort(r.list.begin(), r.list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::shared_ptr<Machine> Machine::open(const std::filesystem::path& dir, MachineOptions options) {
  std::shared_ptr<Machine> m(new Machine);
  m->clock_ = options.clock ? options.clock : std::make_shared<RealClock>();
  m->world_ = std::make_unique<WorldStore>(dir);
  m->faults_ = std::make_unique<Faults>(*m->world_, *m->clock_);
  m->device_io_ = std::make_shared<DeviceIoSim>(*m->faults_);
  m->device_tree_ = std::make_shared<DeviceTreeSim>(*m->world_, *m->faults_);
  m->system_ = std::make_shared<SystemSim>(*m->world_, *m->faults_, m->clock_);
  m->process_ = std::make_shared<ProcessSim>(*m->world_, *m->faults_);
  m->interfaces_.device_io = m->device_io_;
  m->interfaces_.device_tree = m->device_tree_;
  m->interfaces_.system = m->system_;
  m->interfaces_.process = m->process_;
  std::vector<std::function<void(Machine&)>> installs;
  {
    Registrations& r = registrations();
    std::lock_guard g(r.mu);
    for (const auto& [name, fn] : r.list) installs.push_back(fn);
  }
  (void)kDefaultInstalled;
  for (const auto& fn : installs) fn(*m);
  return m;
}

std::shared_ptr<plat::Platform> Machine::platform() {
  auto self = shared_from_this();
  auto p = std::make_shared<plat::Platform>();
  p->device_tree = alias(self, interfaces_.device_tree);
  p->device_io = alias(self, interfaces_.device_io);
  p->system = alias(self, interfaces_.system);
  p->process = alias(self, interfaces_.process);
  p->ipmi = alias(self, interfaces_.ipmi);
  p->service_manager = alias(self, interfaces_.service_manager);
  p->device_events = alias(self, interfaces_.device_events);
  p->cuda = alias(self, interfaces_.cuda);
  return p;
}

ScopedMachine::ScopedMachine(const std::filesystem::path& dir, MachineOptions options)
    : machine_(Machine::open(dir, std::move(options))), scope_(machine_->platform()) {}

}  // namespace sim
