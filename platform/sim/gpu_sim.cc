/*
 * Simulates a CUDA device in host memory: device pointers are invented addresses that a block
 * table maps to real host bytes, and kernels run as host code on the calling thread or on threads
 * of their own. Images, functions and variables are registered first, and a module's variables get
 * memory only when something first uses that module. Device properties are read from the machine's
 * world description on each query, so they can change between calls. One mutex, mu, guards the
 * tables, the launch log and the counters, while the selected device and last error are kept per
 * thread. Calls that support fault injection ask fault() for an error before they do their work.
 */
#include "sim/gpu_sim.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "sim/gpu_sim_impl.h"
#include "sim/machine.h"
#include "sim/report.h"

namespace sim {

using plat::CudaError;

namespace {

// The selected device belongs to the thread, not to a GpuSim: a new thread starts on device 0
// whatever other threads have chosen.
thread_local int t_device = 0;
// Written only by launch_kernel, with success as well as failure, and reset by get_last_error.
// Other calls report errors only through their return value.
thread_local CudaError t_last_error = 0;

constexpr std::size_t kPage = 4096;
// Unused address space left after each block, and also the alignment step for block addresses. It
// makes a pointer that runs off the end of a block fail translation instead of landing in the next
// block.
constexpr std::size_t kGuard = 1 << 16;

// Reads one value and falls back to def both when the key is absent and when the value has the
// wrong type, so a malformed entry costs one field and not the whole profile.
template <class T>
T jget(const Json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end()) return def;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return def;
  }
}
// Returns a reference in both cases: into j, which must outlive it, or to a static empty object.
// Lookups in an absent section therefore simply yield their defaults.
const Json& jsub(const Json& j, const char* key) {
  static const Json empty = Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" as 16 bytes (zeros where it does not parse).
void parse_uuid(const std::string& text, std::uint8_t out[16]) {
  // Zeroing first means that a short id leaves its remaining bytes at 0.
  std::memset(out, 0, 16);
  std::string hex;
  // Skips the four characters of the "GPU-" prefix, then keeps hex digits only, which drops the
  // dashes. The min keeps substr from throwing on text shorter than four characters.
  for (char ch : text.substr(std::min<std::size_t>(4, text.size())))
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
  // Two digits make one byte, so "GPU-0a1b" gives 0x0a, 0x1b and then zeros. An unpaired last
  // digit is ignored, as are digits beyond the sixteenth byte.
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
}

// Rounds up to a multiple of to, which must not be 0. For example, n = 5000 and to = 4096 gives
// 9095 / 4096 = 2, so 8192; an exact multiple stays as it is.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Anonymous pages read as zero and take physical memory only when touched, so a simulated
// allocation may be far larger than what the test really uses. A size of 0 still maps one page,
// because mmap rejects a zero length. Returns null on failure.
std::uint8_t* map_zeroed(std::size_t size) {
  void* p = ::mmap(nullptr, round_up(std::max<std::size_t>(size, 1), kPage), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}
// Must be given the size that was passed to map_zeroed, since the mapped length is recomputed from
// it in the same way.
void unmap_block(std::uint8_t* p, std::size_t size) { ::munmap(p, round_up(std::max<std::size_t>(size, 1), kPage)); }

}  // namespace

// Each field starts from GpuProfile's own default and is replaced only if the JSON holds a usable
// value, so a partial description is valid. Anything other than an object gives the pure defaults.
GpuProfile gpu_profile_from_json(const Json& j) {
  GpuProfile p;
  if (!j.is_object()) return p;
  p.name = jget<std::string>(j, "name", p.name);
  const Json& cc = jsub(j, "compute_capability");
  p.major = jget<int>(cc, "major", p.major);
  p.minor = jget<int>(cc, "minor", p.minor);
  p.sm_count = jget<int>(j, "sm_count", p.sm_count);
  p.memory_bytes = jget<std::uint64_t>(j, "memory_bytes", p.memory_bytes);
  const Json& pci = jsub(j, "pci");
  p.pci_domain = jget<int>(pci, "segment", p.pci_domain);
  p.pci_bus = jget<int>(pci, "bus", p.pci_bus);
  p.pci_device = jget<int>(pci, "device", p.pci_device);
  p.uuid = jget<std::string>(j, "uuid", p.uuid);
  p.driver_version = jget<int>(j, "driver_version", p.driver_version);
  p.smem_per_block = jget<int>(j, "shared_memory_per_block", p.smem_per_block);
  p.smem_per_block_optin = jget<int>(j, "shared_memory_per_block_optin", p.smem_per_block_optin);
  p.stack_size = jget<std::size_t>(j, "stack_size", p.stack_size);
  p.sm_clock_mhz = jget<unsigned>(j, "sm_clock_mhz", p.sm_clock_mhz);
  p.p2p_tokens = jget<bool>(j, "p2p_tokens", p.p2p_tokens);
  p.job_rate = jget<std::uint64_t>(j, "job_rate", p.job_rate);
  return p;
}

// ---- Impl helpers ------------------------------------------------------------------------------

std::optional<GpuProfile> GpuSim::Impl::profile(int ordinal) const {
  // The snapshot is held in a local so that the JSON stays alive while it is parsed. The negative
  // check must come before the cast to size_t, where -1 would become a huge index. This function
  // does not take mu, which lets callers use it with or without the lock. An exception is reported
  // and then looks like an absent device.
  try {
    const auto world = machine.world().snapshot();
    auto it = world->find("gpus");
    if (it == world->end() || !it->is_array() || ordinal < 0 || std::size_t(ordinal) >= it->size()) return std::nullopt;
    return gpu_profile_from_json((*it)[std::size_t(ordinal)]);
  } catch (const std::exception& e) {
    report_sim_error(e);
    return std::nullopt;
  }
}

std::optional<GpuProfile> GpuSim::Impl::current_profile() const { return profile(t_device); }

std::optional<CudaError> GpuSim::Impl::fault(const char* call, std::string_view target) {
  // Fault rules are matched on "cuda." plus the call name, for example "cuda.malloc", along with
  // the target, which is a kernel or variable name where the caller has one.
  const std::string name = std::string("cuda.") + call;
  // A hit whose error is 0 does not fail the call; the caller carries on as if nothing had
  // matched.
  if (auto hit = machine.faults().check(name, target); hit && hit->error) return static_cast<CudaError>(hit->error);
  return std::nullopt;
}

// Maps a device range to host memory, or returns null unless the whole range lies inside one
// block. Callers hold mu, and the result is valid only while that block exists.
std::uint8_t* GpuSim::Impl::translate(plat::DevPtr dev, std::size_t size) const {
  // upper_bound finds the first block that starts after dev, so the one before it is the only
  // block that could contain dev. If there is none before it, dev lies below all blocks.
  auto it = blocks.upper_bound(dev);
  if (it == blocks.begin()) return nullptr;
  --it;
  const std::uint64_t off = dev - it->first;
  // Comparing size with the space left avoids an overflow in off + size. In a block of 100 bytes,
  // offset 40 with size 60 passes and size 61 fails. Offset 100 fails even for size 0.
  if (off >= it->second.size || size > it->second.size - off) return nullptr;
  return it->second.host + off;
}

// Gives host memory a device address and records it; callers hold mu. Addresses only grow and are
// not reused, so a stale pointer to a freed block does not start to resolve to a newer one.
plat::DevPtr GpuSim::Impl::add_block(std::uint8_t* host, std::size_t size, Block::Kind kind) {
  const plat::DevPtr dev = next_dev;
  // The size is rounded up to the guard step and one more step is added. A 100-byte block advances
  // next_dev by 65536 + 65536 = 131072, and one of 65537 bytes by 196608.
  next_dev += round_up(std::max<std::size_t>(size, 1), kGuard) + kGuard;
  blocks[dev] = Block{host, size, kind};
  return dev;
}

// Checks that the module can run on the current device and, the first time, gives its variables
// memory. Called with mu held before a function or variable of the module is used.
CudaError GpuSim::Impl::load_module(plat::CudaModule id) {
  auto it = modules.find(id);
  if (it == modules.end()) return plat::kCudaErrorInvalidResourceHandle;
  Module& m = it->second;
  // The device's profile may change under a test: the image is checked against it on every use.
  const auto prof = current_profile();
  if (!prof) return plat::kCudaErrorNoDevice;
  if (!m.code) return plat::kCudaErrorInvalidKernelImage;
  if (!code_image_carries(prof->major, prof->minor)) return plat::kCudaErrorNoKernelImageForDevice;
  // Comes after the image checks on purpose: a module that is already loaded must still fail when
  // the device no longer suits it.
  if (m.loaded) return 0;
  for (auto& [key, v] : vars) {
    // Variables that already have an address are skipped. If a mapping fails halfway, loaded stays
    // false and the next call continues with those that are left, without mapping any twice.
    if (v.module != id || v.dev) continue;
    std::uint8_t* host = map_zeroed(v.size);
    if (!host) return plat::kCudaErrorMemoryAllocation;
    v.dev = add_block(host, v.size, Block::Kind::symbol);
  }
  m.loaded = true;
  return 0;
}

// Resolves a host-side variable address to its record and guarantees that dev is set when it
// returns 0. On an error out is left untouched. Needs mu held.
CudaError GpuSim::Impl::var_of(const void* host_var, Var*& out) {
  auto it = vars.find(host_var);
  if (it == vars.end()) return plat::kCudaErrorInvalidSymbol;
  if (CudaError rc = load_module(it->second.module)) return rc;
  if (!it->second.dev) {
    // Registered after its module was loaded.
    std::uint8_t* host = map_zeroed(it->second.size);
    if (!host) return plat::kCudaErrorMemoryAllocation;
    it->second.dev = add_block(host, it->second.size, Block::Kind::symbol);
  }
  out = &it->second;
  return 0;
}

// memmove allows source and destination to overlap. A size of 0 does nothing, so callers may pass
// null pointers in that case.
void GpuSim::Impl::copy_bytes(void* dst, const void* src, std::size_t size) const {
  if (size) std::memmove(dst, src, size);
}

// ---- GpuSim ------------------------------------------------------------------------------------

GpuSim::GpuSim(Machine& machine) : impl_(std::make_unique<Impl>(machine)) { impl_->streams[0]; }

// Raises stopping before waiting, then joins every run, and only after that unmaps memory, so that
// no kernel thread is left using a block when it goes away.
GpuSim::~GpuSim() {
  Impl& d = *impl_;
  d.stopping = true;
  std::vector<std::shared_ptr<Impl::Run>> runs;
  {
    // The runs are collected under mu but joined without it: each kernel thread takes mu as it
    // finishes, so joining with the lock held would deadlock.
    std::lock_guard g(d.mu);
    for (auto& [id, s] : d.streams) runs.insert(runs.end(), s.runs.begin(), s.runs.end());
    runs.insert(runs.end(), d.orphans.begin(), d.orphans.end());
  }
  for (auto& r : runs) r->join();
  // Registered blocks point at the caller's own memory, so they are not unmapped here.
  for (auto& [dev, b] : d.blocks)
    if (b.kind != Impl::Block::Kind::registered) unmap_block(b.host, b.size);
}

// Returns null when the machine has no CUDA interface or has one of another type.
std::shared_ptr<GpuSim> GpuSim::of(Machine& machine) {
  return std::dynamic_pointer_cast<GpuSim>(machine.interfaces().cuda);
}

std::vector<GpuLaunch> GpuSim::launches() const {
  std::lock_guard g(impl_->mu);
  return impl_->launch_log;
}
void GpuSim::clear_launches() {
  std::lock_guard g(impl_->mu);
  impl_->launch_log.clear();
}
int GpuSim::primary_ctx_refs() const {
  std::lock_guard g(impl_->mu);
  return impl_->ctx_refs;
}
std::size_t GpuSim::registered_host_ranges() const {
  std::lock_guard g(impl_->mu);
  return impl_->registered.size();
}
std::size_t GpuSim::allocations() const {
  std::lock_guard g(impl_->mu);
  return impl_->live_allocs;
}
int GpuSim::resident_kernels_running() const { return impl_->running.load(); }

// Returns true as soon as no resident kernel runs, or false if the limit passes first. The count
// changes under mu and each change is notified, so a wakeup cannot slip between the test and the
// wait.
bool GpuSim::wait_resident_idle(std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->running_changed.wait_for(l, limit, [&] { return impl_->running.load() == 0; });
}
bool GpuSim::wait_resident_running(int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->running_changed.wait_for(l, limit, [&] { return impl_->running.load() >= n; });
}

// The lock covers only the lookup. The returned pointer aliases the live device bytes and dangles
// once the block is freed.
void* GpuSim::host_view(plat::DevPtr dev, std::size_t size) const {
  std::lock_guard g(impl_->mu);
  return impl_->translate(dev, size);
}

// Finds a variable by name and loads its module if need be, so looking at it can allocate its
// memory. Any failure, including a device the image does not fit, gives null.
void* GpuSim::symbol_view(const std::string& name) {
  std::lock_guard g(impl_->mu);
  auto it = impl_->var_by_name.find(name);
  if (it == impl_->var_by_name.end()) return nullptr;
  Impl::Var* v = nullptr;
  if (impl_->var_of(it->second, v)) return nullptr;
  return impl_->translate(v->dev, v->size);
}

// Holds one pending assert: a second call replaces the first, whereas drive failures and cc events
// are appended to what is already queued.
void GpuSim::inject_assert(std::uint32_t code, std::vector<GpuPrintLine> lines) {
  std::lock_guard g(impl_->mu);
  impl_->assert_injection = Impl::AssertInjection{code, std::move(lines)};
}
void GpuSim::inject_drive_failure(int instance, std::int32_t state) {
  std::lock_guard g(impl_->mu);
  impl_->drive_failures.emplace_back(instance, state);
}
void GpuSim::inject_cc_events(std::vector<std::uint64_t> events) {
  std::lock_guard g(impl_->mu);
  impl_->cc_events.insert(impl_->cc_events.end(), events.begin(), events.end());
}
void GpuSim::hang_warp(int kernel, int block, int warp) {
  std::lock_guard g(impl_->mu);
  impl_->hung_warps.emplace(kernel, block, warp);
}

// ---- code image registration ---------------------------------------------------------------------

CudaError GpuSim::register_image(const void* image, std::size_t size, plat::CudaModule& module) {
  Impl& d = *impl_;
  if (auto e = d.fault("register_image")) return *e;
  std::lock_guard g(d.mu);
  if (auto it = d.images.find(image); it != d.images.end()) {
    module = it->second;
    return 0;
  }
  constexpr std::string_view kMagic = "TVGPUIMG1 ";
  // strnlen limits the scan to size bytes, so an image without a terminating zero is not read past
  // its end.
  const std::string_view text(static_cast<const char*>(image), strnlen(static_cast<const char*>(image), size));
  if (text.substr(0, kMagic.size()) != kMagic) return plat::kCudaErrorInvalidKernelImage;
  const std::string name(text.substr(kMagic.size()));
  // Numbering by table size is unique only because modules are not removed. Ids start at 1, so 0
  // is not a valid module.
  const plat::CudaModule id = d.modules.size() + 1;
  // A name for which there is no code still registers successfully; load_module rejects it with an
  // invalid-image error on first use.
  d.modules[id] = Impl::Module{name, code_module(name), false};
  d.images[image] = id;
  module = id;
  return 0;
}

CudaError GpuSim::register_function(plat::CudaModule module, const void* host_function, const char* name) {
  Impl& d = *impl_;
  std::lock_guard g(d.mu);
  if (!d.modules.count(module)) return plat::kCudaErrorInvalidResourceHandle;
  // try_emplace keeps the first registration, so registering a function again succeeds without
  // resetting attributes set on it since.
  d.functions.try_emplace(host_function, Impl::Function{module, name});
  return 0;
}

CudaError GpuSim::register_var(plat::CudaModule module, const void* host_var, const char* name, std::size_t size,
                               bool external) {
  Impl& d = *impl_;
  std::lock_guard g(d.mu);
  if (!d.modules.count(module)) return plat::kCudaErrorInvalidResourceHandle;
  // The final 0 is the device address and means "no memory yet"; load_module or var_of fills it in
  // later. The name index is updated only for a new host address, and if two variables share a
  // name the later one is found.
  if (d.vars.try_emplace(host_var, Impl::Var{module, name, size, external, 0}).second) d.var_by_name[name] = host_var;
  return 0;
}

// ---- devices -----------------------------------------------------------------------------------

CudaError GpuSim::get_device_count(int& count) {
  Impl& d = *impl_;
  count = 0;
  if (auto e = d.fault("get_device_count")) return *e;
  while (d.profile(count)) ++count;
  return count ? 0 : plat::kCudaErrorNoDevice;
}

CudaError GpuSim::set_device(int ordinal) {
  Impl& d = *impl_;
  if (auto e = d.fault("set_device")) return *e;
  // Device 0 is probed first to tell "there are no devices" from "this ordinal does not exist". On
  // failure the thread keeps its earlier selection.
  if (!d.profile(0)) return plat::kCudaErrorNoDevice;
  if (!d.profile(ordinal)) return plat::kCudaErrorInvalidDevice;
  t_device = ordinal;
  return 0;
}

CudaError GpuSim::set_device_flags(unsigned flags) {
  Impl& d = *impl_;
  if (auto e = d.fault("set_device_flags")) return *e;
  std::lock_guard g(d.mu);
  d.device_flags = flags;
  return 0;
}

CudaError GpuSim::get_device_properties(plat::CudaDeviceProp& prop, int ordinal) {
  Impl& d = *impl_;
  if (auto e = d.fault("get_device_properties")) return *e;
  const auto p = d.profile(ordinal);
  if (!p) return plat::kCudaErrorInvalidDevice;
  // Resets the whole struct, so nothing from an earlier query survives in fields that are not
  // filled below.
  prop = {};
  prop.name = p->name;
  parse_uuid(p->uuid, prop.uuid);
  prop.total_global_mem = p->memory_bytes;
  prop.major = p->major;
  prop.minor = p->minor;
  prop.multi_processor_count = p->sm_count;
  prop.pci_domain_id = p->pci_domain;
  prop.pci_bus_id = p->pci_bus;
  prop.pci_device_id = p->pci_device;
  prop.shared_mem_per_block = std::uint64_t(p->smem_per_block);
  return 0;
}

CudaError GpuSim::device_get_attribute(int& value, plat::CudaDeviceAttr attr, int ordinal) {
  Impl& d = *impl_;
  if (auto e = d.fault("device_get_attribute")) return *e;
  const auto p = d.profile(ordinal);
  if (!p) return plat::kCudaErrorInvalidDevice;
  switch (attr) {
    case plat::CudaDeviceAttr::max_shared_memory_per_block: value = p->smem_per_block; return 0;
    case plat::CudaDeviceAttr::max_shared_memory_per_block_optin: value = p->smem_per_block_optin; return 0;
    case plat::CudaDeviceAttr::multiprocessor_count: value = p->sm_count; return 0;
  }
  return plat::kCudaErrorInvalidValue;
}

CudaError GpuSim::device_get_limit(std::size_t& value, plat::CudaLimit limit) {
  Impl& d = *impl_;
  if (auto e = d.fault("device_get_limit")) return *e;
  if (limit != plat::CudaLimit::stack_size) return plat::kCudaErrorInvalidValue;
  const auto p = d.current_profile();
  if (!p) return plat::kCudaErrorNoDevice;
  std::lock_guard g(d.mu);
  // A value set through device_set_limit wins over the profile. There is one such value for the
  // whole simulator, not one per device.
  value = d.stack_size.value_or(p->stack_size);
  return 0;
}

CudaError GpuSim::device_set_limit(plat::CudaLimit limit, std::size_t value) {
  Impl& d = *impl_;
  if (auto e = d.fault("device_set_limit")) return *e;
  if (limit != plat::CudaLimit::stack_size) return plat::kCudaErrorInvalidValue;
  std::lock_guard g(d.mu);
  d.stack_size = value;
  return 0;
}

CudaError GpuSim::driver_get_version(int& version) {
  Impl& d = *impl_;
  if (auto e = d.fault("driver_get_version")) return *e;
  const auto p = d.current_profile();
  // Without a device the version is reported as 0 and the call still succeeds.
  version = p ? p->driver_version : 0;
  return 0;
}

// Waits for the runs of all streams, including destroyed ones, and returns the first error found
// among them. Finished runs are then dropped, so their errors are not reported by a later
// synchronize.
CudaError GpuSim::device_synchronize() {
  Impl& d = *impl_;
  if (auto e = d.fault("device_synchronize")) return *e;
  std::vector<std::shared_ptr<Impl::Run>> runs;
  {
    // Copying the shared pointers keeps the runs alive while mu is released for the joins; the
    // kernel threads need mu in order to finish.
    std::lock_guard g(d.mu);
    for (auto& [id, s] : d.streams) runs.insert(runs.end(), s.runs.begin(), s.runs.end());
    runs.insert(runs.end(), d.orphans.begin(), d.orphans.end());
  }
  CudaError rc = 0;
  for (auto& r : runs) {
    r->join();
    if (!rc) rc = r->error.load();
  }
  std::lock_guard g(d.mu);
  for (auto& [id, s] : d.streams)
    std::erase_if(s.runs, [](const auto& r) { return r->done.load(); });
  std::erase_if(d.orphans, [](const auto& r) { return r->done.load(); });
  return rc;
}

// Reading clears the value, so a second call in a row returns 0.
CudaError GpuSim::get_last_error() {
  const CudaError e = t_last_error;
  t_last_error = 0;
  return e;
}

std::string GpuSim::get_error_string(CudaError error) {
  switch (error) {
    case 0: return "no error";
    case plat::kCudaErrorInvalidValue: return "invalid argument";
    case plat::kCudaErrorMemoryAllocation: return "out of memory";
    case plat::kCudaErrorInitializationError: return "initialization error";
    case plat::kCudaErrorInvalidConfiguration: return "invalid configuration argument";
    case plat::kCudaErrorInvalidSymbol: return "invalid device symbol";
    case plat::kCudaErrorInvalidDevicePointer: return "invalid device pointer";
    case plat::kCudaErrorInvalidDeviceFunction: return "invalid device function";
    case plat::kCudaErrorNoDevice: return "no CUDA-capable device is detected";
    case plat::kCudaErrorInvalidDevice: return "invalid device ordinal";
    case plat::kCudaErrorInvalidKernelImage: return "device kernel image is invalid";
    case plat::kCudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case plat::kCudaErrorInvalidResourceHandle: return "invalid resource handle";
    case plat::kCudaErrorNotReady: return "device not ready";
    case plat::kCudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case plat::kCudaErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case plat::kCudaErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case 700: return "an illegal memory access was encountered";
    case plat::kCudaErrorLaunchFailure: return "unspecified launch failure";
    default: return "unknown error";
  }
}

// ---- memory ------------------------------------------------------------------------------------

CudaError GpuSim::malloc(plat::DevPtr& ptr, std::size_t size) {
  Impl& d = *impl_;
  ptr = 0;
  if (auto e = d.fault("malloc")) return *e;
  const auto p = d.current_profile();
  if (!p) return plat::kCudaErrorNoDevice;
  std::lock_guard g(d.mu);
  if (size == 0 || d.allocated_bytes + size > p->memory_bytes) return plat::kCudaErrorMemoryAllocation;
  std::uint8_t* host = map_zeroed(size);
  if (!host) return plat::kCudaErrorMemoryAllocation;
  ptr = d.add_block(host, size, Impl::Block::Kind::alloc);
  d.allocated_bytes += size;
  ++d.live_allocs;
  return 0;
}

CudaError GpuSim::free(plat::DevPtr ptr) {
  Impl& d = *impl_;
  if (auto e = d.fault("free")) return *e;
  if (ptr == 0) return 0;
  std::lock_guard g(d.mu);
  // Only the exact start of a block matches, so a pointer into its middle is refused. The kind
  // check keeps variables and registered host memory from being freed through this call.
  auto it = d.blocks.find(ptr);
  if (it == d.blocks.end() || it->second.kind != Impl::Block::Kind::alloc) return plat::kCudaErrorInvalidValue;
  unmap_block(it->second.host, it->second.size);
  d.allocated_bytes -= it->second.size;
  --d.live_allocs;
  d.blocks.erase(it);
  return 0;
}

CudaError GpuSim::memset(plat::DevPtr ptr, int value, std::size_t size) {
  Impl& d = *impl_;
  if (auto e = d.fault("memset")) return *e;
  std::lock_guard g(d.mu);
  std::uint8_t* p = d.translate(ptr, size);
  if (!p) return plat::kCudaErrorInvalidValue;
  std::memset(p, value, size);
  return 0;
}

// The addresses are plain integers because either side may be a host pointer or a simulated one,
// and kind says which. Copying happens at once, with mu held.
CudaError GpuSim::memcpy(std::uint64_t dst, std::uint64_t src, std::size_t size, plat::CudaMemcpyKind kind) {
  Impl& d = *impl_;
  if (auto e = d.fault("memcpy")) return *e;
  std::lock_guard g(d.mu);
  void* to = nullptr;
  const void* from = nullptr;
  using K = plat::CudaMemcpyKind;
  switch (kind) {
    case K::host_to_host: to = reinterpret_cast<void*>(dst); from = reinterpret_cast<const void*>(src); break;
    case K::host_to_device: to = d.translate(dst, size); from = reinterpret_cast<const void*>(src); break;
    case K::device_to_host: to = reinterpret_cast<void*>(dst); from = d.translate(src, size); break;
    case K::device_to_device: to = d.translate(dst, size); from = d.translate(src, size); break;
    // Each address is looked up among the device blocks and taken as a host pointer if it is not
    // found. This depends on simulated addresses being distinct from real host addresses.
    case K::default_kind: {
      std::uint8_t* t = d.translate(dst, size);
      const std::uint8_t* f = d.translate(src, size);
      to = t ? static_cast<void*>(t) : reinterpret_cast<void*>(dst);
      from = f ? static_cast<const void*>(f) : reinterpret_cast<const void*>(src);
      break;
    }
    default: return plat::kCudaErrorInvalidMemcpyDirection;
  }
  // A null side is accepted for a zero-size copy, which does nothing.
  if ((!to || !from) && size) return plat::kCudaErrorInvalidValue;
  d.copy_bytes(to, from, size);
  return 0;
}

CudaError GpuSim::memcpy_async(std::uint64_t dst, std::uint64_t src, std::size_t size, plat::CudaMemcpyKind kind,
                               plat::CudaStream stream) {
  Impl& d = *impl_;
  if (auto e = d.fault("memcpy_async")) return *e;
  {
    std::lock_guard g(d.mu);
    // Only checks that the stream exists. The copy does not wait for kernels running on it and is
    // complete when the call returns.
    if (!d.streams.count(stream)) return plat::kCudaErrorInvalidResourceHandle;
  }
  // The lock must be released by now, since memcpy takes it again. memcpy also makes its own fault
  // check, so a fault set on "cuda.memcpy" reaches this call too.
  return memcpy(dst, src, size, kind);
}

CudaError GpuSim::host_register(void* host, std::size_t size, unsigned flags) {
  Impl& d = *impl_;
  if (auto e = d.fault("host_register")) return *e;
  if (!host || size == 0) return plat::kCudaErrorInvalidValue;
  std::lock_guard g(d.mu);
  const auto h = reinterpret_cast<std::uintptr_t>(host);
  // Overlap with an earlier registration.
  auto it = d.registered.upper_bound(h + size - 1);
  if (it != d.registered.begin()) {
    --it;
    const Impl::Block& b = d.blocks.at(it->second);
    if (it->first + b.size > h) return plat::kCudaErrorHostMemoryAlreadyRegistered;
  }
  // The block points straight at the caller's memory, so host and device see each other's writes
  // without a copy. The memory must outlive the registration.
  d.registered[h] = d.add_block(static_cast<std::uint8_t*>(host), size, Impl::Block::Kind::registered);
  return 0;
}

CudaError GpuSim::host_unregister(void* host) {
  Impl& d = *impl_;
  if (auto e = d.fault("host_unregister")) return *e;
  std::lock_guard g(d.mu);
  // Needs the exact address that was registered, not one inside the range.
  auto it = d.registered.find(reinterpret_cast<std::uintptr_t>(host));
  if (it == d.registered.end()) return plat::kCudaErrorHostMemoryNotRegistered;
  // Only the table entries go; the memory still belongs to the caller. The block is erased first
  // because its key is read from the entry removed next.
  d.blocks.erase(it->second);
  d.registered.erase(it);
  return 0;
}

CudaError GpuSim::host_get_device_pointer(plat::DevPtr& ptr, void* host, unsigned flags) {
  Impl& d = *impl_;
  ptr = 0;
  if (auto e = d.fault("host_get_device_pointer")) return *e;
  std::lock_guard g(d.mu);
  const auto h = reinterpret_cast<std::uintptr_t>(host);
  // Addresses inside a registered range work too: if host address 1000 was registered as device
  // address D, then 1040 gives D + 40, provided that the range is longer than 40 bytes.
  auto it = d.registered.upper_bound(h);
  if (it == d.registered.begin()) return plat::kCudaErrorInvalidValue;
  --it;
  const Impl::Block& b = d.blocks.at(it->second);
  if (h - it->first >= b.size) return plat::kCudaErrorInvalidValue;
  ptr = it->second + (h - it->first);
  return 0;
}

// ---- device variables ----------------------------------------------------------------------------

CudaError GpuSim::get_symbol_address(plat::DevPtr& ptr, const void* symbol) {
  Impl& d = *impl_;
  ptr = 0;
  std::lock_guard g(d.mu);
  auto it = d.vars.find(symbol);
  // The variable's name is the fault target, so a rule can hit one variable only. An injected
  // fault takes precedence over the unknown-symbol error.
  if (auto e = d.fault("get_symbol_address", it == d.vars.end() ? "" : it->second.name)) return *e;
  Impl::Var* v = nullptr;
  if (CudaError rc = d.var_of(symbol, v)) return rc;
  ptr = v->dev;
  return 0;
}

CudaError GpuSim::memcpy_to_symbol(const void* symbol, const void* src, std::size_t size, std::size_t offset,
                                   plat::CudaMemcpyKind kind) {
  Impl& d = *impl_;
  std::lock_guard g(d.mu);
  auto it = d.vars.find(symbol);
  if (auto e = d.fault("memcpy_to_symbol", it == d.vars.end() ? "" : it->second.name)) return *e;
  Impl::Var* v = nullptr;
  if (CudaError rc = d.var_of(symbol, v)) return rc;
  // Testing offset first keeps the subtraction from wrapping. For a 16-byte variable, offset 12
  // allows 4 bytes but not 5. Offset 16 with size 0 passes; translate then gives null, which
  // copy_bytes ignores.
  if (offset > v->size || size > v->size - offset) return plat::kCudaErrorInvalidValue;
  if (kind != plat::CudaMemcpyKind::host_to_device && kind != plat::CudaMemcpyKind::default_kind)
    return plat::kCudaErrorInvalidMemcpyDirection;
  d.copy_bytes(d.translate(v->dev + offset, size), src, size);
  return 0;
}

CudaError GpuSim::memcpy_from_symbol_async(void* dst, const void* symbol, std::size_t size, std::size_t offset,
                                           plat::CudaMemcpyKind kind, plat::CudaStream stream) {
  Impl& d = *impl_;
  std::lock_guard g(d.mu);
  auto it = d.vars.find(symbol);
  if (auto e = d.fault("memcpy_from_symbol_async", it == d.vars.end() ? "" : it->second.name)) return *e;
  // The stream has to exist but is not waited for: the bytes are copied before the call returns,
  // as they stand at that moment.
  if (!d.streams.count(stream)) return plat::kCudaErrorInvalidResourceHandle;
  Impl::Var* v = nullptr;
  if (CudaError rc = d.var_of(symbol, v)) return rc;
  if (offset > v->size || size > v->size - offset) return plat::kCudaErrorInvalidValue;
  if (kind != plat::CudaMemcpyKind::device_to_host && kind != plat::CudaMemcpyKind::default_kind)
    return plat::kCudaErrorInvalidMemcpyDirection;
  d.copy_bytes(dst, d.translate(v->dev + offset, size), size);
  return 0;
}

// ---- streams -----------------------------------------------------------------------------------

CudaError GpuSim::stream_create(plat::CudaStream& stream) {
  Impl& d = *impl_;
  stream = 0;
  if (auto e = d.fault("stream_create")) return *e;
  std::lock_guard g(d.mu);
  stream = d.next_stream++;
  // Indexing creates the empty entry, and that entry is what makes the handle valid in later
  // calls.
  d.streams[stream];
  return 0;
}

CudaError GpuSim::stream_destroy(plat::CudaStream stream) {
  Impl& d = *impl_;
  if (auto e = d.fault("stream_destroy")) return *e;
  std::lock_guard g(d.mu);
  auto it = d.streams.find(stream);
  // Stream 0 is the default stream made by the constructor and cannot be destroyed.
  if (stream == 0 || it == d.streams.end()) return plat::kCudaErrorInvalidResourceHandle;
  // Work still running finishes on its own; the device keeps it.
  d.orphans.insert(d.orphans.end(), it->second.runs.begin(), it->second.runs.end());
  d.streams.erase(it);
  return 0;
}

// Joins the runs that were on the stream when the call began and returns the first error among
// them. It blocks until those kernels end, so for a resident kernel something else has to make it
// stop.
CudaError GpuSim::stream_synchronize(plat::CudaStream stream) {
  Impl& d = *impl_;
  if (auto e = d.fault("stream_synchronize")) return *e;
  std::vector<std::shared_ptr<Impl::Run>> runs;
  {
    std::lock_guard g(d.mu);
    auto it = d.streams.find(stream);
    if (it == d.streams.end()) return plat::kCudaErrorInvalidResourceHandle;
    runs = it->second.runs;
  }
  CudaError rc = 0;
  for (auto& r : runs) {
    r->join();
    if (!rc) rc = r->error.load();
  }
  std::lock_guard g(d.mu);
  // Looks the stream up again because another thread may have destroyed it while mu was free
  // during the joins.
  if (auto it = d.streams.find(stream); it != d.streams.end())
    std::erase_if(it->second.runs, [](const auto& r) { return r->done.load(); });
  return rc;
}

// Does not block and does not report a run's error: a failed kernel that has finished counts as
// ready, and its error comes out of a synchronize.
CudaError GpuSim::stream_query(plat::CudaStream stream) {
  Impl& d = *impl_;
  std::lock_guard g(d.mu);
  auto it = d.streams.find(stream);
  if (it == d.streams.end()) return plat::kCudaErrorInvalidResourceHandle;
  for (auto& r : it->second.runs)
    if (!r->done.load()) return plat::kCudaErrorNotReady;
  return 0;
}

// ---- kernels -----------------------------------------------------------------------------------

CudaError GpuSim::func_set_attribute(const void* function, plat::CudaFuncAttr attr, int value) {
  Impl& d = *impl_;
  std::lock_guard g(d.mu);
  auto it = d.functions.find(function);
  if (auto e = d.fault("func_set_attribute", it == d.functions.end() ? "" : it->second.name)) return *e;
  if (it == d.functions.end()) return plat::kCudaErrorInvalidDeviceFunction;
  if (CudaError rc = d.load_module(it->second.module)) return rc;
  const auto p = d.current_profile();
  if (!p) return plat::kCudaErrorNoDevice;
  switch (attr) {
    case plat::CudaFuncAttr::preferred_shared_memory_carveout:
      // A percentage from 0 to 100, or -1 for no preference, as in CUDA.
      if (value < -1 || value > 100) return plat::kCudaErrorInvalidValue;
      it->second.carveout = value;
      return 0;
    case plat::CudaFuncAttr::max_dynamic_shared_memory_size:
      // launch_kernel later refuses more dynamic shared memory than this value, so a kernel that
      // needs it must have the attribute set before it is launched.
      if (value < 0 || value > p->smem_per_block_optin) return plat::kCudaErrorInvalidValue;
      it->second.max_dynamic_smem = value;
      return 0;
  }
  return plat::kCudaErrorInvalidValue;
}

CudaError GpuSim::func_get_attributes(plat::CudaFuncAttributes& attrs, const void* function) {
  Impl& d = *impl_;
  std::lock_guard g(d.mu);
  auto it = d.functions.find(function);
  if (auto e = d.fault("func_get_attributes", it == d.functions.end() ? "" : it->second.name)) return *e;
  if (it == d.functions.end()) return plat::kCudaErrorInvalidDeviceFunction;
  if (CudaError rc = d.load_module(it->second.module)) return rc;
  const Impl::Module& m = d.modules.at(it->second.module);
  const CodeKernel* k = m.code ? code_kernel(*m.code, it->second.name) : nullptr;
  if (!k) return plat::kCudaErrorInvalidDeviceFunction;
  attrs = {};
  attrs.shared_size_bytes = k->static_smem;
  attrs.max_dynamic_shared_size_bytes = it->second.max_dynamic_smem;
  attrs.preferred_shmem_carveout = it->second.carveout;
  // The same limit that launch_kernel applies to the threads of a block.
  attrs.max_threads_per_block = 1024;
  attrs.num_regs = 64;
  return 0;
}

// Checks a launch, logs it, and then starts it. Resident kernels, those with a primary or
// secondary body, get their own thread and the call returns at once; any other kernel has run to
// its end when the call returns.
CudaError GpuSim::launch_kernel(const void* function, plat::Dim3 grid, plat::Dim3 block, void** args,
                                std::size_t shared_mem, plat::CudaStream stream) {
  Impl& d = *impl_;
  GpuLaunch rec;
  rec.grid = grid;
  rec.block = block;
  rec.shared_mem = shared_mem;
  rec.stream = stream;
  const CodeKernel* kernel = nullptr;
  // Every exit after the lookup goes through here, so refused launches are logged as well. It
  // appends to launch_log, so mu must be held.
  auto finish = [&](CudaError rc) {
    rec.result = rc;
    t_last_error = rc;
    d.launch_log.push_back(rec);
    return rc;
  };
  std::unique_lock l(d.mu);
  auto it = d.functions.find(function);
  // The name is copied before the checks so that it can serve as fault target and appear in the
  // log entry even if the launch is refused.
  if (it != d.functions.end()) rec.kernel = it->second.name;
  l.unlock();
  if (auto e = d.fault("launch_kernel", rec.kernel)) {
    l.lock();
    return finish(*e);
  }
  l.lock();
  if (it == d.functions.end()) return finish(plat::kCudaErrorInvalidDeviceFunction);
  if (CudaError rc = d.load_module(it->second.module)) return finish(rc);
  const Impl::Module& m = d.modules.at(it->second.module);
  kernel = m.code ? code_kernel(*m.code, it->second.name) : nullptr;
  if (!kernel) return finish(plat::kCudaErrorInvalidDeviceFunction);
  for (std::size_t i = 0; i < kernel->params.size(); ++i) {
    std::uint64_t v = 0;
    // params[i] is the parameter's size in bytes and must not exceed 8. The value lands in a
    // zeroed 64-bit word without sign extension: on a little-endian host a 4-byte -1 is recorded
    // as 0xFFFFFFFF. A null entry is recorded as 0.
    if (args && args[i]) std::memcpy(&v, args[i], kernel->params[i]);
    rec.args.push_back(v);
  }
  if (!d.streams.count(stream)) return finish(plat::kCudaErrorInvalidResourceHandle);
  const auto p = d.current_profile();
  if (!p) return finish(plat::kCudaErrorNoDevice);
  // Widening the first factor keeps the product from being computed in 32 bits. A 32 x 32 x 1
  // block has 1024 threads and passes; 33 x 32 x 1 has 1056 and is refused.
  const std::uint64_t threads = std::uint64_t(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 || threads > 1024)
    return finish(plat::kCudaErrorInvalidConfiguration);
  if (kernel->params.size() && !args) return finish(plat::kCudaErrorInvalidValue);
  // The dynamic part must fit what the function was allowed, where a negative setting counts as 0.
  // Dynamic and static memory together must fit the opt-in limit: with 1000 static bytes and a
  // limit of 5000, 4000 dynamic bytes pass and 4001 do not.
  if (shared_mem > std::size_t(std::max(it->second.max_dynamic_smem, 0)) ||
      shared_mem + kernel->static_smem > std::size_t(p->smem_per_block_optin))
    return finish(plat::kCudaErrorInvalidValue);
  // The resident grids stay on their multiprocessors for good: a primary grid that cannot sit
  // beside the secondary grid's 3 blocks would never run.
  if (kernel->body == KernelBody::primary && std::uint64_t(grid.x) + 3 > std::uint64_t(p->sm_count))
    return finish(plat::kCudaErrorLaunchOutOfResources);
  // Only the x extent is compared. With 8 multiprocessors a primary grid can be up to 5 wide and a
  // secondary one up to 8.
  if (kernel->body == KernelBody::secondary && grid.x > std::uint64_t(p->sm_count))
    return finish(plat::kCudaErrorLaunchOutOfResources);
  // Logged before the kernel starts, so the recorded result means only that the launch was
  // accepted. What goes wrong in a resident kernel later is kept in its Run.
  finish(0);
  const std::vector<std::uint64_t> values = rec.args;
  if (kernel->body == KernelBody::primary || kernel->body == KernelBody::secondary) {
    auto run = std::make_shared<Impl::Run>();
    // The stream's list owns the run, and the thread holds only a raw pointer to it. That works
    // because a run is dropped from the lists only once done is set, after which the thread no
    // longer touches it.
    d.streams[stream].runs.push_back(run);
    // Counted before the thread exists, so wait_resident_idle cannot report idle between this
    // call's return and the kernel's first step.
    ++d.running;
    d.running_changed.notify_all();
    Impl::Run* r = run.get();
    // The arguments are captured by value because the thread outlives this call. d is captured by
    // reference, which holds because the destructor joins the runs.
    run->thread = std::thread([&d, kernel, values, grid, r] {
      run_code_kernel(d, *kernel, values, grid, r);
      {
        // The count and done change together under mu, so a reader holding the lock never sees one
        // without the other.
        std::lock_guard g(d.mu);
        --d.running;
        r->done = true;
      }
      d.running_changed.notify_all();
    });
    return 0;
  }
  // Released so that other threads can use the simulator while this kernel runs on the calling
  // thread.
  l.unlock();
  run_code_kernel(d, *kernel, values, grid, nullptr);
  return 0;
}

// ---- driver API --------------------------------------------------------------------------------

plat::CuResult GpuSim::cu_device_get(plat::CuDevice& device, int ordinal) {
  Impl& d = *impl_;
  if (auto e = d.fault("cu_device_get")) return *e;
  if (!d.profile(ordinal)) return plat::kCuErrorInvalidDevice;
  device = ordinal;
  return 0;
}

plat::CuResult GpuSim::cu_device_primary_ctx_retain(plat::CuContext& ctx, plat::CuDevice device) {
  Impl& d = *impl_;
  if (auto e = d.fault("cu_device_primary_ctx_retain")) return *e;
  if (!d.profile(device)) return plat::kCuErrorInvalidDevice;
  std::lock_guard g(d.mu);
  // One count for all devices. The handle depends only on the device number, so retaining the same
  // device again gives the same context.
  ++d.ctx_refs;
  ctx = 0xC0000000ull + std::uint64_t(device);
  return 0;
}

plat::CuResult GpuSim::cu_device_primary_ctx_release(plat::CuDevice device) {
  Impl& d = *impl_;
  if (auto e = d.fault("cu_device_primary_ctx_release")) return *e;
  std::lock_guard g(d.mu);
  // A release without a matching retain is refused, which keeps the count from going below 0.
  if (d.ctx_refs == 0) return plat::kCuErrorInvalidValue;
  --d.ctx_refs;
  return 0;
}

plat::CuResult GpuSim::cu_mem_alloc(plat::DevPtr& ptr, std::size_t size) {
  Impl& d = *impl_;
  if (auto e = d.fault("cu_mem_alloc")) return *e;
  // malloc makes its own fault check, so rules for either name apply. Whatever malloc's error was,
  // the caller sees out of memory.
  return malloc(ptr, size) ? plat::kCuErrorOutOfMemory : plat::kCuSuccess;
}

// Has no fault point of its own; a fault on "cuda.free" applies. Freeing 0 succeeds, as in free.
plat::CuResult GpuSim::cu_mem_free(plat::DevPtr ptr) { return free(ptr) ? plat::kCuErrorInvalidValue : 0; }

plat::CuResult GpuSim::cu_pointer_get_attribute(plat::CuP2pTokens& out, plat::CuPointerAttr attr, plat::DevPtr ptr) {
  Impl& d = *impl_;
  if (auto e = d.fault("cu_pointer_get_attribute")) return *e;
  const auto p = d.current_profile();
  if (!p || attr != plat::CuPointerAttr::p2p_tokens) return plat::kCuErrorInvalidValue;
  if (!p->p2p_tokens) return plat::kCuErrorNotSupported;
  std::lock_guard g(d.mu);
  // One byte is enough to prove that ptr lies inside an existing block, of whatever kind. The
  // token is then the address itself.
  if (!d.translate(ptr, 1)) return plat::kCuErrorInvalidValue;
  out.p2p_token = ptr;
  out.va_space_token = 1;
  return 0;
}

// ---- management --------------------------------------------------------------------------------

plat::NvmlReturn GpuSim::nvml_init() {
  Impl& d = *impl_;
  if (auto e = d.fault("nvml_init")) return *e;
  std::lock_guard g(d.mu);
  // A flag and not a count: one shutdown ends the session however many times init was called.
  d.nvml = true;
  return 0;
}

plat::NvmlReturn GpuSim::nvml_shutdown() {
  std::lock_guard g(impl_->mu);
  if (!impl_->nvml) return plat::kNvmlErrorUninitialized;
  impl_->nvml = false;
  return 0;
}

// Walks the devices in order and compares ids in a normal form: each profile's id is parsed to
// bytes and written back in lower case with dashes. The uuid passed in is not normalised, so it
// must already have that form.
plat::NvmlReturn GpuSim::nvml_device_get_handle_by_uuid(const std::string& uuid, plat::NvmlDevice& device) {
  Impl& d = *impl_;
  if (auto e = d.fault("nvml_device_get_handle_by_uuid")) return *e;
  {
    std::lock_guard g(d.mu);
    if (!d.nvml) return plat::kNvmlErrorUninitialized;
  }
  for (int i = 0;; ++i) {
    const auto p = d.profile(i);
    if (!p) return plat::kNvmlErrorNotFound;
    std::uint8_t bytes[16];
    parse_uuid(p->uuid, bytes);
    std::string canonical = "GPU-";
    static const char* hex = "0123456789abcdef";
    for (int b = 0; b < 16; ++b) {
      canonical += hex[bytes[b] >> 4];
      canonical += hex[bytes[b] & 15];
      // Dashes after bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups.
      if (b == 3 || b == 5 || b == 7 || b == 9) canonical += '-';
    }
    if (canonical == uuid) {
      // Handles are the ordinal plus 1, so device 0 has handle 1 and 0 is not a valid handle.
      device = std::uint64_t(i) + 1;
      return 0;
    }
  }
}

plat::NvmlReturn GpuSim::nvml_device_get_clock_info(plat::NvmlDevice device, plat::NvmlClockType type, unsigned& mhz) {
  Impl& d = *impl_;
  if (auto e = d.fault("nvml_device_get_clock_info")) return *e;
  // Undoes the plus 1 of the handle. Handle 0 becomes ordinal -1, which has no profile and so
  // gives an invalid-argument error.
  const auto p = d.profile(int(device) - 1);
  if (!p) return plat::kNvmlErrorInvalidArgument;
  mhz = type == plat::NvmlClockType::sm || type == plat::NvmlClockType::graphics ? p->sm_clock_mhz : 7000;
  return 0;
}

std::string GpuSim::nvml_error_string(plat::NvmlReturn result) {
  switch (result) {
    case 0: return "Success";
    case plat::kNvmlErrorUninitialized: return "Uninitialized";
    case plat::kNvmlErrorInvalidArgument: return "Invalid Argument";
    case plat::kNvmlErrorNotFound: return "Not Found";
    default: return "Unknown Error";
  }
}

namespace {
// Installs the simulator only if the machine has no CUDA interface yet, so one that was put there
// earlier stays in place.
const ComponentRegistration kGpuRegistration("gpu", [](Machine& m) {
  if (!m.interfaces().cuda) m.interfaces().cuda = std::make_shared<GpuSim>(m);
});
}  // namespace

}  // namespace sim
