/*
 * Defines the host-side objects that stand for the GPU kernels and device variables, and ties them
 * to their device names in the runtime. The address of each object is its identity: launches,
 * symbol copies and address lookups elsewhere pass that address, and the runtime resolves it
 * through what was registered here. Registration goes module by module, first the image, then the
 * kernels and variables that belong to it, and stops at the first error.
 */
#include "raid/gpu/gpu_image.h"


namespace gpu_kernels {
// The extern declarations in the header give these const objects external linkage. Without them
// each would be private to its translation unit, and other code could not refer to the registered
// address.
const GpuKernel read_ptr{"read_ptr"}, set_dbl{"set_dbl"};
const GpuKernel f78{"f78"}, f79{"f79"}, f80{"f80"}, f81{"f81"}, gpu_nvme_main{"gpu_nvme_main"}, gpu_k2{"gpu_k2"};
const GpuKernel f7{"f7"};
}  // namespace gpu_kernels

namespace gpu_vars {
// The sizes are in bytes and go to the runtime as they stand, so they have to follow the host
// types copied into these variables. addr_offs, for instance, is 512 entries of 8 bytes, which
// makes 4096.
const GpuSymbol dma_pool{"dma_pool", 4264}, addr_offs{"addr_offs", 4096}, nvme_qps{"nvme_qps", 331776},
    kern_paddr_tbls{"kern_paddr_tbls", 1024}, gpu_paddr_tbls{"gpu_paddr_tbls", 1024};
const GpuSymbol bar1_paddr_base{"bar1_paddr_base", 8}, bar1_gaddr_base{"bar1_gaddr_base", 8},
    bar1_page_nr{"bar1_page_nr", 8}, bar1_paddr_tbl{"bar1_paddr_tbl", 8}, bar1_gaddr_pdprp{"bar1_gaddr_pdprp", 8},
    bar1_gaddr_pdp2p{"bar1_gaddr_pdp2p", 8}, bar1_counter_pages{"bar1_counter_pages", 24};
const GpuSymbol globalPrintfBuffer{"globalPrintfBuffer", 8}, printfBufferPtr{"printfBufferPtr", 8},
    printfBufferLength{"printfBufferLength", 4};
// The list holds 8192 events of 8 bytes, 65536 bytes in all. GPUDevice bounds its copies by the
// same constant, so raising kCcEventMax changes both sides together.
const GpuSymbol cc_event_nr{"cc_event_nr", 4}, cc_event_list{"cc_event_list", kCcEventMax * 8};
const GpuSymbol raid_pool_used{"raid_pool_used", 4}, raid_cmd_pool{"raid_cmd_pool", kRaidCmdPoolSize},
    pjob_pool{"pjob_pool", kPjobPoolSize};
}  // namespace gpu_vars

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// The device variables of gpu_queue that only the GPU code uses: registered, never touched by
// the host. Sizes are the image's own.
const GpuSymbol kGpuOnlyVars[] = {
    {"ipc", 8}, {"KHz", 4}, {"IPC_Poll_Interval", 4}, {"glb_gf8pow2_tbl", 256}, {"glb_gf8log2_tbl", 256},
    {"bar1_gaddr_end", 8}, {"bar1_gaddr_tbl", 8}, {"pd_inflight_mask", 8}, {"rebuild_is_init", 4},
    {"rebuild_is_zero", 4}, {"rebuild_is_cc", 4}, {"rebuild_cc_type", 4}, {"rebuild_page_prp1l", 256},
    {"rebuild_page_prp1h", 256}, {"rebuild_page_prp2l", 256}, {"rebuild_page_prp2h", 256},
    {"rebuild_zero_prp1l", 4}, {"rebuild_zero_prp1h", 4}, {"rebuild_zero_prp2l", 4}, {"rebuild_zero_prp2h", 4},
    {"rebuild_parity_jobs", 8}, {"rebuild_dgid", 4}, {"rebuild_should_stop", 4}, {"rebuild_paused", 4},
    {"rebuild_next_reporting_sect", 8}, {"rebuild_raid_type", 4}, {"rebuild_is_raidp", 4},
    {"rebuild_backend_nr", 4}, {"rebuild_backend_off", 128}, {"rebuild_raid1_srcdev", 4},
    {"rebuilding_pd_nr", 4}, {"rebuilding_pd_mask", 4}, {"rebuilding_pd_list", 32}, {"rebuild_depth", 4},
    {"rebuild_mask", 8}, {"rebuild_total_sects", 8}, {"rebuild_sect_start", 8}, {"rebuild_sect_end", 8},
    {"rebuild_4klba_start", 8}, {"rebuild_scmd_pending_cntr", 4}, {"rebuild_pd_stamp", 128},
    {"rebuild_pd_sectnr", 256}, {"rebuild_rcmd_lock_state", 4}, {"raid6_recover_abp", 64},
    {"g_backend_off", 128}, {"g_irq_dummy_prp1l", 4}, {"g_irq_dummy_prp1h", 4}, {"g_irq_inflight", 4},
    {"g_online_pd_nr", 4}, {"g_online_pd_list", 32}, {"g_last_online_pd", 4}, {"g_phy_pdqmsk", 128},
    {"g_phy_pdlbasft", 32}, {"g_phy_nsid", 128}, {"g_active_dgq_nr", 4}, {"g_active_irq_group_nr", 4},
    {"g_next_irq_group", 4}, {"g_active_dg_nr", 4}, {"g_active_dgs", 16}, {"g_dg_cq_tail", 2048},
    {"g_saved_dg_cq_tail", 2048}, {"rcmd_lock_state", 16 * kMiB}, {"warp_sync_state", 512},
    {"stopped_warps", 8}, {"failed_pd_mask", 4}, {"online_pd_mask", 4}, {"pd_inst_map", 32},
    {"pd_prplst_addrs", 256}, {"pd_prplst_bar1_addrs", 256}, {"parity_pages", 1024}, {"rebuild_pages", 1024},
    {"raid_pool_idx", 4}, {"raid_pool_head", 4}, {"raid_pool_tail", 4}, {"report_sq_head", 128},
    {"sq_head_bitmask", 512}, {"rjob_pool", 65536}, {"raid_comp_idx", 4}, {"raid_comp_tail", 4},
    {"raid_comp_pending", 4}, {"parity_lock_hash", 256 * kMiB}, {"wdp_rcmd_idx", 4}, {"wdp_rcmd_tail", 4},
    {"wdp_rcmd_pending", 4}, {"poplock_rcmd_idx", 4}, {"poplock_rcmd_tail", 4}, {"poplock_rcmd_pending", 4},
    {"total_phyq_warps", 4}, {"stopping_warp_nr", 4}, {"stopped_warp_nr", 4},
};

