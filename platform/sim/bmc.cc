/*
 * Plays a machine's management controller for callers that reach it through WMI-style IPMI calls.
 * A connection must connect first; it then needs both an enumerated instance and filled-in
 * parameters before a request can be executed. Connection steps consult the machine's fault
 * injection, so a test can make a chosen step fail. An executed request is answered by an
 * installed responder or from the "bmc" object of the simulated world, then recorded in memory and
 * appended to a log file. Connections share ownership of the controller, and one mutex guards its
 * responder, request log and drive states.
 */
#include "sim/bmc.h"

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sim/faults.h"
#include "sim/machine.h"
#include "sim/names.h"
#include "sim/report.h"

namespace sim {

using plat::HResult;

namespace {

// Bounds only the log in memory, where the oldest requests are dropped first; the log file is not
// trimmed.
constexpr std::size_t kRequestLogLimit = 10000;
constexpr const char* kInstancePath = "Microsoft_IPMI.InstanceName=\"ROOT\\SYSTEM\\0001_0\"";
constexpr std::uint8_t kCcInvalidField = 0xCC;

// Finds the controller of a machine by the machine's address. The pointers are weak, so an entry
// does not keep a controller alive.
struct Registry {
  std::mutex mu;
  std::map<const Machine*, std::weak_ptr<Bmc>> map;
};
Registry& registry() {
  // Created on first use, so registration during static initialisation finds it ready, and never
  // deleted, so it stays usable during static destruction.
  static Registry* r = new Registry;
  return *r;
}

// The fault that hits a step, as an HRESULT (0: none).
HResult step_fault(Machine& m, const char* step, std::string_view target = {},
                   std::optional<std::uint32_t> code = std::nullopt) {
  // A hit that carries no error code counts as success here, and the step goes on.
  auto hit = m.faults().check(std::string("ipmi.") + step, target, code);
  return hit && hit->error ? static_cast<HResult>(hit->error) : plat::kSOk;
}

// One locator and what was got through it.
class BmcConnection : public plat::IpmiConnection {
 public:
  explicit BmcConnection(std::shared_ptr<Bmc> bmc) : bmc_(std::move(bmc)) { bmc_->connection_made(); }
  ~BmcConnection() override { bmc_->connection_gone(); }

