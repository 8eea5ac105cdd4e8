#include "hw/drives/pd_links.h"

#include <cstring>

#include "common/logger.h"

// The GPU engine and the LED manager are separate modules; until each is part of
// the build its calls here do nothing (no DMA space or GPU device can exist without it).

namespace pdlink {
namespace {

constexpr size_t kIpcPdState = 2328;
constexpr size_t kIpcPdRebuildPos = 2456;

bool valid_instance(int instance) { return instance >= 0 && instance < kPdMaxInstances; }

}  // namespace

DmaBufDesc pd_doorbell_page(const std::shared_ptr<DMASpace>&, int) { return {}; }
DmaBufDesc pd_sq_buf(const std::shared_ptr<DMASpace>&, int, uint32_t, bool) { return {}; }
DmaBufDesc pd_cq_buf(const std::shared_ptr<DMASpace>&, int, uint32_t, bool) { return {}; }
DmaBufDesc map_device_mem(const std::shared_ptr<GPUDevice>&, uint64_t, uint64_t) { return {}; }
void queue_unmap(const std::shared_ptr<GPUDevice>&, uint64_t, uint64_t) {}

void mirror_pd_state(IPCPage* ipc, int instance, int32_t state) {
  if (ipc == nullptr || !valid_instance(instance)) return;
  std::memcpy(reinterpret_cast<unsigned char*>(ipc) + kIpcPdState + 4 * size_t(instance), &state, sizeof(state));
}

void mirror_pd_rebuild_pos(IPCPage* ipc, int instance, uint64_t pos) {
  if (ipc == nullptr || !valid_instance(instance)) return;
  std::memcpy(reinterpret_cast<unsigned char*>(ipc) + kIpcPdRebuildPos + 8 * size_t(instance), &pos, sizeof(pos));
}

bool setup_queue_pair(uint32_t, uint32_t, const DmaBufDesc&, uint32_t, const DmaBufDesc&, const DmaBufDesc&, uint32_t,
                      uint32_t) {
  return false;
}

void led_update(const std::shared_ptr<TarvoLedManager>&, const LedView&) {}
void led_release(const std::shared_ptr<TarvoLedManager>&, const LedView&) {}
int led_slot_id(const std::shared_ptr<TarvoLedManager>&, uint64_t) { return -1; }

}  // namespace pdlink
