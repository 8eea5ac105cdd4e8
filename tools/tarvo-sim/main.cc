// tarvo-sim: looks at and changes the simulated machine ($TARVO_SIM_DIR or --dir).
//
//   tarvo-sim init [--force]            write the default machine (into an empty directory, or
//                                       over whatever is there with --force)
//   tarvo-sim show [--json]             the machine's drives, or the whole world.json
//   tarvo-sim add [--id N] [--size-gib G] [--model M] [--serial S] [--driver stornvme|tarvo]
//   tarvo-sim remove <id>
//   tarvo-sim fail <id> [--clear]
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
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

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
  std::printf("%-4s %-12s %-9s %-7s %-12s %-24s %s\n", "id", "pci", "driver", "failed", "size", "model", "serial");
  for (const auto& c : w.value("nvme_controllers", sim::Json::array())) {
    const auto pci = c.value("pci", sim::Json::object());
    char bdf[32];
    std::snprintf(bdf, sizeof bdf, "%04x:%02x:%02x.%x", pci.value("segment", 0u), pci.value("bus", 0u),
                  pci.value("device", 0u), pci.value("function", 0u));
    std::uint64_t size = 0;
    for (const auto& ns : c.value("namespaces", sim::Json::array())) size += ns.value("size_bytes", std::uint64_t{0});
    std::printf("%-4lld %-12s %-9s %-7s %-12s %-24s %s\n", static_cast<long long>(c.value("id", std::int64_t{-1})), bdf,
                c.value("driver", std::string("?")).c_str(), c.value("failed", false) ? "yes" : "no", gib(size).c_str(),
                c.value("model", std::string()).c_str(), c.value("serial", std::string()).c_str());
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Looks at and changes the simulated machine."};
  app.require_subcommand(1);
  std::string dir;
  app.add_option("--dir", dir, "world directory (default: $TARVO_SIM_DIR)");

  bool force = false;
  auto* init = app.add_subcommand("init", "write the default machine");
  init->add_flag("--force", force, "replace whatever world is there");

  bool as_json = false;
  auto* show_cmd = app.add_subcommand("show", "show the machine");
  show_cmd->add_flag("--json", as_json, "print world.json");

  sim::NvmeControllerSpec spec;
  std::int64_t add_id = -1;
  double size_gib = 384;
  std::string model, serial;
  auto* add = app.add_subcommand("add", "add an NVMe controller");
  auto* id_opt = add->add_option("--id", add_id, "controller id (default: lowest free)");
  add->add_option("--size-gib", size_gib, "namespace size in GiB (default 384)");
  add->add_option("--model", model, "model text");
  add->add_option("--serial", serial, "serial number");
  add->add_option("--driver", spec.driver, "driver bound at start")->check(CLI::IsMember({"stornvme", "tarvo"}));

  std::int64_t id = -1;
  auto* remove = app.add_subcommand("remove", "remove an NVMe controller");
  remove->add_option("id", id, "controller id")->required();

  bool clear = false;
  auto* fail = app.add_subcommand("fail", "fail an NVMe drive");
  fail->add_option("id", id, "controller id")->required();
  fail->add_flag("--clear", clear, "make it healthy again");

  std::uint32_t assert_code = 1;
  std::vector<std::string> assert_lines;
  auto* gpu_assert = app.add_subcommand("gpu-assert", "make the GPU kernels assert");
  gpu_assert->add_option("--code", assert_code, "assertion code (default 1)")->check(CLI::Range(1u, 0xFFFFFFFFu));
  gpu_assert->add_option("--line", assert_lines, "a line the GPU prints before it asserts (repeatable)");

  auto* unplug = app.add_subcommand("unplug", "hot-remove an NVMe controller");
  unplug->add_option("id", id, "controller id")->required();
  auto* plug = app.add_subcommand("plug", "bring an unplugged NVMe controller back");
  plug->add_option("id", id, "controller id")->required();

  // SMART values: each option given is written, the others stay.
  const std::pair<const char*, const char*> smart_keys[] = {
      {"--temperature-kelvin", "temperature_kelvin"}, {"--critical-warning", "critical_warning"},
      {"--available-spare", "available_spare"},       {"--spare-threshold", "available_spare_threshold"},
      {"--percentage-used", "percentage_used"},       {"--media-errors", "media_errors"}};
  std::uint64_t smart_values[std::size(smart_keys)] = {};
  std::vector<CLI::Option*> smart_opts;
  auto* smart = app.add_subcommand("smart", "set SMART values of an NVMe controller");
  smart->add_option("id", id, "controller id")->required();
  for (std::size_t i = 0; i < std::size(smart_keys); ++i) {
    smart_opts.push_back(smart->add_option(smart_keys[i].first, smart_values[i])->check(CLI::Range(0, 65535)));
  }

  std::uint64_t delay_ms = 0;
  auto* ready = app.add_subcommand("ready-delay", "set how long a controller answers \"not ready\"");
  ready->add_option("id", id, "controller id")->required();
  ready->add_option("ms", delay_ms, "milliseconds")->required()->check(CLI::Range(0, 3600000));

  auto* reboot = app.add_subcommand("reboot", "power-cycle the machine (clears the driver's state)");

  CLI11_PARSE(app, argc, argv);

  if (*add) {
    if (id_opt->count() > 0) {
      if (add_id < 0) return usage_error("--id must be 0 or more, not " + std::to_string(add_id));
      spec.id = add_id;
    }
    // Whole 4 KiB pages; at least one, and no more than a 64-bit byte count holds.
    const double bytes = size_gib * static_cast<double>(sim::kGiB);
    if (!std::isfinite(bytes) || bytes < 4096.0 || bytes >= 9.2e18) {
      char text[64];
      std::snprintf(text, sizeof text, "%g", size_gib);
      return usage_error(std::string("--size-gib ") + text + " is not a size from 4 KiB up to 8 EiB");
    }
    spec.size_bytes = static_cast<std::uint64_t>(bytes) / 4096 * 4096;
    if (!model.empty()) spec.model = model;
    if (!serial.empty()) spec.serial = serial;
  }

  try {
    const std::filesystem::path world_dir = dir.empty() ? sim::default_world_dir() : std::filesystem::path(dir);
    if (*init) {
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
    auto store = open_world(world_dir);
    if (*reboot) {
      sim::reboot_machine(world_dir);
      std::printf("machine rebooted: driver state cleared\n");
      return 0;
    }
    if (*show_cmd) {
      auto w = store->snapshot();
      if (as_json) {
        std::cout << w->dump(2) << "\n";
      } else {
        show(*w);
      }
      return 0;
    }
    if (*add) {
      std::int64_t new_id = -1;
      store->update([&](sim::Json& w) {
        new_id = sim::add_nvme_controller(w, spec);
        return true;
      });
      std::printf("added NVMe controller %lld\n", static_cast<long long>(new_id));
      return 0;
    }
    if (*gpu_assert) {
      bool have_gpu = false;
      store->update([&](sim::Json& w) {
        auto it = w.find("gpus");
        have_gpu = it != w.end() && it->is_array() && !it->empty() && (*it)[0].is_object();
        if (have_gpu) (*it)[0]["inject"]["assert"] = {{"code", assert_code}, {"lines", assert_lines}};
        return have_gpu;
      });
      if (!have_gpu) return usage_error("the machine has no GPU");
      std::printf("the GPU asserts with code %u once its kernels run\n", assert_code);
      return 0;
    }
    if (*unplug || *plug || *smart || *ready) {
      sim::Json values = sim::Json::object();
      for (std::size_t i = 0; i < smart_opts.size(); ++i) {
        if (smart_opts[i]->count() > 0) values[smart_keys[i].second] = smart_values[i];
      }
      bool found = false;
      store->update([&](sim::Json& w) {
        if (*unplug) found = sim::unplug_nvme_controller(w, id);
        if (*plug) found = sim::plug_nvme_controller(w, id);
        if (*smart) found = sim::set_nvme_smart(w, id, values);
        if (*ready) found = sim::set_nvme_ready_delay(w, id, delay_ms);
        return found;
      });
      if (!found) {
        return usage_error(std::string(*plug ? "no unplugged NVMe controller with id " : "no NVMe controller with id ") +
                           std::to_string(id));
      }
      const char* done = *unplug ? "unplugged" : *plug ? "plugged in" : *smart ? "has new SMART values" : "has a new ready delay";
      std::printf("NVMe controller %lld %s\n", static_cast<long long>(id), done);
      return 0;
    }
    if (*remove || *fail) {
      bool found = false;
      store->update([&](sim::Json& w) {
        found = *remove ? sim::remove_nvme_controller(w, id) : sim::set_nvme_failed(w, id, !clear);
        return found;
      });
      if (!found) return usage_error("no NVMe controller with id " + std::to_string(id));
      std::printf(*remove ? "removed NVMe controller %lld\n" : (clear ? "NVMe controller %lld is healthy\n" : "NVMe controller %lld failed\n"),
                  static_cast<long long>(id));
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
