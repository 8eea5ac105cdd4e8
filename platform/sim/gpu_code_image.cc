// The simulated GPU code image: the modules gpu_if, gpu_queue and flush_dma with their kernels,
// and what the kernels of gpu_queue do on the simulated GPU. The contract they keep with the
// service is written down in gpu_kernels.md beside this file.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "sim/clock.h"
#include "sim/gpu_sim_impl.h"
#include "sim/machine.h"
#include "sim/report.h"

namespace sim {

namespace {

// Compute capabilities the image carries code for (SASS for 7.5, code for 8.6).
constexpr std::pair<int, int> kCarried[] = {{7, 5}, {8, 6}};

const std::vector<CodeModule>& modules() {
  static const std::vector<CodeModule> m = {
      {"gpu_if",
       {{"read_ptr", {8, 8}, 0, KernelBody::read_ptr}, {"set_dbl", {8, 4}, 0, KernelBody::set_dbl}}},
      {"gpu_queue",
       {{"f78", {8, 4}, 0, KernelBody::f78},
        {"f79", {4, 4}, 0, KernelBody::f79},
        {"f80", {}, 0, KernelBody::none},
        {"f81", {}, 0, KernelBody::f81},
        {"gpu_nvme_main", {4}, 2048, KernelBody::primary},
        {"gpu_k2", {4}, 1024, KernelBody::secondary}}},
      {"flush_dma", {{"f7", {}, 0, KernelBody::none}}},
  };
  return m;
}

// ---- control page offsets the kernels use -----------------------------------------------------
constexpr std::size_t kDgWork = 8, kDgRecord = 288;
constexpr std::size_t kRequest = 2312, kAck = 2320, kPdState = 2328, kRebuildPos = 2456, kRebuildList = 2712, kJobPos = 2744,
                      kJobEnd = 2752, kJobDg = 2760, kCcPending = 2762, kRebuildCount = 2764, kHbPrimary = 2768,
                      kHbSecondary = 3056, kAssert = 3676;
constexpr std::uint16_t kDgsRecovery = 5, kDgsInit = 7, kDgsResync = 8;
constexpr std::uint8_t kPdsRebuild = 5;
constexpr std::size_t kCcEventMax = 8192;
constexpr std::size_t kRecord = 256;

template <class T>
T ld(std::uint8_t* page, std::size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(page + off)).load(std::memory_order_acquire);
}
template <class T>
void st(std::uint8_t* page, std::size_t off, T v) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(page + off)).store(v, std::memory_order_release);
}

// One print record in the layout the host's print channel reads. Records whose text and
// arguments do not fit carry the overflow mark (format offset 0).
std::array<std::uint8_t, kRecord> print_record(const GpuPrintLine& line) {
  std::array<std::uint8_t, kRecord> r{};
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&r[at], &v, 2); };
  put16(0, 0xC811);
  std::size_t slot = 8;
  bool fits = true;
  for (const GpuPrintArg& a : line.args) {
    std::vector<std::uint8_t> value;
    switch (a.kind) {
      case GpuPrintArg::Kind::i32: {
        const auto v = static_cast<std::int32_t>(a.i);
        value.resize(4);
        std::memcpy(value.data(), &v, 4);
        break;
      }
      case GpuPrintArg::Kind::i64: value.resize(8); std::memcpy(value.data(), &a.i, 8); break;
      case GpuPrintArg::Kind::f32: {
        const auto f = static_cast<float>(a.d);
        value.resize(4);
        std::memcpy(value.data(), &f, 4);
        break;
      }
      case GpuPrintArg::Kind::f64: value.resize(8); std::memcpy(value.data(), &a.d, 8); break;
      case GpuPrintArg::Kind::text: value.assign(a.s.begin(), a.s.end()); value.push_back(0); break;
    }
    const std::size_t take = 8 + std::max<std::size_t>(8, (value.size() + 7) / 8 * 8);
    if (slot + take > kRecord) {
      fits = false;
      break;
    }
    const auto len = static_cast<std::uint32_t>(value.size());
    std::memcpy(&r[slot], &len, 4);
    std::memcpy(&r[slot + 8], value.data(), value.size());
    slot += take;
  }
  if (!fits || slot + 8 + line.format.size() + 1 > kRecord) {
    put16(2, 0);
    return r;
  }
  put16(2, static_cast<std::uint16_t>(slot));
  std::memcpy(&r[slot + 8], line.format.data(), line.format.size());
  return r;
}

