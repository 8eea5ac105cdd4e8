// Concurrency soak of the installed service: `clients` clients, each on a channel of its own,
// mix creating, deleting and editing drives, drive groups and virtual drives with list and
// describe calls against `tarvo_server debug` for `seconds`. Every call carries a deadline; a call
// that runs out of it counts as hung. Afterwards:
//   - the model (what the list calls report), the configuration file and the copies on the
//     drives agree: the same drives under the same IDs, the same groups with the same members,
//     the same virtual drives; every usable configured drive holds a whole copy equal to the file;
//   - the service stops on SIGINT in time and the next start reports the same model.
// Usage: service_soak [seconds, default 3] [clients, default 16] [controllers, default 12]
// Exit 0 sound, 1 a fault found (printed), 77 no network namespace of its own (skipped).

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "live_service.h"

namespace {

using live::Clock;

// Deadline of one call. Clients look at the clock only between calls, so a soak can overrun its
// set time by up to this long before every thread has joined.
constexpr auto kCallDeadline = std::chrono::seconds(60);

// Results of all clients. The client threads write through record() under the mutex; main reads
// the fields without it, which is sound only after every thread has been joined.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::map<int, int>> codes;  // call -> status code -> count
  std::vector<std::string> faults;
  double slowest_ms = 0;
  std::string slowest;

  // Counts every answer, but makes a fault only of a missing one. A refusal such as "not found" is
  // normal here, because the clients draw IDs without looking at the model.
  void record(const std::string& call, const grpc::Status& s, double ms) {
    std::lock_guard l(mu);
    ++codes[call][s.error_code()];
    // The comma joins both assignments under the one condition, so the time and the call name stay
    // a pair. The strict comparison keeps the earlier of two equally slow calls.
    if (ms > slowest_ms) slowest_ms = ms, slowest = call;
    // Two codes become faults: the deadline passing, and UNAVAILABLE. An UNAVAILABLE whose message
    // contains "activated" is excepted and is only counted, like other refusals.
    if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
      faults.push_back(call + " hung: no answer within " + std::to_string(kCallDeadline.count()) + " s");
    else if (s.error_code() == grpc::StatusCode::UNAVAILABLE && s.error_message().find("activated") == std::string::npos)
      faults.push_back(call + " found no service: " + s.error_message());
  }
};

// One thread's worth of load. Each client has its own generator and stub and shares the list of
// controllers and the tally by reference, so both must outlive it.
class Client {
 public:
  // The seed is fixed per client: client 3 starts from 0x5eed + 3. Clients therefore draw
  // different sequences, and a rerun repeats the same choices, although how the threads interleave
  // still varies.
  Client(int index, const std::vector<std::string>& nqns, int max_pd, Tally& tally)
      : rng_(0x5eed + index), nqns_(nqns), max_pd_(max_pd), tally_(tally), stub_(live::stub()) {}

  // A step that has begun is finished, so a call in flight at the end is still answered and
  // recorded.
  void run(Clock::time_point end) {
    while (Clock::now() < end) step();
  }

 private:
  // A number from 0 to n - 1, both included. n must be at least 1, because the distribution is
  // undefined for an upper bound below the lower one.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Makes one blocking call and records its status and duration. Rep appears in no parameter and
  // cannot be deduced, so callers spell out Req and Rep and leave Call to deduction.
  template <typename Req, typename Rep, typename Call>
  void call(const std::string& name, Call method, const Req& req) {
    // The reply is dropped; only the status matters here. Whether the contents are right is judged
    // once, after the soak, from the list calls.
    Rep rep;
    // A gRPC client context serves a single call, so each call gets a new one.
    grpc::ClientContext ctx;
    // gRPC takes this deadline as a point of wall-clock time, while the duration below is measured
    // on the steady clock and is not disturbed by a clock change.
    ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    const auto t0 = Clock::now();
    const grpc::Status s = ((*stub_).*method)(&ctx, req, &rep);
    tally_.record(name, s, live::ms_since(t0));
  }

