/*
 * Loads the shared tables into the GPU's variables and runs the RAID kernels from launch to stop.
 * GpuResources::init comes first: it fills the device variables and builds the per-node page
 * tables. run_kernels then does one round: it decides whether to launch, primes the control page,
 * runs the set-up kernels, starts the two resident grids on separate streams and watches them.
 * Host and kernels talk through the IPC page, while the launching thread and those that kick it
 * use the lock and the two condition variables in the launch inputs. A kick ends the round
 * normally; an assertion or a finished report parks the thread.
 */
#include "raid/gpu/gpu_launch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include "common/errors.h"
#include "common/logger.h"
#include "plat/platform.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/gpu_image.h"

namespace {

constexpr std::uint64_t kPage = 4096;

// Copies from the start of the variable, so size must not exceed the size the symbol was
// registered with. Non-zero means failure, and logging is left to the caller.
plat::CudaError to_symbol(const GpuSymbol& sym, const void* src, std::size_t size) {
  return plat::cuda().memcpy_to_symbol(&sym, src, size, 0, plat::CudaMemcpyKind::host_to_device);
}

std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

}  // namespace

GpuResources::~GpuResources() { free_tables(); }

// Slots are set to 0 once freed and zero slots are skipped, so the call can follow a half-finished
// init and can be repeated, as happens when the destructor runs after a failed init.
void GpuResources::free_tables() {
  for (auto* tbls : {&kern_tbls_, &gpu_tbls_}) {
    for (auto& p : *tbls) {
      if (p) plat::cuda().free(p);
      p = 0;
    }
  }
}

