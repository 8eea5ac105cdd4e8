/*
 * Decides whether a simulated call is hit by an injected fault, and waits out that fault's delay.
 * A call is held first against the list filled in code, then against the world's "faults" array,
 * which is parsed again on each check that gets that far. Both sources go through the same match
 * test, and the first match in list order wins. The mutex guards only the list set in code; counts
 * in the world change through the world store's update.
 */
#include "sim/faults.h"

#include "sim/clock.h"

namespace sim {
namespace {

// A fault that names a code never hits a call that passes none. Count 0 means used up, while a
// negative count always passes.
bool matches(const Fault& f, std::string_view call, std::string_view target, std::optional<std::uint32_t> code) {
  if (f.call != call) return false;
  if (!contains_nocase(target, f.target)) return false;
  if (f.code && (!code || *f.code != *code)) return false;
  return f.count != 0;
}

}  // namespace

std::optional<Fault> fault_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Fault f;
  auto call = j.find("call");
  if (call == j.end() || !call->is_string()) return std::nullopt;
  f.call = call->get<std::string>();
  if (auto t = j.find("target"); t != j.end() && t->is_string()) f.target = t->get<std::string>();
  if (auto c = j.find("code"); c != j.end() && c->is_number_unsigned()) f.code = c->get<std::uint32_t>();
  if (auto e = j.find("error"); e != j.end()) {
    if (e->is_number_integer()) {
      f.error = e->get<std::int64_t>();
    } else if (e->is_string()) {
      const std::string s = e->get<std::string>();
      try {
        // Base 0 takes decimal, 0x hex and leading-zero octal. "0x8004100E" reads as 2147749902
        // and becomes -2147217394. Text without a leading number, or too large, throws and rejects
        // the whole fault.
        const unsigned long long v = std::stoull(s, nullptr, 0);
        // "0x8004100E" stands for the HRESULT, a negative 32-bit value
        f.error = v > 0x7FFFFFFFull && v <= 0xFFFFFFFFull ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v))
                                                           : static_cast<std::int64_t>(v);
      } catch (...) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (auto c = j.find("count"); c != j.end() && c->is_number_integer()) f.count = c->get<int>();
  if (auto d = j.find("delay_ms"); d != j.end() && d->is_number_integer()) f.delay = std::chrono::milliseconds(d->get<std::int64_t>());
  return f;
}

void Faults::add(Fault f) {
  std::lock_guard g(mu_);
  faults_.push_back(std::move(f));
}

void Faults::clear() {
  std::lock_guard g(mu_);
  faults_.clear();
}

std::optional<FaultHit> Faults::check(std::string_view call, std::string_view target, std::optional<std::uint32_t> code) {
  std::optional<FaultHit> hit;
  {
    std::lock_guard g(mu_);
    for (auto& f : faults_) {
      if (!matches(f, call, target, code)) continue;
      // A used-up fault stays in the list at 0, where it no longer matches; -1 is never lowered.
      if (f.count > 0) --f.count;
      hit = FaultHit{f.error, f.delay};
      break;
    }
  }
  if (!hit) {
    // World faults: found in a snapshot; one with a count is used up in a locked change.
    auto world = world_.snapshot();
    auto list = world->find("faults");
    if (list != world->end() && list->is_array()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        auto f = fault_from_json((*list)[i]);
        if (!f || !matches(*f, call, target, code)) continue;
        if (f->count < 0) {
          hit = FaultHit{f->error, f->delay};
          break;
        }
        // Counted: take one under the exclusive lock, re-finding it in the current world.
        std::optional<FaultHit> taken;
        // Another call may have used up the fault since the snapshot. Then nothing is taken and
        // the search goes on with later entries.
        world_.update([&](Json& w) {
          auto& fl = w["faults"];
          if (!fl.is_array()) return false;
          for (auto it = fl.begin(); it != fl.end(); ++it) {
            auto cur = fault_from_json(*it);
            if (!cur || !matches(*cur, call, target, code) || cur->count < 0) continue;
            taken = FaultHit{cur->error, cur->delay};
            if (cur->count <= 1) {
              fl.erase(it);
            } else {
              (*it)["count"] = cur->count - 1;
            }
            return true;
          }
          return false;
        });
        if (taken) {
          hit = taken;
          break;
        }
      }
    }
  }
  // Waits after the mutex is released, so a delayed call does not hold up checks by other threads.
  if (hit && hit->delay.count() > 0) clock_.sleep_for(hit->delay);
  return hit;
}

}  // namespace sim