  // The fault check comes before the namespace test, so an injected error wins even when the
  // namespace is wrong.
  HResult connect_server(std::string_view ns) override {
    if (HResult f = step_fault(bmc_->machine(), "connect_server", ns)) return f;
    if (!equals_nocase(ns, "ROOT\\WMI")) return plat::kWbemEInvalidNamespace;
    connected_ = true;
    return plat::kSOk;
  }
  HResult set_proxy_blanket() override {
    if (!connected_) return plat::kEFail;
    return step_fault(bmc_->machine(), "set_proxy_blanket");
  }
  HResult get_class(std::string_view name) override {
    if (!connected_) return plat::kEFail;
    if (HResult f = step_fault(bmc_->machine(), "get_class", name)) return f;
    // The world is looked at on each call, so the class disappears as soon as the world has no
    // "bmc" object.
    if (!equals_nocase(name, "Microsoft_IPMI") || !bmc_->present()) return plat::kWbemEInvalidClass;
    class_ = true;
    return plat::kSOk;
  }
  HResult enumerate_instances(std::string_view name) override {
    if (!connected_) return plat::kEFail;
    if (HResult f = step_fault(bmc_->machine(), "enumerate_instances", name)) return f;
    if (!equals_nocase(name, "Microsoft_IPMI") || !bmc_->present()) return plat::kWbemEInvalidClass;
    enumerating_ = true;
    taken_ = 0;
    return plat::kSOk;
  }
  HResult next_instance() override {
    if (!enumerating_) return plat::kEFail;
    if (HResult f = step_fault(bmc_->machine(), "next_instance")) return f;
    // There is exactly one instance: the first call after enumerate_instances yields it, later
    // ones return kSFalse. The instance stays readable after the end is reached.
    if (taken_++ > 0) return plat::kSFalse;
    instance_ = true;
    return plat::kSOk;
  }
  HResult instance_text(std::string_view property, std::string& out) override {
    if (!instance_) return plat::kEFail;
    if (HResult f = step_fault(bmc_->machine(), "instance_text", property)) return f;
    if (!equals_nocase(property, "__RelPath")) return plat::kWbemENotFound;
    out = kInstancePath;
    return plat::kSOk;
  }
  HResult method_in_params(std::string_view method) override {
    if (!class_) return plat::kEFail;
    if (HResult f = step_fault(bmc_->machine(), "method_in_params", method)) return f;
    if (!equals_nocase(method, "RequestResponse")) return plat::kWbemENotFound;
    in_params_ = true;
    // Fresh parameters start empty, so exec_method refuses to run until put_in_params has
    // succeeded again.
    params_.reset();
    return plat::kSOk;
  }
  HResult put_in_params(const plat::IpmiRequestParams& in) override {
    if (!in_params_) return plat::kEFail;
    if (HResult f = step_fault(bmc_->machine(), "put_in_params")) return f;
    // The declared size must equal the number of bytes supplied. On refusal, parameters accepted
    // earlier stay in place.
    if (in.request_data_size < 0 || static_cast<std::size_t>(in.request_data_size) != in.request_data.size()) {
      return plat::kWbemEInvalidParameter;
    }
    params_ = in;
    return plat::kSOk;
  }
  HResult exec_method(std::string_view path, std::string_view method, plat::IpmiResponseParams& out) override {
    if (!instance_ || !params_) return plat::kEFail;
    const std::string target = fmt::format("netfn=0x{:02x} cmd=0x{:02x}", params_->network_function, params_->command);
    // The fault code packs both numbers, network function in the high byte: 0x30 and 0xD5 give
    // 0x30D5.
    if (HResult f = step_fault(bmc_->machine(), "exec_method", target,
                               std::uint32_t(params_->network_function) << 8 | params_->command)) {
      return f;
    }
    // The path must match the text from instance_text exactly, while the method name ignores
    // letter case.
    if (path != kInstancePath) return plat::kWbemENotFound;
    if (!equals_nocase(method, "RequestResponse")) return plat::kWbemENotFound;
    return bmc_->answer(*params_, out);
  }

 private:
  std::shared_ptr<Bmc> bmc_;
  bool connected_ = false;
  bool class_ = false;
  bool enumerating_ = false;
  int taken_ = 0;
  bool instance_ = false;
  bool in_params_ = false;
  std::optional<plat::IpmiRequestParams> params_;
};

std::uint32_t jnum(const Json& j, const char* key, std::uint32_t def) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::uint32_t>() : def;
}

// The bay and slot of the drive at bus / device*8+function, from the world.
std::optional<std::pair<std::uint8_t, std::uint8_t>> find_bay(const Json& world, const Json& bmc, std::uint8_t bus,
                                                              std::uint8_t devfn) {
  // Packs device and function into one byte the way the request carries them: device 3, function 1
  // gives 3 << 3 | 1 = 0x19.
  auto same = [&](const Json& pci) {
    const PciAddress a = pci_address(pci);
    return a.bus == bus && ((a.device & 0x1F) << 3 | (a.function & 0x7)) == devfn;
  };
  // A "bays" array is decisive: when no entry matches, even because it is empty, the controller
  // list below is not tried.
  if (auto bays = bmc.find("bays"); bays != bmc.end() && bays->is_array()) {
    for (const Json& b : *bays) {
      if (b.contains("pci") && same(b["pci"])) {
        return std::make_pair(static_cast<std::uint8_t>(jnum(b, "bay", 0)), static_cast<std::uint8_t>(jnum(b, "slot", 0)));
      }
    }
    return std::nullopt;
  }
  auto list = world.find("nvme_controllers");
  if (list == world.end() || !list->is_array()) return std::nullopt;
  // Counts every controller, also those without a PCI address, so the fallback slot is the
  // position in the list: the third entry gets slot 2.
  std::uint32_t index = 0;
  for (const Json& c : *list) {
    if (c.contains("pci") && c["pci"].is_object() && same(c["pci"])) {
      std::uint32_t slot = index;
      if (c.contains("slot") && c["slot"].is_object()) slot = jnum(c["slot"], "slot_number", index);
      return std::make_pair(std::uint8_t{0}, static_cast<std::uint8_t>(slot));
    }
    ++index;
  }
  return std::nullopt;
}

}  // namespace