// Everything the kernels read is copied before f81 is launched at the end. A failure in the three
// copies below returns at once, as no table has been allocated yet; later ones go through undo.
int GpuResources::init(const TARVO_DMA_Pool& pool, const AddrOffs& offs, const Bar1Values& bar1) {
  auto log = service_logger();
  plat::Cuda& c = plat::cuda();
  register_gpu_image(c);
  if (to_symbol(gpu_vars::dma_pool, &pool, sizeof(pool))) {
    log->error("Unable to copy TARVO_DMA_Pool to device memory");
    return kErrIo;
  }
  if (to_symbol(gpu_vars::addr_offs, offs.data(), sizeof(offs))) {
    log->error("Unable to copy dmapool_paddr to device memory");
    return kErrIo;
  }
  if (to_symbol(gpu_vars::nvme_qps, nvme_qp_table().data(), sizeof(NVMeQueuePairTable))) {
    log->error("Unable to copy nvme_qps to device memory");
    return kErrIo;
  }

  kern_tbls_.fill(0);
  gpu_tbls_.fill(0);
  auto undo = [this](int rc) {
    free_tables();
    return rc;
  };
  const std::uint32_t n = pool.nr_nodes;
  // The count comes from the driver and is the loop bound for node_ids, so it is checked before
  // the first use.
  if (n > TARVO_MAX_NUMA_NODES) {
    log->error("DMA pool reports {} nodes, at most {}", n, TARVO_MAX_NUMA_NODES);
    return kErrIo;
  }
  // One table copy: `pages` pages from the host view of the table at `phys` (host offset `off`).
  auto copy_table = [&](std::uint64_t& slot, std::uint32_t pages, std::uint64_t phys, std::int64_t off) -> int {
    const std::size_t bytes = std::size_t(pages) * kPage;
    plat::DevPtr p = 0;
    if (c.malloc(p, bytes)) return kErrNoMemory;
    // The slot is filled before the copy is tried, so that undo finds and frees the memory if the
    // copy fails.
    slot = p;
    // The offset is signed but added as unsigned, which wraps to the right address: phys 0x5000
    // with offset -0x1000 gives 0x4000.
    if (c.memcpy(p, phys + static_cast<std::uint64_t>(off), bytes, plat::CudaMemcpyKind::host_to_device)) return kErrIo;
    return 0;
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    // The tables are indexed by node id and not by position. If the first pair names node 2, slot
    // 2 is filled and slot 0 stays 0. The offsets of a node's two tables sit at 128 + k and 384 +
    // k, and -1 there means that the pool was not mapped.
    const std::uint8_t k = pool.node_ids[i];
    if (k >= TARVO_MAX_NUMA_NODES || offs[128 + k] == -1 || offs[384 + k] == -1) {
      log->error("DMA pool pair {} names node {} without mapped pools", i, k);
      return undo(-5);
    }
    // The counts are unsigned, so the comparison keeps the difference from wrapping: 10 pages with
    // 12 extra give 0 and not about four billion.
    const std::uint32_t kpages = pool.kern_pages > pool.kern_extra_pages ? pool.kern_pages - pool.kern_extra_pages : 0;
    const std::uint32_t gpages = pool.gpu_pages > pool.gpu_extra_pages ? pool.gpu_pages - pool.gpu_extra_pages : 0;
    if (int rc = copy_table(kern_tbls_[k], kpages, pool.kern_table[k], offs[128 + k])) return undo(rc);
    if (int rc = copy_table(gpu_tbls_[k], gpages, pool.gpu_table[k], offs[384 + k])) return undo(rc);
  }
  // What goes to the GPU here is the array of device addresses; the table contents were copied in
  // the loop above. The tables must therefore live as long as kernels may use them, which is why
  // the object keeps them until its destructor.
  if (to_symbol(gpu_vars::kern_paddr_tbls, kern_tbls_.data(), sizeof(kern_tbls_))) {
    log->error("Unable to copy kern_apddr_tbls to device memory");
    return undo(-5);
  }
  if (to_symbol(gpu_vars::gpu_paddr_tbls, gpu_tbls_.data(), sizeof(gpu_tbls_))) {
    log->error("Unable to copy gpu_apddr_tbls to device memory");
    return undo(-5);
  }
  const struct {
    const GpuSymbol& sym;
    std::uint64_t value;
    const char* message;
  } bar1_vars[] = {
      {gpu_vars::bar1_paddr_base, bar1.paddr_base, "Unable to copy bar1_paddr to device memory"},
      {gpu_vars::bar1_gaddr_base, bar1.gaddr_base, "Unable to copy bar1_base to device memory"},
      {gpu_vars::bar1_page_nr, bar1.page_nr, "Unable to copy bar1_pgnr to device memory"},
      {gpu_vars::bar1_paddr_tbl, bar1.paddr_tbl, "Unable to copy bar1_paddr_tbl to device memory"},
      {gpu_vars::bar1_gaddr_pdprp, bar1.gaddr_pdprp, "Unable to copy bar1_pdprp to device memory"},
      {gpu_vars::bar1_gaddr_pdp2p, bar1.gaddr_pdp2p, "Unable to copy bar1_pdp2p to device memory"},
  };
  for (const auto& v : bar1_vars) {
    if (to_symbol(v.sym, &v.value, 8)) {
      log->error("{}", v.message);
      return undo(-5);
    }
  }
  if (plat::CudaError rc = c.launch_kernel(&gpu_kernels::f81, {4}, {512}, nullptr, 0, 0)) {
    log->error("Launch f81 Error: {}", c.get_error_string(rc));
    return undo(-5);
  }
  // Launches are asynchronous, so init waits here and returns after f81 has run.
  c.device_synchronize();
  return 0;
}

// Copies just the changed entries of the host table into the GPU's copy that init filled. Entry 3,
// for example, goes to 3 times the entry size from the start of the variable. An empty set copies
// nothing and returns 0. A bad index stops the loop, with the entries before it already copied.
int GpuResources::update_nvme_qps(const NVMeQpChangeSet& changed) {
  auto log = service_logger();
  plat::Cuda& c = plat::cuda();
  plat::DevPtr base = 0;
  if (plat::CudaError rc = c.get_symbol_address(base, &gpu_vars::nvme_qps)) {
    log->error("Unable to get symbol address of nvme_qps, {}", c.get_error_string(rc));
    return kErrIo;
  }
  for (int idx : changed) {
    if (idx < 0 || idx >= kNvmeQpEntries) {
      log->error("Invalid queue-pair entry {}", idx);
      return kErrIo;
    }
    const std::size_t off = std::size_t(idx) * sizeof(NVMeQueuePair);
    if (c.memcpy(base + off, addr(&nvme_qp_table()[std::size_t(idx)]), sizeof(NVMeQueuePair),
                 plat::CudaMemcpyKind::host_to_device)) {
      log->error("cudaMemcpy launch error");
      return kErrIo;
    }
    // Errors of asynchronous work show up after the wait, so the runtime's last error is read here
    // as well as the result of the copy.
    c.device_synchronize();
    if (plat::CudaError rc = c.get_last_error()) {
      log->error("cudaMemcpy result error {}", rc);
      return kErrIo;
    }
  }
  return 0;
}

