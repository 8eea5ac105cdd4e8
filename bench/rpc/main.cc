// Figures of the gRPC front end on 127.0.0.1, each beside its floor:
//   - Ping and PhysicalDriveList (32 drives): mean and median latency of one call through the
//     service objects (weak core reference, forwarding table) over a core answering from memory,
//     and through a bare generated service answering the same messages from memory, the two
//     measured call by call in turn;
//   - one change pushed to 256 listening streams: time until every stream has it, through the
//     asynchronous service and its reactors, and through a bare streaming server;
//   - the real service (tarvo_server debug, installed on a temporary root, 32 drives, 4 groups of
//     8 with 8 virtual drives each, in a network namespace of its own: run as root or under
//     `unshare -rn`): PhysicalDriveList beside the bare server's 32-drive list and
//     ManagedResources beside Ping, each measured call by call in turn with its floor (goal: under
//     1 ms beyond it); a mixed load of 64 clients (drive, group and virtual-drive lists and
//     describes, and Ping) with the 99th percentile and the maximum of the gated reads beside
//     Ping's (goal: p99 under 200 ms, maximum under 1 s); and one change reaching 256 listening
//     streams, checked against its bound (the notifier's one-second period plus the bare fan-out).
//     Then ten such loads without the pauses, with the service's resident set after each beside the one
//     after the second (goal: flat).
// Usage: bench_rpc [calls per figure, default 2000] [seconds of mixed load, default 20]
//                  [seconds of each of the ten memory loads, default 10]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "host/async_service.h"
#include "host/private_service.h"
#include "host/public_service.h"
#include "sim/machine.h"
#include "store/resource_notifier.h"
#include "fake_core.h"
#include "live_service.h"
#include "tarvo_test/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDrives = 32;
constexpr int kGroups = 4;
constexpr int kVds = 32;  // 8 per group
constexpr int kStreams = 256;
constexpr uint32_t kPingConstant = 0x5a5aa5a5u;

tvapi::PhysicalDriveListReply make_pd_list() {
  tvapi::PhysicalDriveListReply r;
  for (int i = 0; i < kDrives; ++i) {
    auto* pd = r.add_physical_drives();
    pd->set_slot_id(i);
    pd->set_pd_id(i);
    pd->set_dg_id(i / 8);
    pd->set_guid("nqn.2014-08.org.nvmexpress:uuid:00000000-0000-0000-0000-0000000000" + std::to_string(10 + i));
    pd->set_model("NVMe SSD 3.84TB");
    pd->set_sector_num(7501476528ull);
    pd->set_state(tvapi::PDS_ONLINE);
    pd->set_devpath("\\\\?\\pci#ven_144d&dev_a824#" + std::to_string(i));
    pd->set_numa_node(i % 2);
    pd->set_uuid(0x1000 + i);
    pd->set_type(tvapi::PDT_NVME_PCI);
    pd->set_serial("S4EVNX0R" + std::to_string(100000 + i));
  }
  return r;
}

// The core the service objects forward to: the two calls answered from memory. The other calls of
// the tables, which the benchmark never makes, are the test stand-in's.
class MemoryCore : public hosttest::FakeCore {
 public:
  grpc::Status Ping(grpc::ServerContext*, const tvapi::PingRequest& q, tvapi::PingReply* p) {
    p->set_seed(q.seed() ^ kPingConstant);
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveList(grpc::ServerContext*, const tvapi::PhysicalDriveListRequest&,
                                 tvapi::PhysicalDriveListReply* p) {
    *p = list_;
    return grpc::Status::OK;
  }
  void ManagedResources(tvapi::ManagedResourcesInfo*) {}
  // The call guard's lock and gate: the figures include taking the lock of the gated calls.
  std::mutex& service_lock() { return lock_; }
  grpc::Status check_gate() const { return grpc::Status::OK; }

 private:
  const tvapi::PhysicalDriveListReply list_ = make_pd_list();
  std::mutex lock_;
};

// The floor: the generated service answering the same messages from memory.
class BareService : public tvapi::TarvoAPIPublic::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const tvapi::PingRequest* q, tvapi::PingReply* p) override {
    p->set_seed(q->seed() ^ kPingConstant);
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveList(grpc::ServerContext*, const tvapi::PhysicalDriveListRequest*,
                                 tvapi::PhysicalDriveListReply* p) override {
    *p = list_;
    return grpc::Status::OK;
  }

 private:
  const tvapi::PhysicalDriveListReply list_ = make_pd_list();
};