Bmc::Bmc(Machine& machine) : machine_(machine) {}

std::shared_ptr<Bmc> Bmc::of(Machine& machine) {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.map.find(&machine);
  // Null both for a machine never registered and for a controller already destroyed.
  return it == r.map.end() ? nullptr : it->second.lock();
}

HResult Bmc::co_initialize() {
  if (HResult f = step_fault(machine_, "co_initialize")) return f;
  // Counted only on success, so a failed call must not be paired with co_uninitialize.
  ++com_;
  return plat::kSOk;
}

void Bmc::co_uninitialize() { --com_; }

HResult Bmc::create_locator(std::unique_ptr<plat::IpmiConnection>& out) {
  if (HResult f = step_fault(machine_, "create_locator")) return f;
  // shared_from_this needs the controller to be owned by a shared_ptr already, as the registration
  // below arranges.
  out = std::make_unique<BmcConnection>(shared_from_this());
  return plat::kSOk;
}

bool Bmc::present() const {
  try {
    const auto world = machine_.world().snapshot();
    auto it = world->find("bmc");
    return it != world->end() && it->is_object();
  } catch (const std::exception& e) {
    // A world that cannot be read is reported and then treated as having no controller.
    report_sim_error(e);
    return false;
  }
}

std::filesystem::path Bmc::request_log() const { return machine_.world().dir() / "ipmi.log"; }

std::vector<BmcRequest> Bmc::requests() const {
  std::lock_guard g(mu_);
  return {log_.begin(), log_.end()};
}

void Bmc::clear_requests() {
  std::lock_guard g(mu_);
  log_.clear();
}

std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint16_t> Bmc::drive_states() const {
  std::lock_guard g(mu_);
  return states_;
}

void Bmc::set_responder(Responder responder) {
  std::lock_guard g(mu_);
  responder_ = std::move(responder);
}