// Has to run before the kernel is launched: the runtime refuses a launch that asks for more
// dynamic shared memory than the kernel's limit. The carve-out of 100 asks for the largest
// possible share of on-chip memory as shared memory. The attributes are read back for the log, but
// a failure to read them counts as an error too.
plat::CudaError set_kernel_smem_attrs(const GpuKernel& kernel, std::size_t bytes, const char* grid_name) {
  auto log = service_logger();
  plat::Cuda& c = plat::cuda();
  if (plat::CudaError rc = c.func_set_attribute(&kernel, plat::CudaFuncAttr::preferred_shared_memory_carveout, 100)) {
    log->error("Set {} shared memory carve-out preference failed", grid_name);
    return rc;
  }
  if (plat::CudaError rc =
          c.func_set_attribute(&kernel, plat::CudaFuncAttr::max_dynamic_shared_memory_size, static_cast<int>(bytes))) {
    log->error("Set {} shared memory size:{} failed", grid_name, bytes);
    return rc;
  }
  plat::CudaFuncAttributes attrs;
  if (plat::CudaError rc = c.func_get_attributes(attrs, &kernel)) {
    log->error("Get {} shared memory attributes failed", grid_name);
    return rc;
  }
  log->debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", grid_name,
             attrs.preferred_shmem_carveout, attrs.shared_size_bytes, attrs.max_dynamic_shared_size_bytes);
  return 0;
}

// Thins out repeated reports of the same silence. Ages of 3, 10, 20 and so on to 60 seconds are
// reported, then 600, 1200, 1800, 2400 and 3000, then each full hour. Ages below 3, negative ones
// included, are not.
bool watchdog_reports_age(std::int64_t age) {
  if (age == 3) return true;
  if (age >= 4 && age <= 60) return age % 10 == 0;
  if (age >= 61 && age <= 3599) return age % 600 == 0;
  return age >= 3600 && age % 3600 == 0;
}

// A stamp of 0 is replaced by the current time, and any other value is taken as the time since
// which the warp has been silent. The age thus keeps growing until the stamp is set to 0 again.
// Kernel 1 in the message is the primary grid and 2 the secondary one.
void run_gpu_watchdog(IPCPage& page, std::int64_t now, int primary_blocks) {
  const auto now32 = static_cast<std::uint32_t>(now);
  auto check = [&](std::uint32_t* stamp, int kernel, int block, int warp) {
    std::atomic_ref<std::uint32_t> s(*stamp);
    std::uint32_t v = s.load(std::memory_order_acquire);
    if (v == 0) {
      // Exchanged and not simply stored, so that a value written to the stamp since the load is
      // kept.
      s.compare_exchange_strong(v, now32, std::memory_order_acq_rel);
      return;
    }
    // Both sides are widened to signed 64 bits first. A stamp of 100 seen at time 98 gives -2,
    // which is not reported, where unsigned arithmetic would give a huge age.
    const std::int64_t age = std::int64_t(now32) - std::int64_t(v);
    if (watchdog_reports_age(age))
      service_logger()->error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp, age);
  };
  // Capped at the number of blocks the page has stamps for, so that a larger grid size cannot lead
  // outside the array.
  const int blocks = std::min(primary_blocks, kIpcPrimaryBlocks);
  for (int b = 0; b < blocks; ++b)
    for (int w = 0; w < kIpcPrimaryWarps; ++w) check(page.primary_stamp(b, w), 1, b, w);
  for (int b = 0; b < kIpcSecondaryBlocks; ++b)
    for (int w = 0; w < kIpcSecondaryWarps; ++w) check(page.secondary_stamp(b, w), 2, b, w);
}