// The floor of the streams: a plain synchronous stream per client writing one message when told.
class BareStreams : public tvapi::TarvoAsyncAPI::Service {
 public:
  grpc::Status ListenResourceChange(grpc::ServerContext* ctx, const tvapi::Void*,
                                    grpc::ServerWriter<tvapi::ResourceChangeInfo>* w) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++open_;
    cv_.notify_all();
    uint64_t seen = 0;
    while (!ctx->IsCancelled() && !stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return generation_ != seen || stop_; });
      if (generation_ != seen && !stop_) {
        seen = generation_;
        tvapi::ResourceChangeInfo m;
        m.add_types(tvapi::TARVO_PD);
        lk.unlock();
        w->Write(m);
        lk.lock();
      }
    }
    --open_;
    return grpc::Status::OK;
  }
  void push() {
    std::lock_guard<std::mutex> g(mu_);
    ++generation_;
    cv_.notify_all();
  }
  bool wait_open(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return open_ >= n; });
  }
  void stop() {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

struct Figure {
  double mean_us;
  double median_us;
};

Figure figure_of(std::vector<double>& us) {
  double sum = 0;
  for (double v : us) sum += v;
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return {sum / us.size(), us[us.size() / 2]};
}

// `ours` and `floor` called in turn, n times each after a warm-up, so that a slow moment of the
// machine falls on both.
template <class Ours, class Floor>
std::pair<Figure, Figure> measure_pair(int n, Ours ours, Floor floor) {
  for (int i = 0; i < n / 10 + 10; ++i) {
    ours(i);
    floor(i);
  }
  std::vector<double> a, b;
  a.reserve(n);
  b.reserve(n);
  auto timed = [](auto& call, int i, std::vector<double>& out) {
    const auto t0 = Clock::now();
    call(i);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  for (int i = 0; i < n; ++i) {
    if (i % 2) {
      timed(ours, i, a);
      timed(floor, i, b);
    } else {
      timed(floor, i, b);
      timed(ours, i, a);
    }
  }
  return {figure_of(a), figure_of(b)};
}

std::unique_ptr<grpc::Server> start(std::vector<grpc::Service*> services, int& port) {
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (auto* s : services) b.RegisterService(s);
  return b.BuildAndStart();
}

void print_pair(const char* what, Figure ours, Figure floor) {
  std::printf("%-34s ours: mean %8.1f us, median %8.1f us | bare: mean %8.1f us, median %8.1f us | ratio %.2f\n",
              what, ours.mean_us, ours.median_us, floor.mean_us, floor.median_us, ours.median_us / floor.median_us);
}

// One call of Ping (checked answer) or of the 32-drive list on `stub`.
void unary_call(tvapi::TarvoAPIPublic::Stub& stub, int i, bool list) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (list) {
    tvapi::PhysicalDriveListRequest q;
    q.set_all(true);
    tvapi::PhysicalDriveListReply p;
    if (!stub.PhysicalDriveList(&ctx, q, &p).ok() || p.physical_drives_size() != kDrives) std::abort();
  } else {
    tvapi::PingRequest q;
    q.set_seed(uint32_t(i));
    tvapi::PingReply p;
    if (!stub.Ping(&ctx, q, &p).ok() || p.seed() != (uint32_t(i) ^ kPingConstant)) std::abort();
  }
}

std::pair<Figure, Figure> unary_pair(const std::shared_ptr<grpc::Channel>& ours, const std::shared_ptr<grpc::Channel>& bare,
                                     int n, bool list) {
  auto a = tvapi::TarvoAPIPublic::NewStub(ours);
  auto b = tvapi::TarvoAPIPublic::NewStub(bare);
  return measure_pair(n, [&](int i) { unary_call(*a, i, list); }, [&](int i) { unary_call(*b, i, list); });
}

// Opens kStreams readers; once `ready()` holds, `push` makes one change. The time from the push to
// the last reader's receipt of a message that came after it; nothing when not every reader had
// one within 30 s.
template <class Ready, class Push>
std::optional<double> stream_fan_out_ms(tvapi::TarvoAsyncAPI::Stub& stub, Ready ready, Push push) {
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs(kStreams);
  std::vector<std::thread> readers;
  std::atomic<bool> changed{false};
  std::atomic<int> received{0};
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point last{};
  for (int i = 0; i < kStreams; ++i) {
    ctxs[i] = std::make_unique<grpc::ClientContext>();
    readers.emplace_back([&, i] {
      auto r = stub.ListenResourceChange(ctxs[i].get(), tvapi::Void());
      tvapi::ResourceChangeInfo m;
      while (r->Read(&m)) {
        if (!changed.load()) continue;
        std::lock_guard<std::mutex> g(mu);
        last = std::max(last, Clock::now());
        ++received;
        cv.notify_all();
        break;
      }
      r->Finish();
    });
  }
  if (!ready()) std::abort();
  changed = true;
  const auto t0 = Clock::now();
  push();
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return received.load() == kStreams; });
  }
  const int got = received.load();
  for (auto& c : ctxs) c->TryCancel();
  for (auto& t : readers) t.join();
  if (got != kStreams) {
    std::fprintf(stderr, "only %d of %d streams received the change\n", got, kStreams);
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(last - t0).count();
}

