// Crash rounds of the installed service: a client keeps changing the configuration (virtual
// drives created and deleted on a RAID 1 group, a free drive's spare role switched, free drives
// created and deleted, a RAID 0 group of two free drives created and deleted, a group member taken
// offline and replaced by a new drive), each change saved by the service to its file and to the
// drives, and `tarvo_server` is killed with SIGKILL at a random moment: most rounds while the
// client changes, some during the next start-up, some during an ordered stop. After each kill:
//   - the configuration file parses and is no older than the last change the client saw answered
//     (the old epoch) — a newer one is the change in flight;
//   - every configured drive's copy is whole or refused by its checksums, whole copies are no
//     newer than the save in flight (the file's epoch + 1: the drives are written before the
//     file), and at least one whole copy is left;
//   - the next start succeeds, and what it reports is the state after the last answered change or
//     after the one in flight, nothing else;
//   - no drive is offline but a member the client took offline on purpose.
// Usage: service_crash [rounds, default 3] [longest wait before the kill in ms, default 400]
// Exit 0 sound, 1 a fault found (printed), 77 no network namespace of its own (skipped).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "live_service.h"

namespace {

using live::Clock;

// What the client's changes decide: the virtual drives of group 0 (by UUID), whether the spare
// drive is a global spare, the drives of the service (by identifier), group 0's members in order
// and those of group 1 (empty while there is none).
struct State {
  std::set<uint64_t> vds;
  bool spare = false;
  std::set<std::string> pds;
  std::vector<std::string> members;
  std::vector<std::string> dg1;
  bool operator==(const State&) const = default;
  std::string text() const {
    std::string t = "spare " + std::string(spare ? "global" : "none") + ", vds {";
    for (auto u : vds) t += " " + std::to_string(u);
    t += " }, pds {";
    for (const auto& g : pds) t += " " + g;
    t += " }, members {";
    for (const auto& g : members) t += " " + g;
    t += " }, dg1 {";
    for (const auto& g : dg1) t += " " + g;
    return t + " }";
  }
};

// What the service reports, with the drives it reports offline and those rebuilding.
struct Reported {
  State state;
  std::set<std::string> offline;
  bool rebuilding = false;
};

std::optional<Reported> report(tvapi::TarvoAPIPublic::Stub& stub, int spare_pd) {
  auto model = live::fetch_model(stub);
  if (!model) return std::nullopt;
  Reported r;
  State& s = r.state;
  for (const auto& vd : model->vds.virtual_drives())
    if (vd.dg_id() == 0) s.vds.insert(vd.uuid());
  std::map<int, std::string> by_id;
  for (const auto& pd : model->pds.physical_drives()) {
    if (pd.pd_id() == spare_pd) s.spare = !pd.hotspare().empty() && pd.hotspare() != "none" && pd.hotspare() != "None";
    s.pds.insert(pd.guid());
    by_id[pd.pd_id()] = pd.guid();
    if (pd.state() == tvapi::PDS_OFFLINE) r.offline.insert(pd.guid());
    if (pd.state() == tvapi::PDS_REBUILD) r.rebuilding = true;
  }
  for (const auto& dg : model->dgs.drive_groups()) {
    if (dg.dg_id() != 0 && dg.dg_id() != 1) continue;
    auto& into = dg.dg_id() == 0 ? s.members : s.dg1;
    for (int id : dg.pd_ids()) into.push_back(by_id.count(id) ? by_id[id] : "?");
  }
  return r;
}

std::optional<State> reported(tvapi::TarvoAPIPublic::Stub& stub, int spare_pd) {
  auto r = report(stub, spare_pd);
  if (!r) return std::nullopt;
  return r->state;
}

uint64_t file_epoch(const live::ProductRoot& root) {
  auto c = live::read_config(root);
  return c ? c->config_epoch() : 0;
}

// The client of one round: changes until the service goes.
class Changer {
 public:
  // `pool`: the identifiers of the machine's drives that the changes may create and delete or
  // put into the group; `offline`: members taken offline on purpose in an earlier round.
  Changer(const live::ProductRoot& root, State start, int spare_pd, uint32_t seed, std::vector<std::string> pool,
          std::set<std::string> offline, std::string spare_guid)
      : root_(root),
        acked_(std::move(start)),
        spare_pd_(spare_pd),
        rng_(seed),
        pool_(std::move(pool)),
        offline_(std::move(offline)),
        spare_guid_(std::move(spare_guid)) {}

