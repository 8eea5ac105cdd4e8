// Management-path figures of the installed programs on a simulated machine with 32 NVMe
// controllers, each beside its floor:
//   1. wall time of `tarvoctl list pd` (32 drives) beside a bare C++ gRPC client making the same
//      Ping and PhysicalDriveList calls on a fresh channel to the same server;
//   2. one `tarvoctl create pd` of the 32 drives beside the same PhysicalDriveCreate call made by a
//      bare gRPC client (the drives deleted in between);
//   3. service start (process spawned) to its "Server listening" log line, with 32 drives, 4 drive
//      groups and 32 virtual drives configured, beside the one-second pause of the start-up.
// `tarvo_server debug` runs from a product tree laid out by the install step on a temporary root.
// The service listens on 127.0.0.1:50056, so the program enters a network namespace of its own:
// run it as root, or as `unshare -rn bench_mgmt`.
// Usage: bench_mgmt [list runs, default 20] [start runs, default 3]. Prints figures only.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "live_service.h"
#include "tvshared/ping_handshake.h"

namespace {

using live::Clock;
using live::ms_since;
constexpr std::size_t kDrives = 32;
constexpr int kGroups = 4;
constexpr int kVdsPerGroup = 8;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void figure(const char* what, double ms, const char* floor_what, double floor_ms) {
  std::printf("%s: %.1f ms; floor (%s): %.1f ms; ratio %.2f\n", what, ms, floor_what, floor_ms,
              floor_ms > 0 ? ms / floor_ms : 0.0);
}

bool run_ok(const live::ProductRoot& root, const std::vector<std::string>& args) {
  const auto r = root.run("tarvoctl", args);
  if (r.status != 0) std::fprintf(stderr, "tarvoctl failed (%d): %s\n", r.status, r.output.c_str());
  return r.status == 0;
}

int created_count(const tvapi::PhysicalDriveCreateReply& reply) {
  int n = 0;
  for (const auto& pd : reply.pds()) n += pd.code() == 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int list_runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int start_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!live::enter_own_network()) {
    std::fprintf(stderr,
                 "bench_mgmt needs a network namespace of its own for 127.0.0.1:50056: run it as root or as "
                 "`unshare -rn %s`\n",
                 argv[0]);
    return 2;
  }
  live::ProductRoot root;
  if (!root.installed()) {
    std::fprintf(stderr, "the install step failed: %s\n",
                 live::ProductRoot::read(root.product().parent_path().parent_path() / "install.log").c_str());
    return 1;
  }
  const sim::Json world = live::world_with(kDrives);
  root.write_world(world);
  std::vector<std::string> nqns = live::controller_nqns(world);
  nqns.resize(kDrives);
  std::printf("machine: %zu NVMe controllers; product root %s\n", nqns.size(), root.product().c_str());

