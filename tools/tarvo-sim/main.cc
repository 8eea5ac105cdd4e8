// tarvo-sim: looks at and changes the simulated machine ($TARVO_SIM_DIR or --dir).
//
//   tarvo-sim init [--force]            write the default machine (into an empty directory, or
//                                       over whatever is there with --force)
//   tarvo-sim show [--json]             the machine's drives, or the whole world.json
//   tarvo-sim add [--id N] [--size-gib G] [--model M] [--serial S] [--driver stornvme|tarvo]
//   tarvo-sim remove <id>
//   tarvo-sim fail <id> [--clear]
//
// Every change is one locked, atomic read-modify-write of world.json.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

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
  add->add_option("--id", add_id, "controller id (default: lowest free)");
  add->add_option("--size-gib", size_gib, "namespace size in GiB")->check(CLI::PositiveNumber);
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

  CLI11_PARSE(app, argc, argv);

  try {
    const std::filesystem::path world_dir = dir.empty() ? sim::default_world_dir() : std::filesystem::path(dir);
    if (*init) {
      if (force) {
        sim::WorldStore::reset(world_dir, sim::default_world());
        std::printf("default machine written to %s\n", (world_dir / "world.json").c_str());
      } else {
        const bool existed = std::filesystem::exists(world_dir / "world.json");
        sim::WorldStore store(world_dir);
        std::printf(existed ? "world already present: %s\n" : "default machine written to %s\n",
                    store.world_path().c_str());
      }
      return 0;
    }
    sim::WorldStore store(world_dir);
    if (*show_cmd) {
      auto w = store.snapshot();
      if (as_json) {
        std::cout << w->dump(2) << "\n";
      } else {
        show(*w);
      }
      return 0;
    }
    if (*add) {
      if (add_id >= 0) spec.id = add_id;
      spec.size_bytes = static_cast<std::uint64_t>(size_gib * static_cast<double>(sim::kGiB)) / 4096 * 4096;
      if (!model.empty()) spec.model = model;
      if (!serial.empty()) spec.serial = serial;
      std::int64_t new_id = -1;
      store.update([&](sim::Json& w) {
        new_id = sim::add_nvme_controller(w, spec);
        return true;
      });
      std::printf("added NVMe controller %lld\n", static_cast<long long>(new_id));
      return 0;
    }
    if (*remove || *fail) {
      bool found = false;
      store.update([&](sim::Json& w) {
        found = *remove ? sim::remove_nvme_controller(w, id) : sim::set_nvme_failed(w, id, !clear);
        return found;
      });
      if (!found) {
        std::fprintf(stderr, "tarvo-sim: no NVMe controller with id %lld\n", static_cast<long long>(id));
        return 1;
      }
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
