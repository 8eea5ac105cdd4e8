// tarvo-sim: looks at and changes the simulated machine ($TARVO_SIM_DIR or --dir).
//
//   tarvo-sim init [--force]            write the default machine (into an empty directory, or
//                                       over whatever is there with --force)
//   tarvo-sim show [--json]             the machine's drives (with the NQN each is known by), or
//                                       the whole world.json
//   tarvo-sim add [--id N] [--size-gib G] [--model M] [--serial S] [--driver stornvme|tarvo]
//   tarvo-sim remove <id>
//   tarvo-sim fail <id> [--clear]
//   tarvo-sim driver-event <code> <nqn>  raise the product driver's custom event for a drive
//   tarvo-sim power suspend|resume       a power event
//   tarvo-sim service start|stop|status  run the installed service "TarvoServer" as the service
//                                        manager would, ask it to stop, show its last status
//   tarvo-sim service control <code> [event type]   send any control (4 interrogate, 15 pre-shutdown)
//   tarvo-sim unplug <id>               hot-remove a controller (it keeps its id and media)
//   tarvo-sim plug <id>                 bring an unplugged controller back as it was
//   tarvo-sim smart <id> [--temperature-kelvin K] [--critical-warning N] [--available-spare N]
//                        [--spare-threshold N] [--percentage-used N] [--media-errors N]
//   tarvo-sim ready-delay <id> <ms>     how long the controller answers "not ready" once bound
//   tarvo-sim reboot                    power-cycle the machine: the driver's state and physical
//                                       memory are gone (world.json and the media files stay)
//
// Every change is one locked, atomic read-modify-write of world.json.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>

#include <CLI/CLI.hpp>

#include "sim/service_manager_sim.h"

#include "sim/machine.h"
#include "sim/world.h"
#include "sim/world_edit.h"

namespace {

std::string gib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(sim::kGiB));
  return buf;
}

void show(const sim::Json& w) {
  std::printf("world revision %llu\n", static_cast<unsigned long long>(w.value("revision", std::uint64_t{0})));
  std::printf("%-4s %-12s %-9s %-7s %-12s %-24s %-12s %s\n", "id", "pci", "driver", "failed", "size", "model", "serial",
              "nqn");
  for (const auto& c : w.value("nvme_controllers", sim::Json::array())) {
    const auto pci = c.value("pci", sim::Json::object());
    char bdf[32];
    std::snprintf(bdf, sizeof bdf, "%04x:%02x:%02x.%x", pci.value("segment", 0u), pci.value("bus", 0u),
                  pci.value("device", 0u), pci.value("function", 0u));
    std::uint64_t size = 0;
    for (const auto& ns : c.value("namespaces", sim::Json::array())) size += ns.value("size_bytes", std::uint64_t{0});
    std::printf("%-4lld %-12s %-9s %-7s %-12s %-24s %-12s %s\n", static_cast<long long>(c.value("id", std::int64_t{-1})),
                bdf, c.value("driver", std::string("?")).c_str(), c.value("failed", false) ? "yes" : "no",
                gib(size).c_str(), c.value("model", std::string()).c_str(), c.value("serial", std::string()).c_str(),
                c.value("subnqn", std::string()).c_str());
  }
  for (const auto& d : w.value("disks", sim::Json::array())) {
    std::printf("disk %s: %s %s, %s%s\n", d.value("id", std::string()).c_str(), d.value("vendor", std::string()).c_str(),
                d.value("product", std::string()).c_str(), gib(d.value("size_bytes", std::uint64_t{0})).c_str(),
                d.value("system", false) ? " (system disk)" : "");
  }
  std::printf("miniport: %s\n", w.value("miniport", sim::Json::object()).value("present", false) ? "present" : "absent");
  std::printf("gpus: %zu, bmc: %s\n", w.value("gpus", sim::Json::array()).size(),
              w.contains("bmc") && !w["bmc"].is_null() ? "present" : "none");
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "tarvo-sim: %s\n", what.c_str());
  return 1;
}

// Opens the world of `dir` (writing the default machine into an empty directory); an unusable
// world is reported with the way out.
std::unique_ptr<sim::WorldStore> open_world(const std::filesystem::path& dir) {
  try {
    return std::make_unique<sim::WorldStore>(dir);
  } catch (const sim::WorldError& e) {
    throw sim::WorldError(std::string(e.what()) + " (\"tarvo-sim init --force\" replaces it with the default machine)");
  }
}

extern "C" char** environ;

