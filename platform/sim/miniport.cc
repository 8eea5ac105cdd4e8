// The simulated miniport as a component of the machine: its construction, its physical-memory
// arena, the device file and the service-command envelope every command arrives in.

#include "sim/miniport_impl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <system_error>

namespace sim {

using namespace miniport_detail;

namespace {

// Size of queue-memory buffer i of the prealloc description.
std::uint64_t prealloc_size(std::size_t i) {
  // The bounds are inclusive, so buffer 512 is still 64 KiB and 513 is 16 KiB. Buffers 1 to 512
  // take 32 MiB, 513 to 1024 take 8 MiB, 1025 to 3104 take 65 MiB and 3105 to 5184 take 16.25 MiB.
  // setup_arena lays them end to end but starts the pools at the fixed kPreallocRegion, so the sum
  // has to stay within that region.
  if (i == 0) return 4096;
  if (i <= 512) return 65536;
  if (i <= 1024) return 16384;
  if (i <= 3104) return 32768;
  if (i <= 5184) return 8192;
  return 4096;
}

// Registry of the miniports of live machines.
struct Registry {
  std::mutex mu;
  // Weak references, so an entry does not keep a miniport alive.
  std::map<const Machine*, std::weak_ptr<Miniport>> map;
};
Registry& registry() {
  // Allocated once and not deleted, so it stays usable while static objects are torn down at exit.
  static Registry* r = new Registry;
  return *r;
}

class MiniportFile : public DeviceFile {
 public:
  MiniportFile(std::shared_ptr<Miniport> mp, std::uint16_t node) : mp_(std::move(mp)), node_(node) {}
  void ioctl(std::shared_ptr<IoctlRequest> request) override { mp_->handle(std::move(request)); }
  bool numa_node(std::uint16_t& node, WinError& error) override {
    node = node_;
    error = 0;
    return true;
  }

 private:
  // Shared ownership: an open file keeps the miniport, and with it the arena, alive.
  std::shared_ptr<Miniport> mp_;
  std::uint16_t node_;
};

}  // namespace

Miniport::Impl::~Impl() {
  {
    std::lock_guard g(timer_mu);
    // Set under timer_mu so that a waiter cannot test the flag, miss the notify below and then
    // sleep on.
    stopping = true;
  }
  timer_cv.notify_all();
  std::multimap<std::uint32_t, std::thread> ts;
  {
    std::lock_guard g(threads_mu);
    // Swapped out so that the joins run without threads_mu; a thread that takes it on its way out
    // would otherwise deadlock with them. The joins come before the unmapping and closing, which
    // must not happen under a running thread.
    ts.swap(threads);
  }
  for (auto& [key, t] : ts) t.join();
  if (arena) ::munmap(arena, arena_size);
  if (lock_fd >= 0) ::close(lock_fd);
  if (maps_fd >= 0) ::close(maps_fd);
  if (state_fd >= 0) ::close(state_fd);
}

void Miniport::Impl::setup_arena(const Json& world) {
  const Json& mp_cfg = jobj(world, "miniport");
  const Json& pages = jobj(mp_cfg, "dma_pool_pages");
  // The floor of 2 pages leaves at least one page in each half when a pool is split below.
  const std::uint32_t kern_pages = std::clamp<std::uint32_t>(jnum(pages, "kernel", 2048), 2, 65536);
  const std::uint32_t gpu_pages = std::clamp<std::uint32_t>(jnum(pages, "gpu", 2048), 2, 65536);
  const std::uint32_t nodes = std::clamp<std::uint32_t>(jnum(jobj(world, "machine"), "numa_nodes", 1), 1, 8);

  const std::uint64_t pools_size = std::uint64_t(nodes) * (kern_pages + gpu_pages) * kPage;
  // Layout from kArenaPhysBase up: the queue buffers, then for each node its kernel pool and its
  // GPU pool, then the BAR slots. The address arithmetic below has to follow the same order.
  arena_size = kPreallocRegion + pools_size + kBarSlots * kBarSize;
  // Physical memory outlives the service as the driver does: the arena is a sparse file of the
  // machine, mapped shared (an anonymous mapping when the file cannot be made).
  void* p = MAP_FAILED;
  {
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    const auto path = state_dir / "memory";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      struct stat st {};
      // The file only grows: one that is already large enough keeps its size and content. The
      // mapping stays valid after the descriptor is closed.
      if (::fstat(fd, &st) == 0 &&
          (static_cast<std::uint64_t>(st.st_size) >= arena_size || ::ftruncate(fd, static_cast<off_t>(arena_size)) == 0)) {
        p = ::mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
      }
      ::close(fd);
    }
  }
  // The private fallback serves this process alone, and its content ends with the mapping.
  if (p == MAP_FAILED) {
    p = ::mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (p == MAP_FAILED) {
    // A null arena is the mark of failure: get_dma_pool and get_prealloc_mem answer
    // kErrorNotEnoughMemory and map_addr refuses every range.
    arena = nullptr;
    arena_size = 0;
    return;
  }
  arena = static_cast<std::uint8_t*>(p);

  std::uint64_t at = kArenaPhysBase;
  for (std::size_t i = 0; i < mp::kPreallocBuffers; ++i) {
    prealloc[i] = at;
    at += prealloc_size(i);
  }
  at = kArenaPhysBase + kPreallocRegion;
  pool.nr_nodes = nodes;
  pool.kern_pages = kern_pages;
  pool.gpu_pages = gpu_pages;
  pool.kern_extra_pages = kern_pages / 2;
  pool.gpu_extra_pages = gpu_pages / 2;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    pool.node_ids[n] = static_cast<std::uint8_t>(n);
    pool.kern_pool[n] = at;
    // The table starts where the first half ends: with 2048 kernel pages, kern_extra_pages is 1024
    // and the table lies 1024 pages into the pool. With an odd count the second half is one page
    // longer.
    pool.kern_table[n] = at + std::uint64_t(pool.kern_extra_pages) * kPage;
    at += std::uint64_t(kern_pages) * kPage;
    pool.gpu_pool[n] = at;
    pool.gpu_table[n] = at + std::uint64_t(pool.gpu_extra_pages) * kPage;
    at += std::uint64_t(gpu_pages) * kPage;
  }
  bar_base = at;
}

