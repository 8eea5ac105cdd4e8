#pragma once

// The key of a virtual drive: its group's ID in the high 16 bits, its own ID in the low 16. The
// kernel driver's virtual-drive records carry it, the configuration names a drive's stripe cache
// by it, and the service core keys its stripe-cache pairings and pending disk marks by it.

#include <cstdint>

constexpr uint32_t tarvo_vd_key(int32_t dg_id, int32_t vd_id) {
  return (uint32_t(dg_id) << 16) | (uint32_t(vd_id) & 0xFFFF);
}
constexpr int32_t tarvo_vd_key_dg(uint32_t key) { return int32_t(key >> 16); }
constexpr int32_t tarvo_vd_key_vd(uint32_t key) { return int32_t(key & 0xFFFF); }