  {
    live::Service service(root);
    if (!service.wait_ready(live::kStartLimit)) {
      std::fprintf(stderr, "the service did not become ready:\n%s\n", root.log().c_str());
      return 1;
    }
    auto stub = live::stub();

    // 2. create pd of 32 drives: first the bare call (the floor), then the drives deleted and
    //    created again through tarvoctl.
    tvapi::PhysicalDriveCreateRequest create;
    for (const auto& n : nqns) create.add_nvme_devs(n);
    tvapi::PhysicalDriveCreateReply created;
    auto t0 = Clock::now();
    grpc::Status s = stub->PhysicalDriveCreate(e2e::context(std::chrono::seconds(600)).get(), create, &created);
    const double create_floor = ms_since(t0);
    if (!s.ok() || created_count(created) != int(kDrives)) {
      std::fprintf(stderr, "bare create: status %d, %d of %zu created\n", s.error_code(), created_count(created), kDrives);
      return 1;
    }
    tvapi::PhysicalDriveDeleteRequest del;
    for (const auto& pd : created.pds()) del.add_pd_ids(uint32_t(pd.pd_id()));
    tvapi::PhysicalDriveDeleteReply deleted;
    s = stub->PhysicalDriveDelete(e2e::context(std::chrono::seconds(600)).get(), del, &deleted);
    if (!s.ok() || deleted.failed_pds_size() != 0) {
      std::fprintf(stderr, "delete before the tarvoctl create failed: %d %s\n", s.error_code(), s.error_message().c_str());
      return 1;
    }
    std::vector<std::string> args = {"create", "pd", "-q"};
    args.insert(args.end(), nqns.begin(), nqns.end());
    t0 = Clock::now();
    if (!run_ok(root, args)) return 1;
    const double create_ms = ms_since(t0);

    // 1. list pd through tarvoctl and through a bare client.
    std::vector<double> cli, bare;
    for (int i = 0; i < list_runs; ++i) {
      t0 = Clock::now();
      if (!run_ok(root, {"list", "pd"})) return 1;
      cli.push_back(ms_since(t0));
    }
    for (int i = 0; i < list_runs; ++i) {
      t0 = Clock::now();
      auto fresh = live::stub();
      tvapi::PingRequest ping;
      ping.set_seed(0x1234u + uint32_t(i));
      tvapi::PingReply pong;
      tvapi::PhysicalDriveListRequest lq;
      lq.set_all(true);
      tvapi::PhysicalDriveListReply list;
      if (!fresh->Ping(e2e::context().get(), ping, &pong).ok() || pong.seed() != (ping.seed() ^ tvshared::kPingHandshake) ||
          !fresh->PhysicalDriveList(e2e::context().get(), lq, &list).ok() ||
          list.physical_drives_size() < int(kDrives)) {
        std::fprintf(stderr, "bare list failed\n");
        return 1;
      }
      bare.push_back(ms_since(t0));
    }
    figure("tarvoctl list pd, 32 drives (median)", median(cli), "bare gRPC client, Ping + PhysicalDriveList, median",
           median(bare));
    figure("tarvoctl create pd, 32 drives", create_ms, "bare gRPC PhysicalDriveCreate of the same drives",
           create_floor);

    // The configuration the start figure reads: 4 RAID 5 groups of 8 drives, 8 virtual drives each.
    for (int g = 0; g < kGroups; ++g) {
      const std::string members = std::to_string(g * 8) + "-" + std::to_string(g * 8 + 7);
      if (!run_ok(root, {"create", "dg", "RAID5", members, "-f", "-q"})) return 1;
    }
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
    service.signal(SIGINT);
    if (service.wait_exit(std::chrono::seconds(120)) != 0) {
      std::fprintf(stderr, "the service did not stop cleanly\n");
      return 1;
    }
  }

  // 3. start to "Server listening", configured.
  std::vector<double> starts;
  int vds = 0, dgs = 0;
  for (int i = 0; i < start_runs; ++i) {
    const auto t0 = Clock::now();
    live::Service service(root);
    if (!service.wait_for_log("Server listening on", std::chrono::seconds(300))) {
      std::fprintf(stderr, "start %d: no \"Server listening\":\n%s\n", i + 1, live::log_tail(root).c_str());
      return 1;
    }
    starts.push_back(ms_since(t0));
    if (service.wait_ready(live::kStartLimit)) {
      auto stub = live::stub();
      if (auto model = live::fetch_model(*stub)) {
        vds = model->vds.virtual_drives_size();
        dgs = model->dgs.drive_groups_size();
      }
    }
    service.signal(SIGINT);
    if (service.wait_exit(std::chrono::seconds(120)) != 0) {
      std::fprintf(stderr, "start %d: the service did not stop cleanly\n", i + 1);
      return 1;
    }
  }
  char what[160];
  std::snprintf(what, sizeof what, "start to \"Server listening\", %zu drives, %d groups, %d virtual drives (median of %d)",
                kDrives, dgs, vds, start_runs);
  figure(what, median(starts), "the start-up's one-second pause", 1000.0);
  return 0;
}