// Takes the injection at the head of the sub-command's queue. A positive count is used up call by
// call and the entry goes at zero, so a count of 2 serves two calls; a negative count stays at the
// head and hides whatever is queued behind it.
std::optional<Miniport::Impl::Injection> Miniport::Impl::take_injection(std::uint32_t sub_code) {
  std::lock_guard g(mu);
  auto it = injections.find(sub_code);
  if (it == injections.end() || it->second.empty()) return std::nullopt;
  Injection inj = it->second.front();
  if (it->second.front().count > 0 && --it->second.front().count == 0) it->second.erase(it->second.begin());
  return inj;
}

Miniport::Miniport(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {
  // Needed before setup_arena, which creates the memory file in this directory.
  impl_->state_dir = driver_state_dir(machine.world().dir());
  Json world = Json::object();
  try {
    world = *machine.world().snapshot();
  } catch (const std::exception& e) {
    // A world that cannot be read is reported, and the arena is then built from the defaults.
    report_sim_error(e);
  }
  impl_->setup_arena(world);
  impl_->rearm_vd_disks();
}

Miniport::~Miniport() = default;

std::shared_ptr<Miniport> Miniport::of(Machine& machine) {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.map.find(&machine);
  // Null both for a machine without an entry and for one whose miniport is already gone.
  return it == r.map.end() ? nullptr : it->second.lock();
}

std::shared_ptr<DeviceFile> Miniport::open(std::string_view path, const plat::OpenArgs& args, WinError& error) {
  const auto world = impl_->machine.world().snapshot();
  if (resolve_path(*world, path).kind != PathTarget::Kind::miniport) {
    error = plat::kErrorFileNotFound;
    return nullptr;
  }
  error = 0;
  // Read once per open: a later change of the world's node shows only in files opened after it.
  const auto node = static_cast<std::uint16_t>(jnum(jobj(*world, "miniport"), "numa_node", 0));
  return std::make_shared<MiniportFile>(shared_from_this(), node);
}

void Miniport::handle(std::shared_ptr<IoctlRequest> request) {
  Impl& d = *impl_;
  if (request->code != mp::kServiceIoctl) {
    request->complete(IoResult::failure(plat::kErrorInvalidFunction));
    return;
  }
  const std::vector<std::uint8_t>& in = request->input;
  MiniportEnvelope rec;
  rec.control_code = request->code;
  rec.bytes = in;
  rec.out_size = static_cast<std::uint32_t>(request->output.size());
  mp::EnvelopeHeader hdr{};
  // The copy is bounded by the input, so a short envelope leaves the rest of the header zero.
  if (in.size() >= 8) std::memcpy(&hdr, in.data(), std::min<std::size_t>(in.size(), sizeof(hdr)));
  rec.sub_code = in.size() >= 8 ? hdr.sub_code : 0;
  // An envelope is 12 header bytes, the payload and a zero word. With a 4-byte payload,
  // total_length is 20, payload_length is 4, and the zero word sits at bytes 16 to 19. The size
  // test comes first so that the subtraction of 16 cannot wrap.
  rec.valid = in.size() >= 16 && hdr.total_length == in.size() && hdr.payload_length == in.size() - 16 &&
              all_zero(in.data() + in.size() - 4, 4);
  {
    // Logged before the verdict, so refused envelopes can be seen too. A request with another
    // control code has already returned and is not logged.
    std::lock_guard g(d.mu);
    d.log.push_back(rec);
    while (d.log.size() > kEnvelopeLogLimit) d.log.pop_front();
  }
  if (!rec.valid) {
    request->complete(IoResult::failure(plat::kErrorInvalidParameter));
    return;
  }
  const std::uint32_t code = hdr.sub_code;
  const std::span<const std::uint8_t> payload(in.data() + 12, hdr.payload_length);

  // Taken only for valid envelopes, and before the fault check: a counted injection is spent even
  // if a fault then ends the command.
  auto inj = d.take_injection(code);
  if (inj && inj->kind == Impl::Injection::Kind::fail) {
    request->complete(IoResult::failure(inj->error));
    return;
  }
  if (inj && inj->kind == Impl::Injection::Kind::pending_cancel) {
    // Decided up front: the command does not run; it stays pending until cancelled (995).
    request->end_on_cancel();
    return;
  }
  if (auto hit = d.machine.faults().check("miniport.service", miniport_command_name(code), code); hit && hit->error) {
    request->complete(IoResult::failure(static_cast<WinError>(hit->error)));
    return;
  }

  // The handler writes to a separate buffer, so the caller's output stays untouched when the
  // command fails, and a delayed answer can be carried until it is due.
  std::vector<std::uint8_t> answer(request->output.size());
  IoResult result;
  // The command itself does not run here; bytes beyond the caller's buffer are cut off.
  if (inj && inj->kind == Impl::Injection::Kind::odd) {
    const std::size_t n = std::min(answer.size(), inj->output.size());
    std::copy_n(inj->output.begin(), n, answer.begin());
    result = IoResult::success(static_cast<std::uint32_t>(n));
  } else {
    try {
      result = d.execute(code, payload, answer);
    } catch (const std::exception& e) {
      report_sim_error(e);
      result = IoResult::failure(plat::kErrorGenFailure);
    }
  }

  if (inj && inj->kind == Impl::Injection::Kind::pending) {
    // Decided up front: the command has run; its answer arrives `delay` later on the machine's clock.
    request->complete_at(d.machine.clock().steady_now() + inj->delay, result, std::move(answer));
    return;
  }
  if (result.ok) {
    std::copy_n(answer.begin(), std::min<std::size_t>(result.bytes, request->output.size()), request->output.begin());
  }
  request->complete(result);
}

namespace {

const ComponentRegistration kMiniportRegistration("miniport", [](Machine& m) {
  auto mp = std::make_shared<Miniport>(m);
  m.device_io().add_component(miniport_interface_path(), mp);
  Registry& r = registry();
  std::lock_guard g(r.mu);
  // Drops entries of miniports that are gone, so the map does not grow with each machine made. The
  // assignment below replaces a leftover entry if a new machine has the address of an old one.
  for (auto it = r.map.begin(); it != r.map.end();) {
    it = it->second.expired() ? r.map.erase(it) : std::next(it);
  }
  r.map[&m] = mp;
});

}  // namespace

}  // namespace sim