template <class Ready, class Push>
double fan_out_ms(const std::shared_ptr<grpc::Channel>& ch, Ready ready, Push push) {
  auto stub = tvapi::TarvoAsyncAPI::NewStub(ch);
  const std::optional<double> ms = stream_fan_out_ms(*stub, ready, push);
  if (!ms) std::exit(1);
  return *ms;
}

// ---- the real service ------------------------------------------------------------------------

std::unique_ptr<grpc::ClientContext> deadline_context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

// Tail figures of one kind of call under the mixed load.
struct Tail {
  std::size_t calls = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

Tail tail_of(std::vector<double> ms) {
  Tail t;
  t.calls = ms.size();
  if (ms.empty()) return t;
  std::sort(ms.begin(), ms.end());
  t.p50_ms = ms[ms.size() / 2];
  t.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  t.max_ms = ms.back();
  return t;
}

std::shared_ptr<grpc::Channel> own_channel(const std::string& target) {
  grpc::ChannelArguments cargs;
  cargs.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  cargs.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own, as a separate client has
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), cargs);
}

// 64 clients, each on a connection of its own, for `seconds`: every client goes round Ping, the
// drive list, the group list, the virtual-drive list and one virtual drive's describe, with a
// pause of 20 to 80 ms between calls (none when `pauses` is false). Latencies of the gated reads
// and of Ping.
std::pair<Tail, Tail> mixed_load(int seconds, bool pauses = true) {
  constexpr int kClients = 64;
  std::vector<std::vector<double>> gated(kClients), pings(kClients);
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = tvapi::TarvoAPIPublic::NewStub(own_channel("127.0.0.1:50056"));
      for (int k = c; Clock::now() < end && !failed; ++k) {
        auto ctx = deadline_context();
        const auto t0 = Clock::now();
        grpc::Status st;
        const int kind = k % 5;
        if (kind == 0) {
          tvapi::PingRequest q;
          tvapi::PingReply p;
          st = stub->Ping(ctx.get(), q, &p);
        } else if (kind == 1) {
          tvapi::PhysicalDriveListRequest q;
          q.set_all(true);
          tvapi::PhysicalDriveListReply p;
          st = stub->PhysicalDriveList(ctx.get(), q, &p);
        } else if (kind == 2) {
          tvapi::DriveGroupListRequest q;
          q.set_all(true);
          tvapi::DriveGroupListReply p;
          st = stub->DriveGroupList(ctx.get(), q, &p);
        } else if (kind == 3) {
          tvapi::VirtualDriveListRequest q;
          q.set_all(true);
          tvapi::VirtualDriveListReply p;
          st = stub->VirtualDriveList(ctx.get(), q, &p);
          if (st.ok() && p.virtual_drives_size() != kVds) st = grpc::Status(grpc::StatusCode::INTERNAL, "short list");
        } else {
          tvapi::VirtualDriveDescribeRequest q;
          q.set_dg_id(k % kGroups);
          q.set_vd_id((k / kGroups) % (kVds / kGroups));
          tvapi::VirtualDriveDescribeReply p;
          st = stub->VirtualDriveDescribe(ctx.get(), q, &p);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!st.ok()) {
          std::fprintf(stderr, "client %d: call %d failed: %s\n", c, kind, st.error_message().c_str());
          failed = true;
          break;
        }
        (kind == 0 ? pings : gated)[c].push_back(ms);
        if (pauses) std::this_thread::sleep_for(std::chrono::milliseconds(20 + (k * 37) % 61));
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed) std::exit(1);
  std::vector<double> g, p;
  for (int c = 0; c < kClients; ++c) {
    g.insert(g.end(), gated[c].begin(), gated[c].end());
    p.insert(p.end(), pings[c].begin(), pings[c].end());
  }
  return {tail_of(g), tail_of(p)};
}

// The resident set of process `pid` in MiB (0 when it cannot be read).
double rss_mib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atof(line + 6);
  }
  std::fclose(f);
  return kib / 1024;
}

