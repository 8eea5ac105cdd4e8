// Crash rounds of the installed service: a client keeps changing the configuration (virtual
// drives created and deleted on a RAID 1 group, a free drive's spare role switched), each change
// saved by the service to its file and to the drives, and `tarvo_server` is killed with SIGKILL at
// a random moment. After each kill:
//   - the configuration file parses and is no older than the last change the client saw answered
//     (the old epoch) — a newer one is the change in flight;
//   - every configured drive's copy is whole or refused by its checksums, whole copies are no
//     newer than the file, and at least one whole copy is left;
//   - the next start succeeds, and what it reports is the state after the last answered change or
//     after the one in flight, nothing else.
// Usage: service_crash [rounds, default 3] [longest wait before the kill in ms, default 400]
// Exit 0 sound, 1 a fault found (printed), 77 no network namespace of its own (skipped).

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "live_service.h"

namespace {

using live::Clock;

// What the client's changes decide: the virtual drives of group 0 (by UUID) and whether the
// spare drive is a global spare.
struct State {
  std::set<uint64_t> vds;
  bool spare = false;
  bool operator==(const State&) const = default;
  std::string text() const {
    std::string t = "spare " + std::string(spare ? "global" : "none") + ", vds {";
    for (auto u : vds) t += " " + std::to_string(u);
    return t + " }";
  }
};

std::optional<State> reported(tvapi::TarvoAPIPublic::Stub& stub, int spare_pd) {
  auto model = live::fetch_model(stub);
  if (!model) return std::nullopt;
  State s;
  for (const auto& vd : model->vds.virtual_drives())
    if (vd.dg_id() == 0) s.vds.insert(vd.uuid());
  for (const auto& pd : model->pds.physical_drives())
    if (pd.pd_id() == spare_pd) s.spare = !pd.hotspare().empty() && pd.hotspare() != "none" && pd.hotspare() != "None";
  return s;
}

uint64_t file_epoch(const live::ProductRoot& root) {
  auto c = live::read_config(root);
  return c ? c->config_epoch() : 0;
}

// The client of one round: changes until the service goes.
class Changer {
 public:
  Changer(const live::ProductRoot& root, State start, int spare_pd, uint32_t seed)
      : root_(root), acked_(std::move(start)), spare_pd_(spare_pd), rng_(seed) {}

  void run(std::atomic<bool>& stop) {
    auto stub = live::stub();
    while (!stop) {
      State next = acked_;
      grpc::Status s;
      const int op = std::uniform_int_distribution<int>(0, 2)(rng_);
      {
        std::lock_guard l(mu_);
        inflight_.reset();
        changing_ = false;
      }
      if (op == 0 && acked_.vds.size() < 3) {
        tvapi::VirtualDriveCreateRequest q;
        q.set_dg_id(0);
        q.set_size(1ull << 30);
        tvapi::VirtualDriveCreateReply r;
        publish_inflight(std::nullopt, true);
        s = stub->VirtualDriveCreate(e2e::context(std::chrono::seconds(30)).get(), q, &r);
        if (s.ok()) next.vds.insert(r.vd_uuid());
      } else if (op == 1 && !acked_.vds.empty()) {
        // The UUID of a virtual drive to delete needs its ID: the list tells.
        tvapi::VirtualDriveListRequest lq;
        lq.set_all(true);
        tvapi::VirtualDriveListReply lr;
        s = stub->VirtualDriveList(e2e::context(std::chrono::seconds(30)).get(), lq, &lr);
        if (!s.ok() || lr.virtual_drives().empty()) continue;
        const auto& vd = lr.virtual_drives(0);
        next.vds.erase(vd.uuid());
        publish_inflight(next, false);
        tvapi::VirtualDriveDeleteRequest q;
        q.set_dg_id(uint32_t(vd.dg_id()));
        q.add_vd_ids(uint32_t(vd.vd_id()));
        q.set_force(true);
        tvapi::VirtualDriveDeleteReply r;
        s = stub->VirtualDriveDelete(e2e::context(std::chrono::seconds(30)).get(), q, &r);
        if (s.ok() && r.failed_vds_size() != 0) continue;
      } else {
        next.spare = !acked_.spare;
        publish_inflight(next, false);
        tvapi::PhysicalDriveEditRequest q;
        q.set_pd_id(spare_pd_);
        q.set_attr("hotspare");
        q.set_val(next.spare ? "global" : "none");
        tvapi::PhysicalDriveEditReply r;
        s = stub->PhysicalDriveEdit(e2e::context(std::chrono::seconds(30)).get(), q, &r);
      }
      if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        std::lock_guard l(mu_);
        hung_ = true;
        return;
      }
      if (!s.ok()) {
        if (s.error_code() == grpc::StatusCode::UNAVAILABLE) return;  // killed
        continue;
      }
      {
        std::lock_guard l(mu_);
        changing_ = false;
      }
      const uint64_t epoch = file_epoch(root_);
      std::lock_guard l(mu_);
      acked_ = next;
      acked_epoch_ = std::max(acked_epoch_, epoch);
      inflight_.reset();
      inflight_create_ = false;
      ++changes_;
    }
  }

