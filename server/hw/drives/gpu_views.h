#pragma once

// What the physical-drive classes see of the GPU side.
//
// The drives sit below the GPU device, its DMA space and its control page, so they never include
// them: the GPU classes implement the narrow interfaces below, and the service core hands them to
// each drive through these types. A drive holds them for its lifetime and calls them under the
// service lock like everything else it does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>

#include "hw/driver/dma_buf.h"
#include "tvshared/model_limits.h"

// Drive instances the GPU tables hold (one per drive of the model), and NVMe queues per instance
// (1..65).
inline constexpr int kIpcMaxPds = tvshared::kMaxPds;
inline constexpr int kNvmePdQueues = 65;

// Entry indexes of the NVMe queue-pair table changed since the last launch.
using NVMeQpChangeSet = std::set<int>;

// The queue memory of the drive instances: each queue's submission and completion buffer, the
// doorbell-forward page of each instance, and the queue-pair table entry that ties them to the
// drive's doorbells. Implemented by the DMA space; read-only once set up.
class DriveQueueMemory {
 public:
  virtual ~DriveQueueMemory() = default;
  // Queue q (1..kNvmePdQueues) of instance `slot`; `host_mem` false asks for device memory.
  virtual const DmaBufDesc& pd_sq_buf(int slot, int q, bool host_mem) const = 0;
  virtual const DmaBufDesc& pd_cq_buf(int slot, int q, bool host_mem) const = 0;
  virtual const DmaBufDesc& pd_doorbell_page(int slot) const = 0;
  // Fills the table entry of queue q of instance `slot`: doorbells `stride` bytes apart from
  // `doorbell`, the buffers `sq` and `cq`, whose memory it clears; adds the entry to `changed`.
  virtual void setup_pd_queue_pair(int slot, int q, std::uint32_t stride, const DmaBufDesc& doorbell,
                                   const DmaBufDesc& sq, const DmaBufDesc& cq, NVMeQpChangeSet& changed) = 0;
};

// Makes a drive's doorbell page visible to the GPU and takes it back. Implemented by the GPU device.
class DoorbellMapper {
 public:
  virtual ~DoorbellMapper() = default;
  // Maps a physical range for the GPU; `ram` is false for device memory. All zero on failure.
  virtual DmaBufDesc map_host_mem(std::uint64_t phys, std::uint64_t len, bool ram) = 0;
  // Unmaps the range at the next flush, once no kernel uses it.
  virtual void queue_unmap(std::uint64_t phys, std::uint64_t len) = 0;
};

// The drives' entries of the GPU control page, by instance: the state and the rebuild position
// the kernels read while they run. Stores are atomic, like every access to the page. Made from a
// pointer to the page (null: no page), whose layout belongs to the GPU side.
class DriveStateSlots {
 public:
  DriveStateSlots() = default;
  DriveStateSlots(std::nullptr_t) {}
  // Implicit, so that whoever holds the page passes it as it is.
  template <class Page>
  DriveStateSlots(Page* page)
      : state_(page != nullptr ? page->pd_state : nullptr),
        rebuild_pos_(page != nullptr ? page->rebuild_pos : nullptr) {
    static_assert(sizeof(page->pd_state) == kIpcMaxPds * sizeof(std::int32_t) &&
                  sizeof(page->rebuild_pos) == kIpcMaxPds * sizeof(std::uint64_t));
  }

  explicit operator bool() const { return state_ != nullptr; }
  // `instance` is 0..kIpcMaxPds-1 and the slots are not empty.
  void set_pd_state(int instance, std::int32_t s) const {
    std::atomic_ref<std::int32_t>(state_[instance]).store(s, std::memory_order_release);
  }
  void set_rebuild_pos(int instance, std::uint64_t pos) const {
    std::atomic_ref<std::uint64_t>(rebuild_pos_[instance]).store(pos, std::memory_order_release);
  }

 private:
  std::int32_t* state_ = nullptr;
  std::uint64_t* rebuild_pos_ = nullptr;
};