// Starts the installed service's command line with TARVO_SIM_SERVICE set, detached from this
// terminal, its output on the null device; records its process id.
int service_start(const std::filesystem::path& world_dir, const std::string& name) {
  const sim::Json services = sim::read_installed_services(world_dir);
  if (!services.contains(name)) return usage_error("service " + name + " is not installed (tarvo_server install)");
  const std::vector<std::string> args = sim::split_service_command_line(services[name].value("binary_path", std::string()));
  if (args.empty()) return usage_error("service " + name + " has no program path");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v(*e);
    if (v.rfind("TARVO_SIM_SERVICE=", 0) != 0 && v.rfind("TARVO_SIM_DIR=", 0) != 0) env_text.push_back(v);
  }
  env_text.push_back("TARVO_SIM_SERVICE=" + name);
  env_text.push_back("TARVO_SIM_DIR=" + std::filesystem::absolute(world_dir).string());
  std::vector<char*> envp, argv;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return usage_error("cannot start " + args[0] + ": " + std::strerror(rc));
  std::ofstream(world_dir / "service" / (name + ".pid")) << pid << "\n";
  std::printf("started %s (process %d)\n", name.c_str(), static_cast<int>(pid));
  return 0;
}

int service_status(const std::filesystem::path& world_dir, const std::string& name) {
  const auto reports = sim::read_status_reports(world_dir, name);
  if (reports.empty()) {
    std::printf("%s: no status reported\n", name.c_str());
    return 0;
  }
  static const char* const kStates[] = {"?", "stopped", "start pending", "stop pending", "running"};
  const auto& r = reports.back();
  const auto state = r.value("state", 0u);
  std::printf("%s: %s (exit code %u, check point %u, wait hint %u)\n", name.c_str(), state <= 4 ? kStates[state] : "?",
              r.value("exit_code", 0u), r.value("check_point", 0u), r.value("wait_hint", 0u));
  return 0;
}

// The SMART values smart sets: each option given is written, the others stay.
constexpr std::pair<const char*, const char*> kSmartKeys[] = {
    {"--temperature-kelvin", "temperature_kelvin"}, {"--critical-warning", "critical_warning"},
    {"--available-spare", "available_spare"},       {"--spare-threshold", "available_spare_threshold"},
    {"--percentage-used", "percentage_used"},       {"--media-errors", "media_errors"}};

// What the command line gave; each subcommand reads its own.
struct Options {
  std::string dir;
  bool force = false;                                   // init
  bool as_json = false;                                 // show
  sim::NvmeControllerSpec spec;                         // add
  std::int64_t add_id = -1;
  double size_gib = 384;
  std::string model, serial;
  std::int64_t id = -1;                                 // the controller of remove, fail, unplug, ...
  bool clear = false;                                   // fail
  std::uint32_t assert_code = 1;                        // gpu-assert
  std::vector<std::string> assert_lines;
  std::uint64_t smart_values[std::size(kSmartKeys)] = {};  // smart
  std::uint64_t delay_ms = 0;                           // ready-delay
  std::uint32_t event_code = 0;                         // driver-event
  std::string nqn;
  std::string power_what;                               // power
  std::string service_name = "TarvoServer";             // service
  std::string service_what;
  std::uint32_t control = 0, control_type = 0;
};

// The subcommands, and the options whose presence (not only their value) counts.
struct Commands {
  CLI::App *init, *show, *add, *remove, *fail, *gpu_assert, *unplug, *plug, *smart, *ready, *reboot, *driver_event,
      *power, *service;
  CLI::Option* add_id;
  std::vector<CLI::Option*> smart_opts;
};