  // Whether a change has been sent and not answered yet, and how many were sent so far.
  bool changing() {
    std::lock_guard l(mu_);
    return changing_;
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }
  // Read after the kill, when the client has ended.
  State acked() const { return acked_; }
  uint64_t acked_epoch() const { return acked_epoch_; }
  bool hung() const { return hung_; }
  int changes() const { return changes_; }
  // Whether `s` is the state the change in flight (if any) would have made.
  bool is_inflight(const State& s) const {
    if (inflight_) return s == *inflight_;
    if (inflight_create_) {
      // A create in flight: the answered drives and one more, any UUID.
      if (s.spare != acked_.spare || s.vds.size() != acked_.vds.size() + 1) return false;
      for (auto u : acked_.vds)
        if (!s.vds.count(u)) return false;
      return true;
    }
    return false;
  }

 private:
  void publish_inflight(std::optional<State> s, bool create) {
    std::lock_guard l(mu_);
    inflight_ = std::move(s);
    inflight_create_ = create;
    ++started_;
    changing_ = true;
  }

  const live::ProductRoot& root_;
  std::mutex mu_;
  State acked_;
  std::optional<State> inflight_;
  bool inflight_create_ = false;
  bool changing_ = false;
  int started_ = 0;
  uint64_t acked_epoch_ = 0;
  bool hung_ = false;
  int changes_ = 0;
  int spare_pd_;
  std::mt19937 rng_;
};

