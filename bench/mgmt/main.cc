// Management-path figures of the installed programs on a simulated machine, each beside its floor
// and its goal, all from one run:
//   1. create pd: 8 drives on a machine of 32 NVMe controllers beside 8 drives on a machine of 8
//      (the floor; goal: at most 1.3), the two services started in turn, one create of each per
//      round, so that a slow moment of the machine falls on both; 32 drives on 128 controllers beside
//      32 on 32, alike; and 32 drives on 32 in one service (goal: under 1 s), each the median of
//      several `tarvoctl create pd` of the drives (deleted again between);
//   2. wall time of `tarvoctl list pd` (32 drives) beside a bare C++ client process
//      (bench_mgmt_bare_list) started the same way, opening the same two connections and making
//      the same Ping and PhysicalDriveList calls (goal: at most 1.2);
//   3. wall time of `tarvoctl list vd` (32 virtual drives in 4 groups of 8 drives) a few seconds
//      after the command before it, when the kernels have stopped and the call wakes them, beside
//      `tarvoctl list pd` (32 drives) made the same way, in turn (goal: at most 1.5);
//   4. service start (process spawned) to its "Server listening" log line, with 32 drives, 4 drive
//      groups and 32 virtual drives configured, beside the same program starting on the same machine
//      with nothing configured, started in turn (goal: at most 0.5 s beyond it).
// `tarvo_server debug` runs from a product tree laid out by the install step on a temporary root.
// The service listens on 127.0.0.1:50056, so the program enters a network namespace of its own:
// run it as root, or as `unshare -rn bench_mgmt`.
// Usage: bench_mgmt [list runs, default 20] [start runs, default 3] [create runs, default 5].
// Prints figures only.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_service.h"