GpuSim::Impl::Var* var_named(GpuSim::Impl& d, const char* name) {
  auto it = d.var_by_name.find(name);
  if (it == d.var_by_name.end()) return nullptr;
  GpuSim::Impl::Var* v = nullptr;
  return d.var_of(it->second, v) ? nullptr : v;
}

// Writes the lines as print records at printfBufferPtr and advances it (mu held).
void write_print_records(GpuSim::Impl& d, const std::vector<GpuPrintLine>& lines) {
  auto* vbuf = var_named(d, "globalPrintfBuffer");
  auto* vptr = var_named(d, "printfBufferPtr");
  auto* vlen = var_named(d, "printfBufferLength");
  if (!vbuf || !vptr || !vlen) return;
  std::uint64_t buf = 0, ptr = 0;
  std::uint32_t len = 0;
  std::memcpy(&buf, d.translate(vbuf->dev, 8), 8);
  std::memcpy(&ptr, d.translate(vptr->dev, 8), 8);
  std::memcpy(&len, d.translate(vlen->dev, 4), 4);
  len = len / kRecord * kRecord;
  if (!buf || len == 0 || ptr < buf) return;
  for (const GpuPrintLine& line : lines) {
    const std::uint64_t off = (ptr - buf) % len / kRecord * kRecord;
    std::uint8_t* at = d.translate(buf + off, kRecord);
    if (!at) return;
    const auto rec = print_record(line);
    std::memcpy(at, rec.data(), kRecord);
    ptr += kRecord;
  }
  std::memcpy(d.translate(vptr->dev, 8), &ptr, 8);
}

// Appends queued consistency-check events while the pending flag is clear (mu held).
void append_cc_events(GpuSim::Impl& d, std::uint8_t* page) {
  if (d.cc_events.empty() || ld<std::uint16_t>(page, kCcPending) != 0) return;
  auto* vnr = var_named(d, "cc_event_nr");
  auto* vlist = var_named(d, "cc_event_list");
  if (!vnr || !vlist) return;
  auto* nr = reinterpret_cast<std::uint32_t*>(d.translate(vnr->dev, 4));
  auto* list = reinterpret_cast<std::uint64_t*>(d.translate(vlist->dev, kCcEventMax * 8));
  std::uint32_t n = std::atomic_ref<std::uint32_t>(*nr).load();
  while (!d.cc_events.empty() && n < kCcEventMax) {
    list[n++] = d.cc_events.front();
    d.cc_events.pop_front();
  }
  std::atomic_ref<std::uint32_t>(*nr).store(n);
  st<std::uint16_t>(page, kCcPending, 1);
}

// The background job of the running kernels.
struct Job {
  int dg = -1;
  std::uint64_t start = 0, end = 0;
  std::chrono::steady_clock::time_point since{};
};

// A group in rescue serves reads of what is left and is given no job: nothing would end one there
// (the host follows rebuilds, initialisation, resynchronisation and checks), and a job that never
// ends would hold the one job of every launch, and with it the rebuilds of all other groups.
bool needs_job(std::uint8_t* page, int g) {
  const std::size_t rec = kDgWork + kDgRecord * std::size_t(g);
  if (ld<std::uint8_t>(page, rec + 4) == 0) return false;
  const auto state = ld<std::uint16_t>(page, rec + 2);
  return state == kDgsRecovery || state == kDgsInit || state == kDgsResync ||
         ld<std::uint8_t>(page, rec + 5) != 0 || ld<std::uint8_t>(page, rec + 7) != 0;
}

// Where a group's background job ends, in 512-byte sectors along each member (the unit of the
// positions the host hands in and reads back): the member size the record's mode, member count and
// block count give; a RAID10 that is not zero-initialising goes over half of it. The block count
// itself for a mode the kernels do not know.
std::uint64_t job_end_of(std::uint8_t* page, std::size_t rec) {
  const std::uint16_t mode = ld<std::uint16_t>(page, rec);
  const std::uint64_t n = ld<std::uint8_t>(page, rec + 4);
  const std::uint64_t b = ld<std::uint64_t>(page, rec + 16);
  switch (mode) {
    case 1: return n ? b / n * 8 : 0;                      // RAID0
    case 2: return b * 8;                                  // RAID1
    case 3: {                                              // RAID10
      const std::uint64_t sectors = n ? 2 * b / n * 8 : 0;
      return ld<std::uint8_t>(page, rec + 7) != 0 ? sectors : sectors / 2;
    }
    case 4: return n > 1 ? b / (n - 1) * 8 : 0;            // RAID5
    case 5: return n > 2 ? b / (n - 2) * 8 : 0;            // RAID6
    default: return b;
  }
}