namespace {

// The answer of a launch that does not happen, or nothing when the kernels are to run: too many
// CPUs, a queue-pair table that could not be updated, no active group, or kernels that may idle.
std::optional<int> launch_refusal(GpuResources& res, const GpuLaunchInputs& in, const IPCPage& page) {
  auto log = service_logger();
  if (in.cpu_count > kMaxCpuCount) {
    log->error("cpunr({}) > NVMeMaxDGQNR({})", in.cpu_count, kMaxCpuCount);
    return -22;
  }
  static const NVMeQpChangeSet kNone;
  // The table is updated before the questions of active groups and idling, so a refused launch
  // still leaves the GPU's queue pairs up to date. A null change set stands for no changes.
  if (res.update_nvme_qps(in.changed ? *in.changed : kNone) != 0) {
    log->error("Failed to update nvme qps");
    return -5;
  }
  bool any_active = false;
  for (int g = 0; g < kIpcMaxDgs; ++g) any_active = any_active || page.working_dg_active(g);
  if (!any_active) {
    log->info("No active DGs");
    return 0;
  }
  // Idling takes all three: the caller permits it, the page shows no pending work and the launch
  // is not forced. The 0 returned here is a final answer, unlike nullopt, which lets the launch go
  // on.
  if (in.may_idle && page.get_pending_work() == 0 && !in.force) {
    log->info("gpu idle");
    return 0;
  }
  return std::nullopt;
}

// Fresh heartbeat stamps and statuses for both grids, the primary grid's size, no DMA errors.
void prime_control_page(IPCPage& page, int blocks, std::int64_t now) {
  for (int b = 0; b < blocks; ++b)
    for (int w = 0; w < kIpcPrimaryWarps; ++w) ipc_store(*page.primary_stamp(b, w), std::uint32_t(now));
  for (int b = 0; b < kIpcSecondaryBlocks; ++b)
    for (int w = 0; w < kIpcSecondaryWarps; ++w) ipc_store(*page.secondary_stamp(b, w), std::uint32_t(now));
  for (auto& st : page.primary_status) ipc_store(st, std::uint8_t(0));
  for (auto& st : page.secondary_status) ipc_store(st, std::uint8_t(0));
  ipc_store(page.primary_blocks, std::uint32_t(blocks));
  for (auto& e : page.dma_errors) ipc_store(e, std::uint32_t(0));
  // Orders the stores above before the launches that follow, so the kernels start from the primed
  // page and not from values of the previous round.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The print buffer of the kernels, cleared and handed to them.
plat::CudaError open_print_buffer(GpuPrintChannel& print) {
  plat::Cuda& c = plat::cuda();
  plat::DevPtr buf = 0;
  if (const plat::CudaError rc = c.malloc(buf, kPrintBufferSize)) {
    service_logger()->error("Failed to init cuPrintf");
    return rc;
  }
  // Recorded before anything else is done, so that the leave step of run_kernels frees the buffer
  // if a later step fails.
  print.buffer = buf;
  print.size = kPrintBufferSize;
  c.memset(buf, 0, kPrintBufferSize);
  print.read_pos = buf;
  const std::uint32_t print_len = kPrintBufferSize;
  to_symbol(gpu_vars::globalPrintfBuffer, &buf, 8);
  to_symbol(gpu_vars::printfBufferPtr, &buf, 8);
  to_symbol(gpu_vars::printfBufferLength, &print_len, 4);
  return 0;
}

// The set-up kernels, one after the other on `stream`, waited for.
plat::CudaError run_setup_kernels(const GpuLaunchInputs& in, int blocks, plat::CudaStream stream) {
  // The argument arrays hold the addresses of these locals, whose types and order must match the
  // kernels' parameters. f79 gets the block count so that the set-up agrees with the size of the
  // primary grid.
  plat::Cuda& c = plat::cuda();
  std::uint64_t ipc_dev = in.ipc_dev;
  std::int32_t cpu = in.cpu_count, nrq = in.queue_count, nblocks = blocks;
  void* f78_args[] = {&ipc_dev, &cpu};
  void* f79_args[] = {&nrq, &nblocks};
  const struct {
    const GpuKernel& k;
    plat::Dim3 grid, block;
    void** args;
  } setup_kernels[] = {
      {gpu_kernels::f78, {4}, {512}, f78_args},
      {gpu_kernels::f79, {1}, {1}, f79_args},
      {gpu_kernels::f80, {4}, {512}, nullptr},
  };
  for (const auto& k : setup_kernels) {
    if (const plat::CudaError rc = c.launch_kernel(&k.k, k.grid, k.block, k.args, 0, stream)) {
      service_logger()->error("Launch {} Error: {}", k.k.name, c.get_error_string(rc));
      return rc;
    }
  }
  // The secondary grid runs on another stream, which is not ordered against this one. Without the
  // wait it could start before the set-up kernels are done.
  c.stream_synchronize(stream);
  return 0;
}

// The two resident grids: the primary one on `s1`, the secondary one on `s2`.
plat::CudaError launch_resident_grids(const GpuLaunchInputs& in, int blocks, plat::CudaStream s1,
                                      plat::CudaStream s2) {
  auto log = service_logger();
  plat::Cuda& c = plat::cuda();
  plat::CudaError rc = 0;
  // Both kernels get their attributes before either is launched, so a failure here leaves no grid
  // running.
  if ((rc = set_kernel_smem_attrs(gpu_kernels::gpu_nvme_main, kPrimarySmem, "primary grid")) ||
      (rc = set_kernel_smem_attrs(gpu_kernels::gpu_k2, kSecondarySmem, "secondary grid"))) {
    log->error("Set grid attribute Error: {}", c.get_error_string(rc));
    return rc;
  }
  std::int32_t cpu = in.cpu_count, nrq = in.queue_count;
  void* main_args[] = {&nrq};
  // Work on one stream runs in order and this grid stays resident, so the secondary grid would
  // wait behind it on the same stream. The outcome of the launch is read from get_last_error on
  // the next line.
  c.launch_kernel(&gpu_kernels::gpu_nvme_main, {unsigned(blocks)}, {kPrimaryThreads}, main_args, kPrimarySmem, s1);
  if ((rc = c.get_last_error())) {
    log->error("Launch primary grid Error: {}", c.get_error_string(rc));
    return rc;
  }
  void* k2_args[] = {&cpu};
  c.launch_kernel(&gpu_kernels::gpu_k2, {kSecondaryBlocks}, {kSecondaryThreads}, k2_args, kSecondarySmem, s2);
  if ((rc = c.get_last_error())) {
    log->error("Launch secondary grid Error: {}", c.get_error_string(rc));
    return rc;
  }
  return 0;
}

// Waits, half a second at a time, until a kick, an assertion or a finished report; between the
// waits the watchdog looks at the heartbeats and a drive's new DMA errors are logged.
void watch_running_kernels(const GpuLaunchInputs& in, IPCPage& page, int blocks) {
  plat::System& sys = plat::system();
  std::array<std::uint32_t, kIpcMaxPds> dma_errors{};
  while (page.get_ack_version() == page.get_request_version() && page.get_assert_code() == 0 &&
         !page.get_report_done()) {
    // A wake-up goes straight back to the loop condition; the watchdog and the error counters are
    // looked at after a wait that ran its full time.
    if (sys.wait_for(*in.wake_cv, *in.lock, std::chrono::milliseconds(500))) continue;
    run_gpu_watchdog(page, sys.unix_seconds(), blocks);
    for (int j = 0; j < kIpcMaxPds; ++j) {
      const std::uint32_t n = page.get_dma_errors(j);
      // A drive is logged when its counter changes, with the total and not the increase: readings
      // of 0, 3, 3 and 5 give two lines, 3 and 5. The local copies start at 0, as
      // prime_control_page left the counters.
      if (n != dma_errors[std::size_t(j)]) {
        service_logger()->error("PDInst[{}] have {} DMA errors", j, n);
        dma_errors[std::size_t(j)] = n;
      }
    }
  }
}

// Parked after an assertion or a report until the thread is told to end: the diagnostic report
// and the refusal of an ordinary stop belong to the service core. The lock is only held between
// waits, and every kick is answered, so a kicker never blocks on a parked launcher.
int park_launcher(const GpuLaunchInputs& in) {
  plat::System& sys = plat::system();
  // keep_running is read anew after each wait, which lasts at most 60 seconds. A null pointer
  // means that there is no way to end the thread, and it stays parked.
  while (!(in.keep_running && !*in.keep_running)) {
    in.answer_cv->notify_all();
    sys.wait_for(*in.wake_cv, *in.lock, std::chrono::seconds(60));
  }
  in.answer_cv->notify_all();
  return kGpuAsserted;
}

}  // namespace

// The result comes from several number spaces: 0 for a normal end or nothing to run, negated
// service errors from the launch refusal, the runtime's own codes for failed GPU calls, and
// kGpuAsserted after parking.
int GpuResources::run_kernels(const GpuLaunchInputs& in) {
  auto log = service_logger();
  plat::Cuda& c = plat::cuda();
  plat::System& sys = plat::system();
  IPCPage& page = *ipc_page_at(in.ipc_host);
  GpuPrintChannel& print = print_;
  plat::CudaStream s1 = 0, s2 = 0;
  bool have_s1 = false, have_s2 = false;

  // Every way out before the poll answers the kicker and releases what was made.
  auto leave = [&](int rc) {
    // Whoever kicked the launcher may be waiting for an answer, so even a launch that does not
    // happen has to notify. The two flags tell which streams exist at that moment.
    in.answer_cv->notify_all();
    if (have_s1) c.stream_destroy(s1);
    if (have_s2) c.stream_destroy(s2);
    if (print.buffer) {
      c.free(print.buffer);
      print.buffer = 0;
    }
    return rc;
  };

  if (const std::optional<int> refused = launch_refusal(*this, in, page)) return leave(*refused);
  const int blocks = primary_block_count(gpu_sm_count());
  if (blocks < 1) {
    log->error("Not enough multiprocessors for the primary grid: {}", gpu_sm_count());
    return leave(plat::kCudaErrorInvalidConfiguration);
  }
  prime_control_page(page, blocks, sys.unix_seconds());

  plat::CudaError rc = c.stream_create(s1);
  if (rc) {
    log->error("Failed to create stream 1");
    return leave(rc);
  }
  have_s1 = true;
  if ((rc = c.stream_create(s2))) {
    log->error("Failed to create stream 2");
    return leave(rc);
  }
  have_s2 = true;
  // The steps run from left to right and the first failure skips the rest. The print buffer has to
  // come first, because its address is handed to the GPU before any of these kernels starts.
  if ((rc = open_print_buffer(print)) || (rc = run_setup_kernels(in, blocks, s1)) ||
      (rc = launch_resident_grids(in, blocks, s1, s2)))
    return leave(rc);

  in.answer_cv->notify_all();
  c.stream_query(s1);
  c.stream_query(s2);
  watch_running_kernels(in, page, blocks);
  page.set_job_dg(-1);
  // Tested before the streams are waited for, as grids that have not ended would block that wait.
  // Streams and print buffer are left in place on this path.
  if (page.get_assert_code() != 0 || page.get_report_done()) return park_launcher(in);

  // After a kick both grids have to finish before their streams are destroyed and the print buffer
  // is freed, since the kernels were given its address. The result of the device-wide wait becomes
  // the return value.
  c.stream_synchronize(s1);
  c.stream_synchronize(s2);
  c.stream_destroy(s1);
  c.stream_destroy(s2);
  rc = c.device_synchronize();
  c.free(print.buffer);
  print.buffer = 0;
  return rc;
}