  // One random call out of twelve equally likely draws: 0 to 7 change the configuration, 8 to 10
  // list, and the last describes. Two thirds of the load is therefore changes, which keeps the
  // clients competing over the same few IDs.
  void step() {
    using S = tvapi::TarvoAPIPublic::Stub;
    switch (pick(12)) {
      case 0: {
        tvapi::PhysicalDriveCreateRequest q;
        // Drawn from all controllers, including those that already are drives, so creating a drive
        // twice is part of the load.
        q.add_nvme_devs(nqns_[pick(int(nqns_.size()))]);
        call<tvapi::PhysicalDriveCreateRequest, tvapi::PhysicalDriveCreateReply>("PhysicalDriveCreate", &S::PhysicalDriveCreate, q);
        break;
      }
      case 1: {
        tvapi::PhysicalDriveDeleteRequest q;
        q.add_pd_ids(uint32_t(pick(max_pd_)));
        call<tvapi::PhysicalDriveDeleteRequest, tvapi::PhysicalDriveDeleteReply>("PhysicalDriveDelete", &S::PhysicalDriveDelete, q);
        break;
      }
      case 2: {
        static const char* const kEdits[][2] = {{"hotspare", "global"}, {"hotspare", "none"}, {"hotspare", "0"},
                                                {"locating", "start"}, {"locating", "stop"}};
        // The bound must equal the number of rows in kEdits.
        const auto& e = kEdits[pick(5)];
        tvapi::PhysicalDriveEditRequest q;
        q.set_pd_id(pick(max_pd_));
        q.set_attr(e[0]);
        q.set_val(e[1]);
        call<tvapi::PhysicalDriveEditRequest, tvapi::PhysicalDriveEditReply>("PhysicalDriveEdit", &S::PhysicalDriveEdit, q);
        break;
      }
      case 3: {
        tvapi::DriveGroupCreateRequest q;
        // The two members must differ, so an equal second draw moves to the next ID and wraps:
        // with 12 drives, 11 and 11 become 11 and 0. This needs max_pd_ to be at least 2, which
        // main ensures.
        const int a = pick(max_pd_), b = pick(max_pd_);
        q.add_pd_ids(uint32_t(a));
        q.add_pd_ids(uint32_t(b == a ? (a + 1) % max_pd_ : b));
        q.set_mode(pick(2) ? tvapi::DGM_RAID1 : tvapi::DGM_RAID0);
        q.set_init_type(tvapi::DGIT_FORCE_CLEAN);
        call<tvapi::DriveGroupCreateRequest, tvapi::DriveGroupCreateReply>("DriveGroupCreate", &S::DriveGroupCreate, q);
        break;
      }
      case 4: {
        tvapi::DriveGroupDeleteRequest q;
        // Groups are addressed as 0 to 3 throughout, a range small enough for clients to delete a
        // group while others edit it or add virtual drives to it.
        q.add_dg_ids(uint32_t(pick(4)));
        call<tvapi::DriveGroupDeleteRequest, tvapi::DriveGroupDeleteReply>("DriveGroupDelete", &S::DriveGroupDelete, q);
        break;
      }
      case 5: {
        tvapi::DriveGroupEditRequest q;
        static const char* const kSpeeds[] = {"low", "normal", "high"};
        q.set_dg_id(pick(4));
        q.set_attr("rebuild_speed");
        q.set_val(kSpeeds[pick(3)]);
        call<tvapi::DriveGroupEditRequest, tvapi::DriveGroupEditReply>("DriveGroupEdit", &S::DriveGroupEdit, q);
        break;
      }
      case 6: {
        tvapi::VirtualDriveCreateRequest q;
        q.set_dg_id(pick(4));
        // Sizes run from 1 << 30 to 4 << 30. The cast comes before the shift because 2 << 30 no
        // longer fits a 32-bit int.
        q.set_size(uint64_t(1 + pick(4)) << 30);
        call<tvapi::VirtualDriveCreateRequest, tvapi::VirtualDriveCreateReply>("VirtualDriveCreate", &S::VirtualDriveCreate, q);
        break;
      }
      case 7: {
        tvapi::VirtualDriveDeleteRequest q;
        q.set_dg_id(uint32_t(pick(4)));
        q.add_vd_ids(uint32_t(pick(4)));
        q.set_force(true);
        call<tvapi::VirtualDriveDeleteRequest, tvapi::VirtualDriveDeleteReply>("VirtualDriveDelete", &S::VirtualDriveDelete, q);
        break;
      }
      case 8: {
        tvapi::PhysicalDriveListRequest q;
        q.set_all(true);
        call<tvapi::PhysicalDriveListRequest, tvapi::PhysicalDriveListReply>("PhysicalDriveList", &S::PhysicalDriveList, q);
        break;
      }
      case 9: {
        tvapi::DriveGroupListRequest q;
        q.set_all(true);
        call<tvapi::DriveGroupListRequest, tvapi::DriveGroupListReply>("DriveGroupList", &S::DriveGroupList, q);
        break;
      }
      case 10: {
        tvapi::VirtualDriveListRequest q;
        q.set_all(true);
        call<tvapi::VirtualDriveListRequest, tvapi::VirtualDriveListReply>("VirtualDriveList", &S::VirtualDriveList, q);
        break;
      }
      default: {
        // The two describe calls share one draw, so each comes up about once in 24 steps.
        if (pick(2)) {
          tvapi::PhysicalDriveDescribeRequest q;
          q.set_pd_id(pick(max_pd_));
          call<tvapi::PhysicalDriveDescribeRequest, tvapi::PhysicalDriveDescribeReply>("PhysicalDriveDescribe", &S::PhysicalDriveDescribe, q);
        } else {
          tvapi::DriveGroupDescribeRequest q;
          q.set_dg_id(pick(4));
          call<tvapi::DriveGroupDescribeRequest, tvapi::DriveGroupDescribeReply>("DriveGroupDescribe", &S::DriveGroupDescribe, q);
        }
        break;
      }
    }
  }