void step_job(GpuSim::Impl& d, std::uint8_t* page, Job& job, std::uint64_t rate) {
  const auto now = d.machine.clock().steady_now();
  if (job.dg < 0) {
    for (int g = 0; g < 4; ++g) {
      if (!needs_job(page, g)) continue;
      const std::size_t rec = kDgWork + kDgRecord * std::size_t(g);
      job = Job{g, ld<std::uint64_t>(page, rec + 24), job_end_of(page, rec), now};
      // The drives being rebuilt: members in the rebuild state while the group recovers. A
      // rebuild goes on from the lowest rebuild position of those drives (the record's start is
      // the group's sync position, all ones when no initialisation or resync is pending).
      std::uint32_t count = 0;
      if (ld<std::uint16_t>(page, rec + 2) == kDgsRecovery) {
        const std::uint8_t members = ld<std::uint8_t>(page, rec + 4);
        std::uint64_t from = ~0ull;
        for (std::uint32_t i = 0; i < members && i < 32; ++i) {
          const std::size_t m = rec + 32 + 8 * i;
          if (ld<std::uint8_t>(page, m + 1) != kPdsRebuild) continue;
          const std::uint8_t inst = ld<std::uint8_t>(page, m);
          st<std::uint8_t>(page, kRebuildList + count++, inst);
          if (inst < 32) from = std::min(from, ld<std::uint64_t>(page, kRebuildPos + 8 * std::size_t(inst)));
        }
        if (count > 0) job.start = from;
      }
      // A start beyond the end (nothing left to do) stays at the end.
      job.start = std::min(job.start, job.end);
      st<std::uint64_t>(page, kJobPos, job.start);
      st<std::uint64_t>(page, kJobEnd, job.end);
      st<std::int16_t>(page, kJobDg, static_cast<std::int16_t>(g));
      st<std::uint32_t>(page, kRebuildCount, count);
      break;
    }
    if (job.dg < 0) return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - job.since).count();
  const long double done = (long double)rate * (long double)std::max<std::int64_t>(elapsed, 0) / 1e9L;
  const std::uint64_t span = job.end > job.start ? job.end - job.start : 0;
  const std::uint64_t pos = job.start + (done >= (long double)span ? span : static_cast<std::uint64_t>(done));
  st<std::uint64_t>(page, kJobPos, pos);
}