// What a kill left on disk; empty when sound.
std::string check_disk(const live::ProductRoot& root, const sim::Json& world, uint64_t acked_epoch, int& torn) {
  std::string bytes;
  auto file = live::read_config(root, &bytes);
  if (!file) return "the configuration file is missing or does not parse";
  if (file->config_epoch() < acked_epoch)
    return "the file holds epoch " + std::to_string(file->config_epoch()) + ", older than the answered change's " +
           std::to_string(acked_epoch);
  int whole = 0;
  for (const auto& copy : live::read_drive_copies(root, world, *file)) {
    if (!copy.found) return "PD" + std::to_string(copy.pd_id) + ": no media file";
    if (copy.status == tvshared::MetadataCopyStatus::ok) {
      tvapi::TarvoConfig c;
      if (!c.ParseFromString(copy.config)) return "PD" + std::to_string(copy.pd_id) + ": a whole copy does not parse";
      if (c.config_epoch() > file->config_epoch())
        return "PD" + std::to_string(copy.pd_id) + ": its copy (epoch " + std::to_string(c.config_epoch()) +
               ") is newer than the file (" + std::to_string(file->config_epoch()) + ")";
      ++whole;
    } else if (live::refused_by_checksums(copy.status)) {
      ++torn;
    } else {
      return "PD" + std::to_string(copy.pd_id) + ": " + tvshared::metadata_copy_status_text(copy.status);
    }
  }
  if (whole == 0) return "no drive holds a whole copy";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int longest_ms = argc > 2 ? std::max(1, std::atoi(argv[2])) : 400;
  std::optional<live::ProductRoot> product;
  sim::Json world;
  if (const int status = live::prepare_machine("crash", 8, product, world); status != 0) return status;
  live::ProductRoot& root = *product;
  const std::vector<std::string> nqns = live::controller_nqns(world);
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "service log tail:\n%s\ncrash: %s\n", live::log_tail(root).c_str(), why.c_str());
    return 1;
  };

  // Three drives: a RAID 1 group of two and a free one whose spare role the client switches.
  constexpr int kSparePd = 2;
  State state;
  auto service = std::make_unique<live::Service>(root);
  if (!service->wait_ready(live::kStartLimit)) return fail("the first start did not become ready");
  {
    auto stub = live::stub();
    tvapi::PhysicalDriveCreateRequest cq;
    for (int i = 0; i < 3; ++i) cq.add_nvme_devs(nqns[std::size_t(i)]);
    tvapi::PhysicalDriveCreateReply cr;
    if (!stub->PhysicalDriveCreate(e2e::context(std::chrono::seconds(120)).get(), cq, &cr).ok())
      return fail("the drives were not created");
    tvapi::DriveGroupCreateRequest gq;
    gq.add_pd_ids(0);
    gq.add_pd_ids(1);
    gq.set_mode(tvapi::DGM_RAID1);
    gq.set_init_type(tvapi::DGIT_FORCE_CLEAN);
    tvapi::DriveGroupCreateReply gr;
    const grpc::Status gs = stub->DriveGroupCreate(e2e::context(std::chrono::seconds(120)).get(), gq, &gr);
    if (!gs.ok() || gr.dg_id() != 0) return fail("the group was not created: " + gs.error_message());
    auto s = reported(*stub, kSparePd);
    if (!s) return fail("no model after the set-up");
    state = *s;
  }

  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  int torn = 0, changes = 0, after_inflight = 0, during = 0;
  double slowest_start = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    Changer changer(root, state, kSparePd, rng());
    std::atomic<bool> stop{false};
    std::thread client([&] { changer.run(stop); });
    // A random moment, then most often inside a change (its save runs while the call is
    // answered): wait for one to be sent and kill a few milliseconds into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, longest_ms)(rng)));
    if (std::uniform_int_distribution<int>(0, 3)(rng) != 0) {
      const int seen = changer.started();
      e2e::wait_until([&] { return changer.started() > seen && changer.changing(); }, std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    }
    during += changer.changing();
    service->signal(SIGKILL);
    service->wait_exit(std::chrono::seconds(30));
    stop = true;
    client.join();
    if (changer.hung()) return fail(at + "a change hung past its deadline");
    changes += changer.changes();
    if (const std::string why = check_disk(root, world, changer.acked_epoch(), torn); !why.empty()) return fail(at + why);

    // The next start, and what it reports: the answered state or the one in flight.
    const auto started = Clock::now();
    service = std::make_unique<live::Service>(root);
    if (!service->wait_ready(live::kStartLimit)) return fail(at + "the start after the kill did not succeed");
    slowest_start = std::max(slowest_start, live::ms_since(started));
    auto stub = live::stub();
    auto s = reported(*stub, kSparePd);
    if (!s) return fail(at + "no model after the kill");
    if (!(*s == changer.acked())) {
      if (!changer.is_inflight(*s))
        return fail(at + "after the kill the service reports " + s->text() + "; the last answered change left " +
                    changer.acked().text());
      ++after_inflight;
    }
    state = *s;
  }
  service->signal(SIGINT);
  if (service->wait_exit(std::chrono::seconds(90)) != 0) return fail("the last start did not stop in order");
  std::printf("crash: %d kills of the service, %d changes answered, %d copies left torn and refused, %d kills "
              "kept the change in flight, %d kills came during a change; slowest start to ready %.0f ms; every state sound\n",
              rounds, changes, torn, after_inflight, during, slowest_start);
  return 0;
}