  void run(std::atomic<bool>& stop) {
    auto stub = live::stub();
    while (!stop) {
      State next = acked_;
      grpc::Status s;
      const int op = std::uniform_int_distribution<int>(0, 6)(rng_);
      int kind = 0;
      // Asked once: the service may go between two questions.
      const auto ids = op == 4 || op == 6 ? deletable() : std::vector<std::pair<int, std::string>>{};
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
      } else if (op == 3 && !free_pool().empty()) {
        const auto pool = free_pool();
        const std::string guid = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng_)];
        next.pds.insert(guid);
        kind = 1;
        publish_inflight(next, false);
        tvapi::PhysicalDriveCreateRequest q;
        q.add_nvme_devs(guid);
        tvapi::PhysicalDriveCreateReply r;
        s = stub->PhysicalDriveCreate(e2e::context(std::chrono::seconds(60)).get(), q, &r);
        if (s.ok() && (r.pds_size() != 1 || r.pds(0).code() != 0)) continue;
      } else if (op == 4 && !ids.empty()) {
        const auto [id, guid] = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng_)];
        next.pds.erase(guid);
        kind = 2;
        publish_inflight(next, false);
        tvapi::PhysicalDriveDeleteRequest q;
        q.add_pd_ids(uint32_t(id));
        tvapi::PhysicalDriveDeleteReply r;
        s = stub->PhysicalDriveDelete(e2e::context(std::chrono::seconds(60)).get(), q, &r);
        if (s.ok() && r.failed_pds_size() != 0) continue;
      } else if (op == 6 && (!acked_.dg1.empty() || ids.size() >= 2)) {
        kind = 4;
        if (acked_.dg1.empty()) {
          // A RAID 0 group of two free drives.
          auto pick = ids;
          std::shuffle(pick.begin(), pick.end(), rng_);
          tvapi::DriveGroupCreateRequest q;
          q.add_pd_ids(pick[0].first);
          q.add_pd_ids(pick[1].first);
          q.set_mode(tvapi::DGM_RAID0);
          q.set_init_type(tvapi::DGIT_FORCE_CLEAN);
          next.dg1 = {pick[0].second, pick[1].second};
          publish_inflight(next, false);
          tvapi::DriveGroupCreateReply r;
          s = stub->DriveGroupCreate(e2e::context(std::chrono::seconds(60)).get(), q, &r);
          if (s.ok() && r.dg_id() != 1) {
            std::lock_guard l(mu_);
            bad_ = "group create answered DG" + std::to_string(r.dg_id()) + ", not DG1";
            return;
          }
        } else {
          next.dg1.clear();
          publish_inflight(next, false);
          tvapi::DriveGroupDeleteRequest q;
          q.add_dg_ids(1);
          tvapi::DriveGroupDeleteReply r;
          s = stub->DriveGroupDelete(e2e::context(std::chrono::seconds(60)).get(), q, &r);
          if (s.ok() && r.failed_dgs_size() != 0) continue;
        }
      } else if (op == 5 && !acked_.spare && !free_pool().empty()) {
        // A member goes offline on purpose (unless one already is) and a new drive takes its place.
        auto now = report(*stub, spare_pd_);
        if (!now || now->state != acked_ || now->rebuilding || acked_.members.size() != 2) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        std::string old;
        for (const auto& m : acked_.members)
          if (now->offline.count(m)) old = m;
        const auto by_guid = ids_of(*stub);
        if (!by_guid.count(acked_.members[0]) || !by_guid.count(acked_.members[1])) continue;
        if (old.empty()) {
          old = acked_.members[std::uniform_int_distribution<std::size_t>(0, 1)(rng_)];
          {
            std::lock_guard l(mu_);
            offline_.insert(old);
          }
          tvapi::PhysicalDriveEditRequest q;
          q.set_pd_id(by_guid.at(old));
          q.set_attr("marker");
          q.set_val("offline");
          tvapi::PhysicalDriveEditReply r;
          publish_inflight(acked_, false);
          s = stub->PhysicalDriveEdit(e2e::context(std::chrono::seconds(30)).get(), q, &r);
          if (!s.ok()) {
            if (s.error_code() == grpc::StatusCode::UNAVAILABLE) return;
            continue;
          }
        }
        const auto pool = free_pool();
        const std::string fresh = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng_)];
        next.pds.erase(old);
        next.pds.insert(fresh);
        for (auto& m : next.members)
          if (m == old) m = fresh;
        kind = 3;
        publish_inflight(next, false);
        tvapi::PhysicalDriveReplaceRequest q;
        q.set_old_pd_id(by_guid.at(old));
        q.set_new_dev(fresh);
        tvapi::PhysicalDriveReplaceReply r;
        s = stub->PhysicalDriveReplace(e2e::context(std::chrono::seconds(60)).get(), q, &r);
        if (s.ok()) {
          std::lock_guard l(mu_);
          offline_.erase(old);
        }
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
      ++answered_[kind];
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
  // A wrong answer the client met (empty when none).
  std::string bad() const { return bad_; }
  uint64_t acked_epoch() const { return acked_epoch_; }
  bool hung() const { return hung_; }
  // The members taken offline on purpose and not replaced yet.
  std::set<std::string> offline() const { return offline_; }
  int changes() const { return changes_; }
  // Answered changes by kind: virtual-drive and spare changes, drive creates, deletes, replaces,
  // group creates and deletes.
  const int* answered() const { return answered_; }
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
  // Pool drives the service does not have.
  std::vector<std::string> free_pool() const {
    std::vector<std::string> out;
    for (const auto& g : pool_)
      if (!acked_.pds.count(g)) out.push_back(g);
    return out;
  }
  std::map<std::string, int> ids_of(tvapi::TarvoAPIPublic::Stub& stub) const {
    std::map<std::string, int> ids;
    if (auto model = live::fetch_model(stub))
      for (const auto& pd : model->pds.physical_drives()) ids[pd.guid()] = pd.pd_id();
    return ids;
  }
  // Drives of the service in no group and not the spare, with their IDs.
  std::vector<std::pair<int, std::string>> deletable() {
    std::vector<std::pair<int, std::string>> out;
    auto stub = live::stub();
    for (const auto& [guid, id] : ids_of(*stub)) {
      if (guid == spare_guid_ || !acked_.pds.count(guid)) continue;
      if (std::find(acked_.members.begin(), acked_.members.end(), guid) != acked_.members.end()) continue;
      if (std::find(acked_.dg1.begin(), acked_.dg1.end(), guid) != acked_.dg1.end()) continue;
      out.emplace_back(id, guid);
    }
    return out;
  }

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
  std::string bad_;
  int changes_ = 0;
  int answered_[5] = {};
  int spare_pd_;
  std::mt19937 rng_;
  std::vector<std::string> pool_;
  std::set<std::string> offline_;
  std::string spare_guid_;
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
      if (c.config_epoch() > file->config_epoch() + 1)
        return "PD" + std::to_string(copy.pd_id) + ": its copy (epoch " + std::to_string(c.config_epoch()) +
               ") is newer than the save in flight (" + std::to_string(file->config_epoch() + 1) + ")";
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

  // Drives 3 to 7 come and go; drive 2 stays the spare.
  const std::vector<std::string> pool(nqns.begin() + 3, nqns.begin() + 8);
  std::set<std::string> offline;
  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  int torn = 0, changes = 0, after_inflight = 0, during = 0, stop_kills = 0, start_kills = 0;
  int kinds[5] = {};
  double slowest_start = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    Changer changer(root, state, kSparePd, rng(), pool, offline, nqns[kSparePd]);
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
    // Where the kill lands: most rounds as it is (inside or between changes); some part-way
    // through an ordered stop (Ctrl+C first); some during the next start-up (below).
    const int where = std::uniform_int_distribution<int>(0, 9)(rng);
    if (where == 8) {
      service->signal(SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(rng)));
      ++stop_kills;
    }
    service->signal(SIGKILL);
    service->wait_exit(std::chrono::seconds(30));
    stop = true;
    client.join();
    if (changer.hung()) return fail(at + "a change hung past its deadline");
    if (!changer.bad().empty()) return fail(at + changer.bad());
    changes += changer.changes();
    for (int k = 0; k < 5; ++k) kinds[k] += changer.answered()[k];
    if (const std::string why = check_disk(root, world, changer.acked_epoch(), torn); !why.empty()) return fail(at + why);
    if (where == 9) {
      // A start killed before it is ready (the start-up's own pause is one second).
      service = std::make_unique<live::Service>(root);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 1600)(rng)));
      service->signal(SIGKILL);
      service->wait_exit(std::chrono::seconds(30));
      ++start_kills;
      if (const std::string why = check_disk(root, world, changer.acked_epoch(), torn); !why.empty())
        return fail(at + "after a kill during start-up: " + why);
    }

    // The next start, and what it reports: the answered state or the one in flight.
    const auto started = Clock::now();
    service = std::make_unique<live::Service>(root);
    if (!service->wait_ready(live::kStartLimit)) return fail(at + "the start after the kill did not succeed");
    slowest_start = std::max(slowest_start, live::ms_since(started));
    auto stub = live::stub();
    auto r = report(*stub, kSparePd);
    if (!r) return fail(at + "no model after the kill");
    const State* s = &r->state;
    offline = changer.offline();
    for (const auto& g : r->offline)
      if (!offline.count(g)) return fail(at + "after the kill " + g + " is offline; no change took it offline");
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
  std::printf("crash: %d kills of the service (%d during an ordered stop, %d more during a start-up), %d changes "
              "answered (%d drive creates, %d deletes, %d replaces, %d group creates and deletes), %d copies left torn "
              "and refused, %d kills kept the change in flight, %d kills came during a change; slowest start to ready "
              "%.0f ms; every state sound, no drive offline but those taken offline on purpose\n",
              rounds + start_kills, stop_kills, start_kills, changes, kinds[1], kinds[2], kinds[3], kinds[4], torn,
              after_inflight, during, slowest_start);
  return 0;
}