HResult Bmc::answer(const plat::IpmiRequestParams& in, plat::IpmiResponseParams& out) {
  std::shared_ptr<const Json> world;
  try {
    // One snapshot serves the whole answer, so a change to the world midway cannot mix old and new
    // values.
    world = machine_.world().snapshot();
  } catch (const std::exception& e) {
    report_sim_error(e);
    return plat::kWbemEProviderFailure;
  }
  auto b = world->find("bmc");
  if (b == world->end() || !b->is_object()) return plat::kWbemEProviderFailure;
  const Json& bmc = *b;

  Responder responder;
  {
    // Copied under the lock but called outside it, so a responder may itself use requests() or
    // set_responder() without deadlocking on mu_.
    std::lock_guard g(mu_);
    responder = responder_;
  }
  std::uint8_t ccode = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::pair<std::pair<std::uint8_t, std::uint8_t>, std::uint16_t>> new_state;
  // A responder that returns nullopt leaves the request to the built-in answers. One that returns
  // a reply bypasses the profile and the configured completion code, and no drive state changes.
  std::optional<plat::IpmiResponseParams> custom = responder ? responder(in) : std::nullopt;

  if (!custom) {
    const auto& d = in.request_data;
    const bool dell = bmc.value("profile", std::string("generic")) == "dell";
    const std::uint8_t type = static_cast<std::uint8_t>(jnum(bmc, "server_type", 0x20));
    const bool gen1 = type == 0x10 || type == 0x11;
    const bool gen2 = type == 0x20 || type == 0x21;
    // A request that matches none of these branches still succeeds, with completion code 0 and no
    // data.
    if (dell && in.network_function == 0x06 && in.command == 0x59 && d.size() >= 2 && d[1] == 0xDD) {
      data.assign(16, 0);
      data[0] = 0x11;  // parameter revision
      data[1] = d.size() >= 3 ? d[2] : 0;
      data[10] = type;
    } else if (dell && in.network_function == 0x30 && in.command == 0xD5 && d.size() == 8 && d[0] == 0x01) {
      // The expected selector byte depends on the server type; the default type 0x20 takes 0x17,
      // and another value is answered with 0xCC and no data.
      if (d[1] != (gen1 ? 0x07 : gen2 ? 0x17 : 0x37)) {
        ccode = kCcInvalidField;
      } else {
        data.assign(12, 0);
        const auto bay = find_bay(*world, bmc, d[6], d[7]);
        // 0xFF in both bytes tells that no drive was found at that address.
        data[7] = bay ? bay->first : 0xFF;
        data[8] = bay ? bay->second : 0xFF;
      }
    } else if (dell && in.network_function == 0x30 && in.command == 0xD5 && d.size() == 20 && d[0] == 0x00) {
      if (d[1] != (gen1 ? 0x04 : gen2 ? 0x14 : 0x34)) {
        ccode = kCcInvalidField;
      } else {
        // The state is little-endian: bytes 0x34, 0x12 give 0x1234. It is only held here and
        // stored further down, once the completion code is settled.
        new_state = std::make_pair(std::make_pair(d[8], d[9]), static_cast<std::uint16_t>(d[10] | d[11] << 8));
      }
    }
    // A code configured in the world replaces the one worked out above, 0xCC included. A nonzero
    // one also drops the data and the pending drive state, so a refused request changes nothing.
    if (auto cc = bmc.find("completion_code"); cc != bmc.end() && cc->is_number_integer()) {
      ccode = static_cast<std::uint8_t>(cc->get<int>());
      if (ccode != 0) {
        data.clear();
        new_state.reset();
      }
    }
    plat::IpmiResponseParams r;
    r.completion_code = ccode;
    // The completion code is repeated as the first byte and counted in the size: 12 data bytes
    // make a response of 13.
    std::vector<std::uint8_t> all{ccode};
    all.insert(all.end(), data.begin(), data.end());
    r.response_data_size = static_cast<std::int32_t>(all.size());
    r.response_data = std::move(all);
    custom = std::move(r);
  }
  out = *custom;

  BmcRequest rec;
  rec.netfn = in.network_function;
  rec.cmd = in.command;
  rec.lun = in.lun;
  rec.sa = in.responder_address;
  rec.data = in.request_data;
  rec.ccode = out.completion_code.value_or(0);
  // Skips the leading completion code, which the record keeps separately.
  if (out.response_data && out.response_data->size() > 1) rec.response.assign(out.response_data->begin() + 1, out.response_data->end());
  {
    // State and log change under one lock, so whoever sees the request in the log can also see its
    // effect.
    std::lock_guard g(mu_);
    if (new_state) states_[new_state->first] = new_state->second;
    log_.push_back(rec);
    while (log_.size() > kRequestLogLimit) log_.pop_front();
  }
  const Json line = {{"netfn", rec.netfn}, {"cmd", rec.cmd}, {"lun", rec.lun},           {"sa", rec.sa},
                     {"data", rec.data},   {"ccode", rec.ccode}, {"response", rec.response}};
  const std::string text = line.dump() + "\n";
  // Append mode and the file lock keep lines whole when several writers share the file. A file
  // that cannot be opened is skipped, and the request still succeeds.
  const int fd = ::open(request_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return plat::kSOk;
}

namespace {

const ComponentRegistration kBmcRegistration("bmc", [](Machine& m) {
  auto bmc = std::make_shared<Bmc>(m);
  // An IPMI interface installed earlier is kept. This controller then has no owner after the
  // function returns, and Bmc::of gives null for the machine.
  if (!m.interfaces().ipmi) m.interfaces().ipmi = bmc;
  Registry& r = registry();
  std::lock_guard g(r.mu);
  // Drops entries of destroyed controllers, so the map does not grow as machines come and go.
  for (auto it = r.map.begin(); it != r.map.end();) {
    it = it->second.expired() ? r.map.erase(it) : std::next(it);
  }
  // Assignment rather than insertion, so a new machine at a reused address replaces the old entry.
  r.map[&m] = bmc;
});

}  // namespace

}  // namespace sim