  // The generator is not thread-safe; it needs no lock because only this client's thread uses it.
  std::mt19937 rng_;
  const std::vector<std::string>& nqns_;
  const int max_pd_;
  Tally& tally_;
  std::unique_ptr<tvapi::TarvoAPIPublic::Stub> stub_;
};

// The model reduced to what the configuration records, as text lines, for comparing.
std::set<std::string> model_lines(const live::Model& m) {
  std::set<std::string> out;
  std::map<int, std::string> guid_of;
  for (const auto& pd : m.pds.physical_drives()) {
    // Drives reported with a negative ID get neither a line nor a name in guid_of.
    if (pd.pd_id() < 0) continue;
    guid_of[pd.pd_id()] = pd.guid();
    out.insert("pd " + std::to_string(pd.pd_id()) + " " + pd.guid() + " dg " + std::to_string(pd.dg_id()));
  }
  for (const auto& dg : m.dgs.drive_groups()) {
    std::string line = "dg " + std::to_string(dg.dg_id()) + " mode " + std::to_string(dg.mode()) + " members";
    // Members are collected as a sorted set of GUIDs, so the order in which the service reports
    // them does not matter and slot positions are not compared.
    std::set<std::string> members;
    // A member that the drive list does not name is written as, say, "pd7" instead of a GUID, so
    // that it shows up as a difference from the file.
    for (int id : dg.pd_ids()) members.insert(guid_of.count(id) ? guid_of[id] : "pd" + std::to_string(id));
    for (const auto& g : members) line += " " + g;
    out.insert(line);
  }
  // Only the IDs and the uuid are compared; size and position are left out.
  for (const auto& vd : m.vds.virtual_drives())
    out.insert("vd " + std::to_string(vd.dg_id()) + "/" + std::to_string(vd.vd_id()) + " uuid " + std::to_string(vd.uuid()));
  return out;
}

// The configuration file in the same lines as model_lines(). The two functions must build their
// text character for character alike, since the lines are compared as plain strings; a field added
// to one has to be added to the other.
std::set<std::string> file_lines(const tvapi::TarvoConfig& c) {
  std::set<std::string> out;
  for (const auto& [id, pd] : c.pd_map_v3())
    out.insert("pd " + std::to_string(id) + " " + pd.guid() + " dg " + std::to_string(pd.dg_id()));
  for (const auto& [id, dg] : c.dg_map()) {
    std::string line = "dg " + std::to_string(id) + " mode " + std::to_string(dg.mode()) + " members";
    std::set<std::string> members;
    // The slot number is dropped here, as model_lines() does not compare it either.
    for (const auto& [slot, guid] : dg.physical_drives_map()) members.insert(guid);
    for (const auto& g : members) line += " " + g;
    out.insert(line);
    // The file nests virtual drives in their group, so the group ID comes from the outer loop.
    for (const auto& [vid, vd] : dg.virtual_drives_map())
      out.insert("vd " + std::to_string(id) + "/" + std::to_string(vid) + " uuid " + std::to_string(vd.uuid()));
  }
  return out;
}

