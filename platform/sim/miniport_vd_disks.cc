// The disks of virtual drives, which appear in the world a while after their create.

#include "sim/miniport_impl.h"

#include <filesystem>

namespace sim {

using namespace miniport_detail;

namespace {

std::string padded_text(const char* field, std::size_t width) {
  std::string t(field, strnlen(field, width));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The lowest disk number no disk or NVMe namespace of the world uses.
std::int64_t free_disk_number(const Json& w) {
  std::set<std::int64_t> used;
  if (auto it = w.find("nvme_controllers"); it != w.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.contains("disk_number") && c["disk_number"].is_number_integer()) used.insert(c["disk_number"].get<std::int64_t>());
      if (auto ns = c.find("namespaces"); ns != c.end() && ns->is_array()) {
        for (const auto& n : *ns) {
          if (n.contains("disk_number") && n["disk_number"].is_number_integer()) {
            used.insert(n["disk_number"].get<std::int64_t>());
          }
        }
      }
    }
  }
  if (auto it = w.find("disks"); it != w.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.contains("disk_number") && d["disk_number"].is_number_integer()) used.insert(d["disk_number"].get<std::int64_t>());
    }
  }
  std::int64_t n = 0;
  while (used.count(n)) ++n;
  return n;
}

}  // namespace

std::string Miniport::vd_disk_id(std::uint32_t vd_key) {
  return "vd" + std::to_string(vd_key >> 16) + "_" + std::to_string(vd_key & 0xFFFF);
}

void Miniport::Impl::schedule_vd_disk(std::uint32_t key, const mp::VdCreate& v, std::uint64_t generation,
                                      std::chrono::milliseconds delay) {
  // The delay runs from the create, not from whenever the thread first gets to run.
  const auto end = machine.clock().steady_now() + delay;
  std::lock_guard g(threads_mu);
  threads.emplace(key, std::thread([this, key, v, generation, end] {
    try {
      Clock& clock = machine.clock();
      {
        std::unique_lock l(timer_mu);
        const auto ended = [&] { return stopping || ended_generations.count(generation) > 0; };
        while (!ended() && clock.steady_now() < end) clock.wait_for(timer_cv, l, end - clock.steady_now());
        if (ended()) return;
      }
      // Under the miniport's lock, so that a destroy in between cannot leave the disk behind.
      StateLock g(*this);
      auto gen = state.vd_generation.find(key);
      if (gen == state.vd_generation.end() || gen->second != generation) return;
      const std::string id = Miniport::vd_disk_id(key);
      const std::string model = padded_text(v.model, sizeof(v.model));
      machine.world().update([&](Json& w) {
        Json& disks = w["disks"];
        if (!disks.is_array()) disks = Json::array();
        for (const auto& d : disks) {
          if (d.value("id", std::string()) == id) return false;
        }
        Json d = {{"id", id},
                  {"bus", "scsi"},
                  {"vendor", "TARVO"},
                  {"product", "Virtual Drive"},
                  {"friendly_name", "Tarvo VD " + model},
                  {"serial", padded_text(v.serial, sizeof(v.serial))},
                  {"firmware", padded_text(v.fw_rev, sizeof(v.fw_rev))},
                  {"wwid", std::string(v.nqn, strnlen(v.nqn, sizeof(v.nqn)))},
                  {"size_bytes", v.block_num * kPage},
                  {"media", id + ".img"},
                  {"disk_number", free_disk_number(w)},
                  {"virtual_drive", key}};
        disks.push_back(std::move(d));
        return true;
      });
    } catch (const std::exception& e) {
      report_sim_error(e);
    }
  }));
}

void Miniport::Impl::end_vd_disk_timers(std::uint32_t key, std::uint64_t generation) {
  {
    std::lock_guard g(timer_mu);
    ended_generations.insert(generation);
  }
  timer_cv.notify_all();
  std::vector<std::thread> ts;
  {
    std::lock_guard g(threads_mu);
    const auto [first, last] = threads.equal_range(key);
    for (auto it = first; it != last; ++it) ts.push_back(std::move(it->second));
    threads.erase(first, last);
  }
  // A timer already past its wait finds the generation gone under StateLock and leaves the disk be.
  for (auto& t : ts) t.join();
  std::lock_guard g(timer_mu);
  ended_generations.erase(generation);
}

// The driver shows its virtual drives' disks whether or not the process that created them still
// runs: a disk that had not appeared when that process ended appears after the delay, counted from
// when this process met the driver again.
void Miniport::Impl::rearm_vd_disks() {
  try {
    if (!std::filesystem::exists(state_dir / "miniport.json")) return;
    const auto world = machine.world().snapshot();
    const auto delay = std::chrono::milliseconds(jnum(jobj(*world, "miniport"), "vd_disk_delay_ms", 2000));
    std::set<std::string> present;
    if (auto it = world->find("disks"); it != world->end() && it->is_array()) {
      for (const auto& d : *it) present.insert(d.value("id", std::string()));
    }
    StateLock g(*this, Access::look);
    for (const auto& [key, v] : state.vds) {
      auto gen = state.vd_generation.find(key);
      if (gen == state.vd_generation.end() || present.count(Miniport::vd_disk_id(key))) continue;
      schedule_vd_disk(key, v, gen->second, delay);
    }
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
}

void Miniport::Impl::withdraw_vd_disk(std::uint32_t key) {
  const std::string id = Miniport::vd_disk_id(key);
  try {
    StateLock g(*this);
    machine.world().update([&](Json& w) {
      auto it = w.find("disks");
      if (it == w.end() || !it->is_array()) return false;
      const auto before = it->size();
      it->erase(std::remove_if(it->begin(), it->end(), [&](const Json& d) { return d.value("id", std::string()) == id; }),
                it->end());
      return it->size() != before;
    });
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
}

}  // namespace sim
