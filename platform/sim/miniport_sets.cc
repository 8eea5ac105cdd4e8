// Drive groups and virtual drives: the create and resume commands and their checks.

#include "sim/miniport_impl.h"

namespace sim {

using namespace miniport_detail;

namespace {

// A blank-padded text field: not empty, no zero bytes.
bool blank_padded_ok(const char* field, std::size_t size) {
  // The whole field is scanned because it has no terminator. "AB" followed by blanks passes; all
  // blanks, or "AB" followed by zero bytes, does not.
  bool any = false;
  for (std::size_t i = 0; i < size; ++i) {
    if (field[i] == '\0') return false;
    if (field[i] != ' ') any = true;
  }
  return any;
}

}  // namespace

// Reads the instance table, so the caller must hold the state lock. The first n entries must name
// instances in use or be marked missing, and the rest must be zero.
bool Miniport::Impl::members_ok_locked(const std::uint32_t (&members)[32], std::uint32_t n) const {
  for (std::uint32_t i = 0; i < 32; ++i) {
    if (i >= n) {
      if (members[i] != 0) return false;
      continue;
    }
    // 0x00030001 refers to instance 3; the low half is not examined. The missing marker is tested
    // before the lookup, and the range before the table is indexed.
    const std::uint32_t instance = members[i] >> 16;
    if (instance == 0xFFFF) continue;  // a missing member
    if (instance >= kMaxInstances || state.inst[instance].kind == InstanceKind::free) return false;
  }
  return true;
}

IoResult Miniport::Impl::dg_create(std::span<const std::uint8_t> in) {
  const mp::DgCreate d = load<mp::DgCreate>(in);
  // Mode 4 needs one parity member, mode 5 two, and modes 1 to 3 none. Mode 4 with a parity_count
  // of 2 is refused.
  const std::uint8_t want_parity = d.mode == 4 ? 1 : d.mode == 5 ? 2 : 0;
  if (d.dg_id > 3 || d.block_num == 0 || d.mode < 1 || d.mode > 5 || d.parity_count != want_parity ||
      d.nr_members < 1 || d.nr_members > 32 || d.state < 1 || d.state > 4 || !all_zero(d.rsvd4, sizeof(d.rsvd4)) ||
      !all_zero(d.rsvd18, sizeof(d.rsvd18)) || !all_zero(d.rsvd156, sizeof(d.rsvd156))) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  StateLock g(*this);
  if (state.dgs.count(d.dg_id)) return IoResult::failure(plat::kErrorAlreadyExists);
  // The record is packed and may be misaligned, so the check gets a reference to an aligned copy.
  std::uint32_t members[32];
  std::memcpy(members, d.members, sizeof(members));
  if (!members_ok_locked(members, d.nr_members)) return IoResult::failure(plat::kErrorInvalidParameter);
  state.dgs[d.dg_id] = d;
  state.dg_life[d.dg_id] = Miniport::SetLife{};
  return IoResult::success();
}

// Replaces the state and the members of an existing group; size, mode and parity stay as created.
// The checks come before the first assignment, so a refused command leaves the group as it was.
IoResult Miniport::Impl::dg_resume(std::span<const std::uint8_t> in) {
  const mp::DgResume r = load<mp::DgResume>(in);
  if (r.state < 1 || r.state > 4 || r.readonly > 1) return IoResult::failure(plat::kErrorInvalidParameter);
  StateLock g(*this);
  auto it = state.dgs.find(r.dg_id);
  if (it == state.dgs.end()) return IoResult::failure(plat::kErrorNotFound);
  std::uint32_t members[32];
  std::memcpy(members, r.members, sizeof(members));
  if (!members_ok_locked(members, it->second.nr_members)) return IoResult::failure(plat::kErrorInvalidParameter);
  it->second.state = r.state;
  std::memcpy(it->second.members, r.members, sizeof(r.members));
  Miniport::SetLife& life = state.dg_life[r.dg_id];
  life.phase = Miniport::SetLife::Phase::resumed;
  ++life.resumes;
  return IoResult::success();
}

IoResult Miniport::Impl::vd_create(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const mp::VdCreate v = load<mp::VdCreate>(in);
  auto nqn_len = terminated_length(v.nqn, sizeof(v.nqn));
  if (v.vd_id > 0xFFFF || v.block_num == 0 || v.optimal > 1 || v.xfer_shift < 5 || v.xfer_shift > 9 ||
      v.redundant > 1 || v.zero385 != 0 || v.no_force_kmem > 1 || !all_zero(v.rsvd36, sizeof(v.rsvd36)) ||
      !all_zero(v.rsvd387, sizeof(v.rsvd387)) || !nqn_len || *nqn_len == 0 ||
      !blank_padded_ok(v.model, sizeof(v.model)) || !blank_padded_ok(v.serial, sizeof(v.serial)) ||
      !blank_padded_ok(v.fw_rev, sizeof(v.fw_rev))) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  const auto delay = std::chrono::milliseconds(
      jnum(jobj(*machine.world().snapshot(), "miniport"), "vd_disk_delay_ms", 2000));
  StateLock g(*this);
  auto dg = state.dgs.find(v.dg_id);
  if (dg == state.dgs.end()) return IoResult::failure(plat::kErrorNotFound);
  // A group of mode 1 takes drives with redundant 0, the other modes take 1.
  if (v.redundant != (dg->second.mode != 1 ? 1 : 0)) return IoResult::failure(plat::kErrorInvalidParameter);
  // Subtracting avoids the overflow that offset + size could have, and the first test keeps the
  // subtraction from going below zero. In a group of 100 blocks, offset 90 with 20 blocks fails
  // because 20 > 10.
  if (v.block_offset > dg->second.block_num || v.block_num > dg->second.block_num - v.block_offset) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  // Group 2 and drive 5 give 0x20005. The earlier limit on vd_id keeps it out of the group's half.
  const std::uint32_t key = (v.dg_id << 16) | v.vd_id;
  if (state.vds.count(key)) return IoResult::failure(plat::kErrorAlreadyExists);
  for (const auto& [k, o] : state.vds) {
    if ((k >> 16) != v.dg_id) continue;
    // Ranges are half-open: blocks 0-99 and a drive starting at 100 do not collide.
    if (v.block_offset < o.block_offset + o.block_num && o.block_offset < v.block_offset + v.block_num) {
      return IoResult::failure(plat::kErrorInvalidParameter);
    }
  }
  state.vds[key] = v;
  Miniport::SetLife life;
  life.phase = Miniport::SetLife::Phase::started;
  state.vd_life[key] = life;
  // The counter is shared by all drives, so a drive created again under the same key gets a new
  // number. The scheduled disk work is handed that number along with the key.
  const std::uint64_t generation = state.vd_generation[key] = ++state.generations;
  schedule_vd_disk(key, v, generation, delay);
  store(out, v);
  return IoResult::success(sizeof(v));
}

}  // namespace sim