// Lines only one side has, as text.
std::string difference(const std::set<std::string>& a, const char* an, const std::set<std::string>& b, const char* bn) {
  // Empty when both sides agree, which is how callers test for equality. An entry that differs in
  // one field yields two lines, one per side: a drive in group 0 on one side and in -1 on the
  // other is listed under both names.
  std::ostringstream out;
  for (const auto& l : a)
    if (!b.count(l)) out << "  only " << an << ": " << l << "\n";
  for (const auto& l : b)
    if (!a.count(l)) out << "  only " << bn << ": " << l << "\n";
  return out.str();
}

// The states in which a drive must hold a current copy. Drives in other states are left out of the
// comparison below, since their copies may rightly be old.
bool usable(tvapi::PhysicalDriveState s) {
  return s == tvapi::PDS_ONLINE || s == tvapi::PDS_REBUILD || s == tvapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace

// Runs in two halves: start, fill, soak, compare and stop; then start again and compare with the
// model from before. Findings are gathered in `problems` instead of ending the run, so one run
// reports all it saw; only a failure to get the soak going returns early.
int main(int argc, char** argv) {
  // atoi() gives 0 for text that is no number, which the lower bound turns into 1. Controllers
  // have a minimum of 2 because every group drawn has two different members.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  const int controllers = argc > 3 ? std::max(2, std::atoi(argv[3])) : 12;
  std::optional<live::ProductRoot> product;
  sim::Json world;
  // Must come before any thread is started: unshare() moves only the calling thread into the new
  // namespace, and later threads and processes inherit it from there.
  if (const int status = live::prepare_machine("soak", std::size_t(controllers), product, world); status != 0) {
    return status;
  }
  live::ProductRoot& root = *product;
  const std::vector<std::string> nqns = live::controller_nqns(world);
  std::vector<std::string> problems;

  std::set<std::string> before_restart;
  {
    // The inner scope ends this service object before the second one is made; both instances would
    // listen on the same port.
    live::Service service(root);
    if (!service.wait_ready(live::kStartLimit)) {
      std::fprintf(stderr, "soak: the service did not become ready:\n%s\n", root.log().c_str());
      return 1;
    }
    // A start that gives every kind of call something to work on: most drives made, one group
    // with a virtual drive.
    {
      auto stub = live::stub();
      tvapi::PhysicalDriveCreateRequest cq;
      // With the default 12 controllers this makes 8 drives and leaves 4 for the clients to
      // create.
      for (int i = 0; i < controllers * 2 / 3; ++i) cq.add_nvme_devs(nqns[std::size_t(i)]);
      tvapi::PhysicalDriveCreateReply cr;
      tvapi::DriveGroupCreateRequest gq;
      // Counts on the first drives having been given the IDs 0 and 1, and below on the first group
      // being 0.
      gq.add_pd_ids(0);
      gq.add_pd_ids(1);
      gq.set_mode(tvapi::DGM_RAID1);
      gq.set_init_type(tvapi::DGIT_FORCE_CLEAN);
      tvapi::DriveGroupCreateReply gr;
      tvapi::VirtualDriveCreateRequest vq;
      vq.set_dg_id(0);
      vq.set_size(1ull << 30);
      tvapi::VirtualDriveCreateReply vr;
      // The order matters, as each object is built on the one before, and the short circuit stops
      // at the first refusal.
      if (!stub->PhysicalDriveCreate(e2e::context(std::chrono::seconds(120)).get(), cq, &cr).ok() ||
          !stub->DriveGroupCreate(e2e::context(std::chrono::seconds(120)).get(), gq, &gr).ok() ||
          !stub->VirtualDriveCreate(e2e::context(std::chrono::seconds(120)).get(), vq, &vr).ok()) {
        std::fprintf(stderr, "soak: the starting configuration was not made:\n%s\n", live::log_tail(root).c_str());
        return 1;
      }
    }
    Tally tally;
    {
      // One end for all, taken before the first thread starts, so that late starters do not run
      // longer.
      const auto end = Clock::now() + std::chrono::seconds(seconds);
      std::vector<std::thread> threads;
      std::vector<std::unique_ptr<Client>> list;
      for (int i = 0; i < clients; ++i) list.push_back(std::make_unique<Client>(i, nqns, controllers, tally));
      // The lambda keeps a reference to the element of `list`. All clients are in place before the
      // first thread starts, and the vector does not grow afterwards, so the references stay
      // valid.
      for (auto& c : list) threads.emplace_back([&c, end] { c->run(end); });
      // Joining makes the tally complete and readable without its lock, and must happen before
      // `list` and `threads` go out of scope.
      for (auto& t : threads) t.join();
    }
    int calls = 0;
    for (const auto& [name, codes] : tally.codes) {
      std::printf("  %-22s", name.c_str());
      for (const auto& [code, n] : codes) std::printf(" code %d: %d", code, n), calls += n;
      std::printf("\n");
    }
    std::printf("soak: %d calls by %d clients in %d s; slowest %.0f ms (%s)\n", calls, clients, seconds,
                tally.slowest_ms, tally.slowest.c_str());
    problems.insert(problems.end(), tally.faults.begin(), tally.faults.end());
    if (service.has_exited()) problems.push_back("the service ended during the soak");

    std::string error;
    // Read over a new connection while the service still runs. With the clients joined, no soak
    // call can change the configuration between this and reading the file.
    auto model = live::fetch_model(*live::stub(), &error);
    std::string bytes;
    auto file = live::read_config(root, &bytes);
    if (!model) problems.push_back("model: " + error);
    if (!file) problems.push_back("the configuration file is missing or does not parse");
    if (model && file) {
      // Kept beyond this block as the reference for the second start.
      before_restart = model_lines(*model);
      const std::string diff = difference(before_restart, "in the model", file_lines(*file), "in the file");
      if (!diff.empty()) problems.push_back("the model and the configuration file differ:\n" + diff);
      std::map<int, tvapi::PhysicalDriveState> state;
      for (const auto& pd : model->pds.physical_drives()) state[pd.pd_id()] = pd.state();
      int whole = 0;
      for (const auto& copy : live::read_drive_copies(root, world, *file)) {
        // The file names drives in any state; only those in a usable one are held to a current
        // copy.
        if (!usable(state[copy.pd_id])) continue;
        if (copy.status != tvshared::MetadataCopyStatus::ok)
          problems.push_back("PD" + std::to_string(copy.pd_id) + ": its copy is " +
                             tvshared::metadata_copy_status_text(copy.status));
        else if (copy.config != bytes)
          problems.push_back("PD" + std::to_string(copy.pd_id) + ": its copy (epoch " + std::to_string(copy.epoch) +
                             ") differs from the file (epoch " + std::to_string(file->config_epoch()) + ")");
        else
          ++whole;
      }
      std::printf("soak: %zu drives, %d groups, %d virtual drives at epoch %llu; %d whole copies equal to the file\n",
                  std::size_t(file->pd_map_v3_size()), file->dg_map_size(), model->vds.virtual_drives_size(),
                  static_cast<unsigned long long>(file->config_epoch()), whole);
    }
    service.signal(SIGINT);
    if (service.wait_exit(std::chrono::seconds(90)) != 0) problems.push_back("the service did not stop in order on SIGINT");
  }
  // Without lines from the first half there is nothing to compare with, so the second start is
  // left out.
  if (!before_restart.empty()) {
    live::Service service(root);
    if (!service.wait_ready(live::kStartLimit)) {
      problems.push_back("the next start did not become ready");
    } else {
      std::string error;
      auto model = live::fetch_model(*live::stub(), &error);
      if (!model)
        problems.push_back("after the restart: " + error);
      else if (const std::string diff = difference(before_restart, "before the restart", model_lines(*model), "after it");
               !diff.empty())
        problems.push_back("the restart changed the model:\n" + diff);
    }
    service.signal(SIGINT);
    if (service.wait_exit(std::chrono::seconds(90)) != 0) problems.push_back("the restarted service did not stop in order");
  }
  for (const auto& p : problems) std::fprintf(stderr, "soak: %s\n", p.c_str());
  if (!problems.empty()) {
    // The log is printed once, after all findings, because it may explain several of them.
    std::fprintf(stderr, "soak: service log tail:\n%s\n", live::log_tail(root).c_str());
    return 1;
  }
  std::printf("soak: sound\n");
  return 0;
}