Commands declare_commands(CLI::App& app, Options& o) {
  Commands c{};
  app.require_subcommand(1);
  app.add_option("--dir", o.dir, "world directory (default: $TARVO_SIM_DIR)");

  c.init = app.add_subcommand("init", "write the default machine");
  c.init->add_flag("--force", o.force, "replace whatever world is there");

  c.show = app.add_subcommand("show", "show the machine");
  c.show->add_flag("--json", o.as_json, "print world.json");

  c.add = app.add_subcommand("add", "add an NVMe controller");
  c.add_id = c.add->add_option("--id", o.add_id, "controller id (default: lowest free)");
  c.add->add_option("--size-gib", o.size_gib, "namespace size in GiB (default 384)");
  c.add->add_option("--model", o.model, "model text");
  c.add->add_option("--serial", o.serial, "serial number");
  c.add->add_option("--driver", o.spec.driver, "driver bound at start")->check(CLI::IsMember({"stornvme", "tarvo"}));

  c.remove = app.add_subcommand("remove", "remove an NVMe controller");
  c.remove->add_option("id", o.id, "controller id")->required();

  c.fail = app.add_subcommand("fail", "fail an NVMe drive");
  c.fail->add_option("id", o.id, "controller id")->required();
  c.fail->add_flag("--clear", o.clear, "make it healthy again");

  c.gpu_assert = app.add_subcommand("gpu-assert", "make the GPU kernels assert");
  c.gpu_assert->add_option("--code", o.assert_code, "assertion code (default 1)")->check(CLI::Range(1u, 0xFFFFFFFFu));
  c.gpu_assert->add_option("--line", o.assert_lines, "a line the GPU prints before it asserts (repeatable)");

  c.unplug = app.add_subcommand("unplug", "hot-remove an NVMe controller");
  c.unplug->add_option("id", o.id, "controller id")->required();
  c.plug = app.add_subcommand("plug", "bring an unplugged NVMe controller back");
  c.plug->add_option("id", o.id, "controller id")->required();

  c.smart = app.add_subcommand("smart", "set SMART values of an NVMe controller");
  c.smart->add_option("id", o.id, "controller id")->required();
  for (std::size_t i = 0; i < std::size(kSmartKeys); ++i) {
    c.smart_opts.push_back(c.smart->add_option(kSmartKeys[i].first, o.smart_values[i])->check(CLI::Range(0, 65535)));
  }

  c.ready = app.add_subcommand("ready-delay", "set how long a controller answers \"not ready\"");
  c.ready->add_option("id", o.id, "controller id")->required();
  c.ready->add_option("ms", o.delay_ms, "milliseconds")->required()->check(CLI::Range(0, 3600000));

  c.reboot = app.add_subcommand("reboot", "power-cycle the machine (clears the driver's state)");

  c.driver_event = app.add_subcommand("driver-event", "raise the product driver's event for a drive");
  c.driver_event->add_option("code", o.event_code, "event code")->required();
  c.driver_event->add_option("nqn", o.nqn, "the drive's NVMe qualified name")->required();

  c.power = app.add_subcommand("power", "a power event");
  c.power->add_option("event", o.power_what, "suspend or resume")->required()->check(CLI::IsMember({"suspend", "resume"}));

  c.service = app.add_subcommand("service", "the simulated service manager");
  c.service->add_option("action", o.service_what, "start, stop, status or control")
      ->required()
      ->check(CLI::IsMember({"start", "stop", "status", "control"}));
  c.service->add_option("control", o.control, "control code (with control)");
  c.service->add_option("event_type", o.control_type, "event type (with control)");
  c.service->add_option("--name", o.service_name, "service name (default TarvoServer)");
  return c;
}

// The controller add asks for, from its options: 0, or 1 after the usage error.
int make_add_spec(const Commands& c, Options& o) {
  if (c.add_id->count() > 0) {
    if (o.add_id < 0) return usage_error("--id must be 0 or more, not " + std::to_string(o.add_id));
    o.spec.id = o.add_id;
  }
  // Whole 4 KiB pages; at least one, and no more than a 64-bit byte count holds.
  const double bytes = o.size_gib * static_cast<double>(sim::kGiB);
  if (!std::isfinite(bytes) || bytes < 4096.0 || bytes >= 9.2e18) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", o.size_gib);
    return usage_error(std::string("--size-gib ") + text + " is not a size from 4 KiB up to 8 EiB");
  }
  o.spec.size_bytes = static_cast<std::uint64_t>(bytes) / 4096 * 4096;
  if (!o.model.empty()) o.spec.model = o.model;
  if (!o.serial.empty()) o.spec.serial = o.serial;
  return 0;
}

int run_init(const std::filesystem::path& world_dir, bool force) {
  if (force) {
    sim::WorldStore::reset(world_dir, sim::default_world());
    sim::reboot_machine(world_dir);  // a new machine starts without driver state
    std::printf("default machine written to %s\n", (world_dir / "world.json").c_str());
  } else {
    const bool existed = std::filesystem::exists(world_dir / "world.json");
    auto store = open_world(world_dir);
    std::printf(existed ? "world already present: %s\n" : "default machine written to %s\n",
                store->world_path().c_str());
  }
  return 0;
}

int run_service(const std::filesystem::path& world_dir, const Options& o) {
  if (o.service_what == "start") return service_start(world_dir, o.service_name);
  if (o.service_what == "status") return service_status(world_dir, o.service_name);
  const std::uint32_t control = o.service_what == "stop" ? 1 : o.control;
  if (control == 0) return usage_error("service control needs a control code");
  sim::append_control_request(world_dir, o.service_name, control, o.control_type);
  std::printf("control %u sent to %s\n", control, o.service_name.c_str());
  return 0;
}

// A driver event (the product driver's, for a drive) or a power event.
int raise_event(sim::WorldStore& store, const Commands& c, const Options& o) {
  const bool driver = bool(*c.driver_event);
  store.update([&](sim::Json& w) {
    if (driver) {
      w["driver_events"].push_back({{"code", o.event_code}, {"nqn", o.nqn}});
    } else {
      w["power_events"].push_back(o.power_what == "suspend" ? 4 : 7);
    }
    return true;
  });
  std::printf(driver ? "driver event raised\n" : "power event raised\n");
  return 0;
}