namespace {

using live::Clock;
using live::ms_since;
constexpr std::size_t kDrives = 32;
constexpr std::size_t kHugeMachine = 128;
constexpr int kGroups = 4;
constexpr int kVdsPerGroup = 8;
// Longer than the worker's quiet pass that lets the kernels stop after a call kept them alive.
constexpr auto kQuiet = std::chrono::milliseconds(2500);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void figure(const char* what, double ms, const char* floor_what, double floor_ms, const char* goal) {
  std::printf("%s: %.1f ms; floor (%s): %.1f ms; ratio %.2f (goal: %s)\n", what, ms, floor_what, floor_ms,
              floor_ms > 0 ? ms / floor_ms : 0.0, goal);
}

bool run_ok(const live::ProductRoot& root, const std::vector<std::string>& args) {
  const auto r = root.run("tarvoctl", args);
  if (r.status != 0) std::fprintf(stderr, "tarvoctl failed (%d): %s\n", r.status, r.output.c_str());
  return r.status == 0;
}

// A product root whose machine has `controllers` NVMe controllers; null (reported) when the install failed.
std::unique_ptr<live::ProductRoot> make_root(std::size_t controllers, std::vector<std::string>& nqns) {
  auto root = std::make_unique<live::ProductRoot>();
  if (!root->installed()) {
    std::fprintf(stderr, "the install step failed: %s\n",
                 live::ProductRoot::read(root->product().parent_path().parent_path() / "install.log").c_str());
    return nullptr;
  }
  const sim::Json world = live::world_with(controllers);
  root->write_world(world);
  nqns = live::controller_nqns(world);
  nqns.resize(controllers);
  return root;
}

// `tarvoctl create pd -q` of the first `n` controllers; its wall time, or a negative value.
double create_ms(const live::ProductRoot& root, const std::vector<std::string>& nqns, std::size_t n) {
  std::vector<std::string> args = {"create", "pd", "-q"};
  args.insert(args.end(), nqns.begin(), nqns.begin() + static_cast<std::ptrdiff_t>(n));
  const auto t0 = Clock::now();
  return run_ok(root, args) ? ms_since(t0) : -1;
}

// The median wall time of `runs` creates of the first `n` controllers, each but the last deleted
// again (so the drives stay created); negative when a command failed. `spread` gets the range.
double median_create_ms(const live::ProductRoot& root, const std::vector<std::string>& nqns, std::size_t n, int runs,
                        std::string& spread) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double ms = create_ms(root, nqns, n);
    if (ms < 0) return -1;
    times.push_back(ms);
    if (i + 1 < runs && !run_ok(root, {"delete", "pd", "0-" + std::to_string(n - 1)})) return -1;
  }
  const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f-%.1f ms over %d runs", *lo, *hi, runs);
  spread = buf;
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int list_runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int start_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int create_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (!live::enter_own_network()) {
    std::fprintf(stderr,
                 "bench_mgmt needs a network namespace of its own for 127.0.0.1:50056: run it as root or as "
                 "`unshare -rn %s`\n",
                 argv[0]);
    return 2;
  }

  // 1. create pd at two machine sizes, the two services in turn.
  std::vector<std::string> small_nqns, nqns;
  auto small = make_root(8, small_nqns);
  auto root_ptr = make_root(kDrives, nqns);
  if (!small || !root_ptr) return 1;
  const live::ProductRoot& root = *root_ptr;
  std::printf("machines: 8 and %zu NVMe controllers; product root %s\n", nqns.size(), root.product().c_str());
  // One create of `n` drives on `r` in a service of its own, deleted again; negative when something failed.
  auto one_create = [](const live::ProductRoot& r, const std::vector<std::string>& ids, std::size_t n) -> double {
    live::Service service(r);
    if (!service.wait_ready(live::kStartLimit)) {
      std::fprintf(stderr, "the service did not become ready:\n%s\n", r.log().c_str());
      return -1;
    }
    const double ms = create_ms(r, ids, n);
    if (ms < 0 || !run_ok(r, {"delete", "pd", "0-" + std::to_string(n - 1)})) return -1;
    service.signal(SIGINT);
    if (service.wait_exit(std::chrono::seconds(120)) != 0) {
      std::fprintf(stderr, "the service did not stop cleanly\n");
      return -1;
    }
    return ms;
  };
  // Creates of `n` drives on the machines `floor` and `large`, one of each per round in turn; false
  // when something failed.
  auto creates_in_turn = [&](const live::ProductRoot& floor, const std::vector<std::string>& floor_ids,
                             const live::ProductRoot& large, const std::vector<std::string>& large_ids, std::size_t n,
                             std::vector<double>& on_floor, std::vector<double>& on_large) {
    for (int i = 0; i < create_runs; ++i) {
      const bool floor_first = i % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        const bool is_floor = (k == 0) == floor_first;
        const double ms = is_floor ? one_create(floor, floor_ids, n) : one_create(large, large_ids, n);
        if (ms < 0) return false;
        (is_floor ? on_floor : on_large).push_back(ms);
      }
    }
    return true;
  };
  auto spread_of = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f-%.1f ms over %zu runs", *lo, *hi, v.size());
    return std::string(buf);
  };
  std::vector<double> on_8, on_32;
  if (!creates_in_turn(*small, small_nqns, root, nqns, 8, on_8, on_32)) return 1;
  figure("tarvoctl create pd, 8 drives on 32 controllers (median)", median(on_32),
         "8 drives on 8 controllers, in turn with it, median", median(on_8), "at most 1.30");
  std::printf("  spread: %s on 32 controllers, %s on 8\n", spread_of(on_32).c_str(), spread_of(on_8).c_str());
  {
    std::vector<std::string> huge_nqns;
    auto huge = make_root(kHugeMachine, huge_nqns);
    if (!huge) return 1;
    std::vector<double> all_on_32, on_128;
    if (!creates_in_turn(root, nqns, *huge, huge_nqns, kDrives, all_on_32, on_128)) return 1;
    figure("tarvoctl create pd, 32 drives on 128 controllers (median)", median(on_128),
           "32 drives on 32 controllers, in turn with it, median", median(all_on_32),
           "none of its own: how a create grows with the machine");
    std::printf("  spread: %s on 128 controllers, %s on 32\n", spread_of(on_128).c_str(), spread_of(all_on_32).c_str());
  }

  {
    live::Service service(root);
    if (!service.wait_ready(live::kStartLimit)) {
      std::fprintf(stderr, "the service did not become ready:\n%s\n", root.log().c_str());
      return 1;
    }
    std::string spread_32_on_32;
    const double create_32_on_32 = median_create_ms(root, nqns, kDrives, create_runs, spread_32_on_32);
    if (create_32_on_32 < 0) return 1;
    std::printf("tarvoctl create pd, 32 drives on 32 controllers (median): %.1f ms, %s (goal: under 1000 ms)\n",
                create_32_on_32, spread_32_on_32.c_str());

    // 2. list pd through tarvoctl and through the bare client process, started alike.
    std::vector<double> cli, bare;
    for (int i = 0; i < list_runs; ++i) {
      auto t0 = Clock::now();
      if (!run_ok(root, {"list", "pd"})) return 1;
      cli.push_back(ms_since(t0));
      t0 = Clock::now();
      const auto r = root.run_path(BARE_LIST_BIN, {}, std::nullopt);
      if (r.status != 0) {
        std::fprintf(stderr, "the bare client failed (%d): %s\n", r.status, r.output.c_str());
        return 1;
      }
      bare.push_back(ms_since(t0));
    }
    figure("tarvoctl list pd, 32 drives (median)", median(cli),
           "bare C++ process, same two connections, Ping + PhysicalDriveList, median", median(bare), "at most 1.20");

    // The configuration the start figure reads: 4 RAID 5 groups of 8 drives, 8 virtual drives each.
    for (int g = 0; g < kGroups; ++g) {
      const std::string members = std::to_string(g * 8) + "-" + std::to_string(g * 8 + 7);
      if (!run_ok(root, {"create", "dg", "RAID5", members, "-f", "-q"})) return 1;
    }
    auto stub = live::stub();
    tvapi::DriveGroupListRequest gq;
    gq.set_all(true);
    tvapi::DriveGroupListReply groups;
    if (!stub->DriveGroupList(e2e::context().get(), gq, &groups).ok() || groups.drive_groups_size() != kGroups) {
      std::fprintf(stderr, "the drive groups were not all created\n");
      return 1;
    }
    for (const auto& g : groups.drive_groups())
      for (int v = 0; v < kVdsPerGroup; ++v)
        if (!run_ok(root, {"create", "vd", std::to_string(g.dg_id()), "10G", "-f"})) return 1;

    // 3. list vd and list pd, each a few seconds after the command before it (by then the worker
    // has let the kernels stop, so every list vd wakes them), in turn.
    std::vector<double> vd_list, pd_list;
    for (int i = 0; i < list_runs; ++i) {
      const bool vd_first = i % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        const bool vd = (k == 0) == vd_first;
        std::this_thread::sleep_for(kQuiet);
        const auto t0 = Clock::now();
        if (!run_ok(root, {"list", vd ? "vd" : "pd"})) return 1;
        (vd ? vd_list : pd_list).push_back(ms_since(t0));
      }
    }
    figure("tarvoctl list vd, 32 virtual drives in 4 groups, 2.5 s after the last command (median)", median(vd_list),
           "tarvoctl list pd, 32 drives, alike, in turn with it, median", median(pd_list), "at most 1.50");
    service.signal(SIGINT);
    if (service.wait_exit(std::chrono::seconds(120)) != 0) {
      std::fprintf(stderr, "the service did not stop cleanly\n");
      return 1;
    }
  }
  // 4. start to "Server listening", configured and with nothing configured, in turn. The empty
  // product root has the same machine (its own copy of the world) and no configuration.
  std::vector<std::string> empty_nqns;
  auto empty = make_root(kDrives, empty_nqns);
  if (!empty) return 1;
  // Spawn to "Server listening" of `r`; negative when it failed. `model` gets what it reports.
  auto one_start = [](const live::ProductRoot& r, int& dgs, int& vds) -> double {
    const auto t0 = Clock::now();
    live::Service service(r);
    if (!service.wait_for_log("Server listening on", std::chrono::seconds(300))) {
      std::fprintf(stderr, "no \"Server listening\":\n%s\n", live::log_tail(r).c_str());
      return -1;
    }
    const double ms = ms_since(t0);
    if (service.wait_ready(live::kStartLimit)) {
      auto stub = live::stub();
      if (auto model = live::fetch_model(*stub)) {
        vds = model->vds.virtual_drives_size();
        dgs = model->dgs.drive_groups_size();
      }
    }
    service.signal(SIGINT);
    if (service.wait_exit(std::chrono::seconds(120)) != 0) {
      std::fprintf(stderr, "the service did not stop cleanly\n");
      return -1;
    }
    return ms;
  };
  std::vector<double> starts, empty_starts;
  int vds = 0, dgs = 0, empty_vds = 0, empty_dgs = 0;
  for (int i = 0; i < start_runs; ++i) {
    const bool configured_first = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool configured = (k == 0) == configured_first;
      const double ms = configured ? one_start(root, dgs, vds) : one_start(*empty, empty_dgs, empty_vds);
      if (ms < 0) return 1;
      (configured ? starts : empty_starts).push_back(ms);
    }
  }
  char what[160];
  std::snprintf(what, sizeof what, "start to \"Server listening\", %zu drives, %d groups, %d virtual drives (median of %d)",
                kDrives, dgs, vds, start_runs);
  char floor_what[160];
  std::snprintf(floor_what, sizeof floor_what, "the same start with nothing configured (%d groups), in turn with it, median",
                empty_dgs);
  figure(what, median(starts), floor_what, median(empty_starts), "at most 500 ms beyond the floor");
  std::printf("  beyond the floor: %.1f ms\n", median(starts) - median(empty_starts));
  return 0;
}