// The image blocks: one per module; the runtime finds the module's code by its name.
constexpr char kImageGpuIf[] = "TVGPUIMG1 gpu_if";
// An array and not a pointer, so that sizeof gives the length of the text, including its closing
// zero, when the image is registered.
constexpr char kImageGpuQueue[] = "TVGPUIMG1 gpu_queue";
constexpr char kImageFlushDma[] = "TVGPUIMG1 flush_dma";

// One handle variable serves all three modules and is overwritten by each register_image call. A
// kernel or variable must therefore be registered before the next image, or it would end up in the
// wrong module. On an error the earlier registrations stay, and the caller gets the runtime's
// code.
plat::CudaError register_all(plat::Cuda& cuda) {
  using namespace gpu_kernels;
  using namespace gpu_vars;
  plat::CudaModule m = 0;
  plat::CudaError rc = cuda.register_image(kImageGpuIf, sizeof(kImageGpuIf), m);
  if (rc) return rc;
  for (const GpuKernel* k : {&read_ptr, &set_dbl})
    if ((rc = cuda.register_function(m, k, k->name))) return rc;

  if ((rc = cuda.register_image(kImageGpuQueue, sizeof(kImageGpuQueue), m))) return rc;
  for (const GpuKernel* k : {&f78, &f79, &f80, &f81, &gpu_nvme_main, &gpu_k2})
    if ((rc = cuda.register_function(m, k, k->name))) return rc;
  for (const GpuSymbol* v : {&dma_pool, &addr_offs, &nvme_qps, &kern_paddr_tbls, &gpu_paddr_tbls, &bar1_paddr_base,
                             &bar1_gaddr_base, &bar1_page_nr, &bar1_paddr_tbl, &bar1_gaddr_pdprp, &bar1_gaddr_pdp2p,
                             &bar1_counter_pages, &globalPrintfBuffer, &printfBufferPtr, &printfBufferLength,
                             &raid_pool_used, &raid_cmd_pool, &pjob_pool}) {
    // v is both the key and the source of name and size. A variable added to the header but not to
    // this list would have no device counterpart, and copies to it would fail.
    if ((rc = cuda.register_var(m, v, v->name, v->size, false))) return rc;
  }
  // The two event variables form a loop of their own because their last argument differs from that
  // of the other variables.
  for (const GpuSymbol* v : {&cc_event_nr, &cc_event_list})
    if ((rc = cuda.register_var(m, v, v->name, v->size, true))) return rc;
  // The loop variable has to be a reference: the key must be the address of the array element,
  // which lives as long as the process, and not that of a copy that goes with each turn.
  for (const GpuSymbol& v : kGpuOnlyVars)
    if ((rc = cuda.register_var(m, &v, v.name, v.size, false))) return rc;

  if ((rc = cuda.register_image(kImageFlushDma, sizeof(kImageFlushDma), m))) return rc;
  return cuda.register_function(m, &f7, f7.name);
}

}  // namespace

// Reached from both GPUDevice::create and GpuResources::init, so either can come first.
plat::CudaError register_gpu_image(plat::Cuda& cuda) { return register_all(cuda); }