int run_show(sim::WorldStore& store, bool as_json) {
  auto w = store.snapshot();
  if (as_json) {
    std::cout << w->dump(2) << "\n";
  } else {
    show(*w);
  }
  return 0;
}

int run_add(sim::WorldStore& store, const sim::NvmeControllerSpec& spec) {
  std::int64_t new_id = -1;
  store.update([&](sim::Json& w) {
    new_id = sim::add_nvme_controller(w, spec);
    return true;
  });
  std::printf("added NVMe controller %lld\n", static_cast<long long>(new_id));
  return 0;
}

int run_gpu_assert(sim::WorldStore& store, const Options& o) {
  bool have_gpu = false;
  store.update([&](sim::Json& w) {
    auto it = w.find("gpus");
    have_gpu = it != w.end() && it->is_array() && !it->empty() && (*it)[0].is_object();
    if (have_gpu) (*it)[0]["inject"]["assert"] = {{"code", o.assert_code}, {"lines", o.assert_lines}};
    return have_gpu;
  });
  if (!have_gpu) return usage_error("the machine has no GPU");
  std::printf("the GPU asserts with code %u once its kernels run\n", o.assert_code);
  return 0;
}

// unplug, plug, smart and ready-delay: a change to one controller that stays in the machine.
int edit_controller(sim::WorldStore& store, const Commands& c, const Options& o) {
  sim::Json values = sim::Json::object();
  for (std::size_t i = 0; i < c.smart_opts.size(); ++i) {
    if (c.smart_opts[i]->count() > 0) values[kSmartKeys[i].second] = o.smart_values[i];
  }
  bool found = false;
  store.update([&](sim::Json& w) {
    if (*c.unplug) found = sim::unplug_nvme_controller(w, o.id);
    if (*c.plug) found = sim::plug_nvme_controller(w, o.id);
    if (*c.smart) found = sim::set_nvme_smart(w, o.id, values);
    if (*c.ready) found = sim::set_nvme_ready_delay(w, o.id, o.delay_ms);
    return found;
  });
  if (!found) {
    return usage_error(std::string(*c.plug ? "no unplugged NVMe controller with id " : "no NVMe controller with id ") +
                       std::to_string(o.id));
  }
  const char* done = *c.unplug ? "unplugged" : *c.plug ? "plugged in" : *c.smart ? "has new SMART values" : "has a new ready delay";
  std::printf("NVMe controller %lld %s\n", static_cast<long long>(o.id), done);
  return 0;
}

// remove, or fail (and fail --clear).
int remove_or_fail(sim::WorldStore& store, const Commands& c, const Options& o) {
  const bool remove = bool(*c.remove);
  bool found = false;
  store.update([&](sim::Json& w) {
    found = remove ? sim::remove_nvme_controller(w, o.id) : sim::set_nvme_failed(w, o.id, !o.clear);
    return found;
  });
  if (!found) return usage_error("no NVMe controller with id " + std::to_string(o.id));
  std::printf(remove ? "removed NVMe controller %lld\n" : (o.clear ? "NVMe controller %lld is healthy\n" : "NVMe controller %lld failed\n"),
              static_cast<long long>(o.id));
  return 0;
}

// The parsed command on its world; init and service come before the world is opened.
int run_command(const Commands& c, const Options& o) {
  const std::filesystem::path world_dir = o.dir.empty() ? sim::default_world_dir() : std::filesystem::path(o.dir);
  if (*c.init) return run_init(world_dir, o.force);
  if (*c.service) return run_service(world_dir, o);
  auto store = open_world(world_dir);
  if (*c.driver_event || *c.power) return raise_event(*store, c, o);
  if (*c.reboot) {
    sim::reboot_machine(world_dir);
    std::printf("machine rebooted: driver state cleared\n");
    return 0;
  }
  if (*c.show) return run_show(*store, o.as_json);
  if (*c.add) return run_add(*store, o.spec);
  if (*c.gpu_assert) return run_gpu_assert(*store, o);
  if (*c.unplug || *c.plug || *c.smart || *c.ready) return edit_controller(*store, c, o);
  if (*c.remove || *c.fail) return remove_or_fail(*store, c, o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Looks at and changes the simulated machine."};
  Options options;
  const Commands commands = declare_commands(app, options);
  CLI11_PARSE(app, argc, argv);
  if (*commands.add && make_add_spec(commands, options) != 0) return 1;
  try {
    return run_command(commands, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-sim: %s\n", e.what());
    return 1;
  }
}
