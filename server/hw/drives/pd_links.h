#pragma once

// What a physical drive asks of the GPU engine and the slot LED manager, in one place: the drive
// classes call these and nothing else of those modules.

#include <cstdint>
#include <memory>
#include <string>

#include "hw/driver/tarvo_handle.h"
#include "tarvoapi_public.pb.h"

class DMASpace;
class GPUDevice;
class TarvoLedManager;
struct IPCPage;

// One buffer as the service, the GPU and the drives reach it.
struct DmaBufDesc {
  uint64_t host = 0;    // address in this process
  uint64_t device = 0;  // address the GPU kernels use
  uint64_t phys = 0;    // bus address of the drives and the kernel driver
};

// Per-instance tables of the GPU: 32 drive instances with 65 queue pairs each.
inline constexpr int kPdMaxInstances = 32;
inline constexpr uint32_t kPdMaxQueues = 65;

namespace pdlink {

// ---- DMA space and GPU device ---------------------------------------------------------------
// The doorbell-forward page of drive instance `slot`; all zero without a DMA space.
DmaBufDesc pd_doorbell_page(const std::shared_ptr<DMASpace>& dma, int slot);
// The submission / completion queue buffer of (slot, queue 1..65).
DmaBufDesc pd_sq_buf(const std::shared_ptr<DMASpace>& dma, int slot, uint32_t q, bool host_mem);
DmaBufDesc pd_cq_buf(const std::shared_ptr<DMASpace>& dma, int slot, uint32_t q, bool host_mem);
// Maps device memory (a controller's register window) for the GPU; all zero on failure.
DmaBufDesc map_device_mem(const std::shared_ptr<GPUDevice>& gpu, uint64_t phys, uint64_t length);
// Queues a mapped range for unmapping once the GPU kernels are idle.
void queue_unmap(const std::shared_ptr<GPUDevice>& gpu, uint64_t phys, uint64_t length);

// ---- control page and queue-pair table ------------------------------------------------------
// Writes a drive instance's state and rebuild position into the control page.
void mirror_pd_state(IPCPage* ipc, int instance, int32_t state);
void mirror_pd_rebuild_pos(IPCPage* ipc, int instance, uint64_t pos);

// Fills queue-pair entry `index` of the process-wide table for queue `q` with doorbell base `db`
// and stride `stride`, clears `sq_bytes` / `cq_bytes` of queue memory. False when there is no
// table to write (the GPU engine is not part of this build).
bool setup_queue_pair(uint32_t index, uint32_t q, const DmaBufDesc& db, uint32_t stride, const DmaBufDesc& sq,
                      const DmaBufDesc& cq, uint32_t sq_bytes, uint32_t cq_bytes);

// ---- slot LEDs ------------------------------------------------------------------------------
// The LED view of one drive.
struct LedView {
  int64_t slot_bdf = -1;  // slot's PCI location, -1 when unknown
  int64_t pci_bdf = -1;   // the controller's own PCI location, -1 when unknown
  std::string dev_path;
  tvapi::PhysicalDriveState state = tvapi::PDS_UNKNOWN;
  bool hotspare = false;
  bool locating = false;
};
// Shows the locate pattern (`view.locating`) or the pattern of the state.
void led_update(const std::shared_ptr<TarvoLedManager>& leds, const LedView& view);
// The drive object goes away: its LED returns to normal and the manager forgets it.
void led_release(const std::shared_ptr<TarvoLedManager>& leds, const LedView& view);
// Has the manager read the slot's LED registers, then returns the slot's number (-1 when none).
int led_slot_id(const std::shared_ptr<TarvoLedManager>& leds, uint64_t slot_location);

}  // namespace pdlink