// Takes the first GPU's "inject" object out of world.json and queues what it asks for.
void apply_world(GpuSim::Impl& d) {
  try {
    const auto world = d.machine.world().snapshot();
    auto gpus = world->find("gpus");
    if (gpus == world->end() || !gpus->is_array() || gpus->empty() || !(*gpus)[0].contains("inject")) return;
    Json inj;
    d.machine.world().update([&](Json& w) {
      auto& gpu = w["gpus"][0];
      if (!gpu.is_object() || !gpu.contains("inject")) return false;
      inj = gpu["inject"];
      gpu.erase("inject");
      return true;
    });
    if (!inj.is_object()) return;
    std::lock_guard g(d.mu);
    if (auto a = inj.find("assert"); a != inj.end() && a->is_object()) {
      GpuSim::Impl::AssertInjection ai;
      ai.code = a->value("code", 1u);
      for (const auto& l : a->value("lines", Json::array()))
        if (l.is_string()) ai.lines.push_back({l.get<std::string>(), {}});
      d.assert_injection = ai;
    }
    for (const auto& f : inj.value("drive_failures", Json::array()))
      if (f.is_object()) d.drive_failures.emplace_back(f.value("instance", -1), f.value("state", 3));
    for (const auto& e : inj.value("cc_events", Json::array()))
      if (e.is_number_unsigned() || e.is_number_integer()) d.cc_events.push_back(e.get<std::uint64_t>());
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
}

void resident_loop(GpuSim::Impl& d, bool primary, plat::Dim3 grid, GpuSim::Impl::Run& run) {
  const int blocks = primary ? static_cast<int>(std::min<unsigned>(grid.x, 6)) : static_cast<int>(std::min<unsigned>(grid.x, 3));
  const int warps = primary ? 12 : 32;
  const std::size_t hb = primary ? kHbPrimary : kHbSecondary;
  const int kernel = primary ? 1 : 2;
  Job job;
  std::uint64_t rate = 1 << 20;
  int tick = 0;
  if (primary) {
    if (auto p = d.current_profile()) rate = p->job_rate;
  }
  while (!d.stopping.load()) {
    std::uint8_t* page = nullptr;
    {
      std::lock_guard g(d.mu);
      page = d.translate(d.ipc_dev, 4096);
    }
    if (!page) {
      run.error = 700;  // the control page is gone: the kernels fault
      return;
    }
    if (ld<std::uint64_t>(page, kRequest) != ld<std::uint64_t>(page, kAck)) return;
    if (ld<std::uint32_t>(page, kAssert) != 0) return;
    {
      std::lock_guard g(d.mu);
      for (int b = 0; b < blocks; ++b)
        for (int w = 0; w < warps; ++w)
          if (!d.hung_warps.count({kernel, b, w})) st<std::uint32_t>(page, hb + 4 * std::size_t(warps * b + w), 0);
    }
    if (primary) {
      if (tick++ % 16 == 0) apply_world(d);
      std::lock_guard g(d.mu);
      if (d.assert_injection) {
        write_print_records(d, d.assert_injection->lines);
        st<std::uint32_t>(page, kAssert, d.assert_injection->code ? d.assert_injection->code : 1);
        d.assert_injection.reset();
        return;
      }
      for (const auto& [inst, state] : d.drive_failures)
        if (inst >= 0 && inst < 32) st<std::int32_t>(page, kPdState + 4 * std::size_t(inst), state);
      d.drive_failures.clear();
      step_job(d, page, job, rate);
      if (job.dg >= 0 && ld<std::uint8_t>(page, kDgWork + kDgRecord * std::size_t(job.dg) + 5) != 0)
        append_cc_events(d, page);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

const CodeModule* code_module(std::string_view name) {
  for (const auto& m : modules())
    if (name == m.name) return &m;
  return nullptr;
}

const CodeKernel* code_kernel(const CodeModule& m, std::string_view name) {
  for (const auto& k : m.kernels)
    if (name == k.name) return &k;
  return nullptr;
}

bool code_image_carries(int major, int minor) {
  return std::any_of(std::begin(kCarried), std::end(kCarried),
                     [&](const auto& cc) { return cc.first == major && cc.second == minor; });
}

void run_code_kernel(GpuSim::Impl& d, const CodeKernel& k, const std::vector<std::uint64_t>& args, plat::Dim3 grid,
                     GpuSim::Impl::Run* run) {
  switch (k.body) {
    case KernelBody::none: return;
    case KernelBody::f81: {
      std::lock_guard g(d.mu);
      d.resources_ready = true;
      return;
    }
    case KernelBody::f78: {
      std::lock_guard g(d.mu);
      d.ipc_dev = args[0];
      d.cpu_count = static_cast<std::int32_t>(args[1]);
      if (auto* v = var_named(d, "ipc")) std::memcpy(d.translate(v->dev, 8), &args[0], 8);
      return;
    }
    case KernelBody::f79: {
      std::lock_guard g(d.mu);
      d.queue_count = static_cast<std::int32_t>(args[0]);
      d.primary_blocks = static_cast<std::int32_t>(args[1]);
      return;
    }
    case KernelBody::read_ptr: {
      std::lock_guard g(d.mu);
      auto* from = d.translate(args[0], 4);
      auto* to = d.translate(args[1], 4);
      if (from && to) std::memcpy(to, from, 4);
      return;
    }
    case KernelBody::set_dbl: {
      std::lock_guard g(d.mu);
      if (auto* to = d.translate(args[0], 4)) std::memcpy(to, &args[1], 4);
      return;
    }
    case KernelBody::primary:
    case KernelBody::secondary:
      if (run) resident_loop(d, k.body == KernelBody::primary, grid, *run);
      return;
  }
}

}  // namespace sim