// `tarvo_server debug` of an installed product tree with 32 drives in 4 groups of 8, each with 8
// virtual drives: the drive list beside the bare server's (`bare`), ManagedResources beside Ping,
// the mixed load of 64 clients, and one change (a drive starting to locate) reaching 256
// listening streams against its bound. 0 when measured.
int real_service_figures(int n, int load_seconds, int memory_load_seconds, const std::shared_ptr<grpc::Channel>& bare, double bare_fan_out_ms,
                         bool own_network) {
  if (!own_network) {
    std::fprintf(stderr, "the real service's figures need a network namespace of their own for 127.0.0.1:50056: "
                         "run bench_rpc as root or under `unshare -rn`\n");
    return 2;
  }
  live::ProductRoot root;
  if (!root.installed()) {
    std::fprintf(stderr, "the install step failed\n");
    return 1;
  }
  const sim::Json world = live::world_with(kDrives);
  root.write_world(world);
  std::vector<std::string> nqns = live::controller_nqns(world);
  nqns.resize(kDrives);
  live::Service service(root);
  if (!service.wait_ready(live::kStartLimit)) {
    std::fprintf(stderr, "the service did not become ready:\n%s\n", root.log().c_str());
    return 1;
  }
  std::vector<std::string> args = {"create", "pd", "-q"};
  args.insert(args.end(), nqns.begin(), nqns.end());
  if (root.run("tarvoctl", args).status != 0) {
    std::fprintf(stderr, "create pd failed\n");
    return 1;
  }
  const int per_group = kDrives / kGroups;
  for (int g = 0; g < kGroups; ++g) {
    const std::string members = std::to_string(g * per_group) + "-" + std::to_string(g * per_group + per_group - 1);
    if (root.run("tarvoctl", {"create", "dg", "-f", "-q", "RAID5", members}).status != 0) {
      std::fprintf(stderr, "create dg %d failed\n", g);
      return 1;
    }
    for (int v = 0; v < kVds / kGroups; ++v) {
      if (root.run("tarvoctl", {"create", "vd", "-f", std::to_string(g), "10G"}).status != 0) {
        std::fprintf(stderr, "create vd on DG%d failed\n", g);
        return 1;
      }
    }
  }

  const double idle_rss = rss_mib(service.pid());
  auto ch = own_channel("127.0.0.1:50056");
  auto pub = tvapi::TarvoAPIPublic::NewStub(ch);
  auto bare_pub = tvapi::TarvoAPIPublic::NewStub(bare);
  auto async_stub = tvapi::TarvoAsyncAPI::NewStub(ch);
  const auto [list, bare_list] =
      measure_pair(n, [&](int i) { unary_call(*pub, i, true); }, [&](int i) { unary_call(*bare_pub, i, true); });
  const auto [resources, ping] = measure_pair(
      n,
      [&](int) {
        auto ctx = deadline_context();
        tvapi::ManagedResourcesInfo p;
        if (!async_stub->ManagedResources(ctx.get(), tvapi::Void(), &p).ok()) std::abort();
      },
      [&](int i) {
        auto ctx = deadline_context();
        tvapi::PingRequest q;
        q.set_seed(uint32_t(i));
        tvapi::PingReply p;
        if (!pub->Ping(ctx.get(), q, &p).ok()) std::abort();
      });
  std::printf("real service, %d drives, %d groups, %d virtual drives, one channel, %d calls per figure, "
              "each in turn with its floor (medians):\n",
              kDrives, kGroups, kVds, n);
  auto against = [&](const char* what, Figure f, const char* floor_name, Figure floor) {
    std::printf("  %-28s %8.1f us; floor (%s): %8.1f us; ratio %.2f; beyond the floor %.1f us (goal: under 1000 us)\n",
                what, f.median_us, floor_name, floor.median_us, f.median_us / floor.median_us,
                f.median_us - floor.median_us);
  };
  against("PhysicalDriveList", list, "the bare server's 32-drive list", bare_list);
  against("ManagedResources", resources, "Ping on the same channel", ping);

  const auto [gated, pinged] = mixed_load(load_seconds);
  std::printf("  mixed load, 64 clients, %d s: gated reads (%zu calls): median %.1f ms, p99 %.1f ms, max %.1f ms; "
              "floor (Ping, %zu calls): median %.1f ms, p99 %.1f ms, max %.1f ms; p99 ratio %.2f "
              "(goal: p99 under 200 ms, max under 1000 ms: %s)\n",
              load_seconds, gated.calls, gated.p50_ms, gated.p99_ms, gated.max_ms, pinged.calls, pinged.p50_ms,
              pinged.p99_ms, pinged.max_ms, gated.p99_ms / pinged.p99_ms,
              gated.p99_ms < 200 && gated.max_ms < 1000 ? "met" : "NOT met");

  // Memory over repeated loads (the same calls, without pauses): the resident set two seconds
  // after each of ten loads, beside the
  // one after the second (the floor: what the first loads have made the service keep).
  constexpr int kLoads = 10;
  std::vector<double> rss;
  for (int i = 0; i < kLoads; ++i) {
    (void)mixed_load(memory_load_seconds, false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss.push_back(rss_mib(service.pid()));
  }
  std::printf("  resident set after each of %d mixed loads of %d s (MiB):", kLoads, memory_load_seconds);
  for (double r : rss) std::printf(" %.1f", r);
  const double most_after_second = *std::max_element(rss.begin() + 2, rss.end());
  std::printf("; at start %.1f; largest after the second %.1f, floor (after the second) %.1f; ratio %.2f "
              "(goal: flat, at most 1.10)\n",
              idle_rss, most_after_second, rss[1], most_after_second / rss[1]);

  // 256 streams; a message counts once the change has been made.
  tvapi::PhysicalDriveEditRequest edit;
  edit.set_pd_id(0);
  edit.set_attr("locating");
  edit.set_val("start");
  tvapi::PhysicalDriveEditReply edited;
  const std::optional<double> fanned = stream_fan_out_ms(
      *async_stub,
      [] {
        // The streams are registered once the service has had them a while (it cannot be asked).
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return true;
      },
      [&] {
        if (!pub->PhysicalDriveEdit(deadline_context().get(), edit, &edited).ok()) std::abort();
      });
  if (!fanned) return 1;
  const double bound = 1000.0 + bare_fan_out_ms;
  std::printf("  %-28s %8.1f ms; bound (the notifier's 1000 ms period + bare fan-out %.1f ms): %.1f ms: %s\n",
              "one change to 256 streams", *fanned, bare_fan_out_ms, bound, *fanned <= bound ? "within" : "NOT within");
  service.signal(SIGINT);
  service.wait_exit(std::chrono::seconds(120));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  const int load_seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 20;
  const int memory_load_seconds = argc > 3 ? std::max(2, std::atoi(argv[3])) : 10;
  // Entered before any server starts, so that every figure runs on the loopback of the same
  // namespace (under `unshare -rn` the namespace given has its loopback down).
  const bool own_network = live::enter_own_network();
  // The simulated machine on the host's real clock: the notifier thread sleeps in real time.
  tarvo_test::TempDir world("tarvo-bench-rpc");
  sim::ScopedMachine machine(world.path());

  auto core = std::make_shared<MemoryCore>();
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  PublicServiceOver<MemoryCore> pub(core);
  PrivateAPIServiceOver<MemoryCore> priv(core);
  AsyncAPIServiceOver<MemoryCore> async(notifier, core);
  async.Initialize();
  int our_port = 0, bare_port = 0;
  auto ours = start({&pub, &priv, &async}, our_port);
  BareService bare;
  BareStreams bare_streams;
  auto floor = start({&bare, &bare_streams}, bare_port);
  if (!ours || !floor) {
    std::fprintf(stderr, "cannot start the servers\n");
    return 1;
  }
  auto our_ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(our_port), grpc::InsecureChannelCredentials());
  auto bare_ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(bare_port), grpc::InsecureChannelCredentials());

  std::printf("gRPC on 127.0.0.1, %d calls per figure\n", n);
  const auto [ping, bare_ping] = unary_pair(our_ch, bare_ch, n, false);
  print_pair("Ping", ping, bare_ping);
  const auto [list, bare_list] = unary_pair(our_ch, bare_ch, n, true);
  print_pair("PhysicalDriveList (32 drives)", list, bare_list);

  const double our_ms = fan_out_ms(
      our_ch,
      [] {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (ResourceUpdateReactor::live() < kStreams && Clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ResourceUpdateReactor::live() >= kStreams;
      },
      [&] {
        notifier->notify({tvapi::TARVO_PD});
        notifier->push_pending();
      });
  const double bare_ms = fan_out_ms(
      bare_ch, [&] { return bare_streams.wait_open(kStreams); }, [&] { bare_streams.push(); });
  std::printf("%-34s ours: %8.2f ms | bare: %8.2f ms | ratio %.2f\n", "one change to 256 streams", our_ms, bare_ms,
              our_ms / bare_ms);

  bare_streams.stop();
  ours->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  ours.reset();
  async.Shutdown();
  // The bare server stays up: its drive list is the real service's floor.
  const int rc = real_service_figures(n, load_seconds, memory_load_seconds, bare_ch, bare_ms, own_network);
  floor->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  floor.reset();
  return rc;
}
