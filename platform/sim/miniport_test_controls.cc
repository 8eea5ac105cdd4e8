// What tests ask of the simulated miniport and the answers they make it give.

#include "sim/miniport_impl.h"

namespace sim {

using namespace miniport_detail;

// The log is read under the mutex alone, with no StateLock, so this neither takes the file lock
// nor reloads the driver state. The caller gets a copy that later commands do not alter.
std::vector<MiniportEnvelope> Miniport::envelopes() const {
  std::lock_guard g(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

std::vector<MiniportEnvelope> Miniport::envelopes(std::uint32_t sub_code) const {
  std::vector<MiniportEnvelope> out;
  std::lock_guard g(impl_->mu);
  for (const auto& e : impl_->log) {
    if (e.sub_code == sub_code) out.push_back(e);
  }
  return out;
}

void Miniport::clear_envelopes() {
  std::lock_guard g(impl_->mu);
  impl_->log.clear();
}

// Adds an entry behind those already queued for this sub code, so repeated calls add up until
// clear_injections. The braces fill the Injection by position: kind, error, delay, output, count.
// The answer_ methods below fill the same five, leaving zero or empty what their kind is not
// given.
void Miniport::fail_command(std::uint32_t sub_code, WinError error, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::fail, error, {}, {}, count});
}

void Miniport::answer_pending(std::uint32_t sub_code, std::chrono::milliseconds delay, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::pending, 0, delay, {}, count});
}

void Miniport::answer_pending_cancel(std::uint32_t sub_code, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::pending_cancel, 0, {}, {}, count});
}

void Miniport::answer_odd(std::uint32_t sub_code, std::vector<std::uint8_t> output, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::odd, 0, {}, std::move(output), count});
}

void Miniport::clear_injections() {
  std::lock_guard g(impl_->mu);
  impl_->injections.clear();
}

void Miniport::set_opal_responder(OpalResponder responder) {
  std::lock_guard g(impl_->mu);
  impl_->opal_responder = std::move(responder);
}

// The look lock first reloads the state if the file no longer matches what this process last read,
// so other processes' commands show here. It drops the file lock within its constructor but holds
// the mutex until return, so the state must be read while g lives. An index of kMaxInstances or
// more counts as free instead of reading past the array.
Miniport::InstanceKind Miniport::instance_kind(std::uint32_t instance) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return instance < kMaxInstances ? impl_->state.inst[instance].kind : InstanceKind::free;
}

std::size_t Miniport::instances_in_use() const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return static_cast<std::size_t>(std::count_if(impl_->state.inst.begin(), impl_->state.inst.end(),
                                                [](const auto& i) { return i.kind != InstanceKind::free; }));
}

// Counts map entries, not running threads: a timer whose function has returned still counts until
// its entry is taken out, as end_vd_disk_timers does for a key. The map has its own mutex, so the
// state lock is not needed.
std::size_t Miniport::vd_disk_timer_threads() const {
  std::lock_guard g(impl_->threads_mu);
  return impl_->threads.size();
}

bool Miniport::has_dg(std::uint32_t dg_id) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return impl_->state.dgs.count(dg_id) != 0;
}

std::optional<mp::DgCreate> Miniport::dg_record(std::uint32_t dg_id) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  auto it = impl_->state.dgs.find(dg_id);
  if (it == impl_->state.dgs.end()) return std::nullopt;
  return it->second;
}

std::optional<mp::VdCreate> Miniport::vd_record(std::uint32_t vd_key) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  auto it = impl_->state.vds.find(vd_key);
  if (it == impl_->state.vds.end()) return std::nullopt;
  return it->second;
}

// Nullopt means the group does not exist. A group that exists without a life record gives a
// default SetLife, so the two cases stay distinct.
std::optional<Miniport::SetLife> Miniport::dg_life(std::uint32_t dg_id) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  if (!impl_->state.dgs.count(dg_id)) return std::nullopt;
  auto it = impl_->state.dg_life.find(dg_id);
  return it == impl_->state.dg_life.end() ? Miniport::SetLife{} : it->second;
}

std::optional<Miniport::SetLife> Miniport::vd_life(std::uint32_t vd_key) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  if (!impl_->state.vds.count(vd_key)) return std::nullopt;
  auto it = impl_->state.vd_life.find(vd_key);
  if (it != impl_->state.vd_life.end()) return it->second;
  // A drive without a life record is reported as started, unlike dg_life, which hands out the
  // default phase.
  Miniport::SetLife started;
  started.phase = Miniport::SetLife::Phase::started;
  return started;
}

std::set<std::string> Miniport::forcekmem_nqns() const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return impl_->state.forcekmem;
}

// The maps access loads the mappings instead of the driver state. It holds the file lock
// exclusively until return, and saves nothing when it ends.
std::size_t Miniport::mappings() const {
  Impl::StateLock g(*impl_, Impl::Access::maps);
  return impl_->maps.size();
}

std::vector<std::uint8_t> Miniport::pci_config(std::uint64_t location) const {
  const auto world = impl_->machine.world().snapshot();
  std::lock_guard g(impl_->mu);
  // The pointer leads into data guarded by the mutex, so the bytes are copied out before the lock
  // ends. A location without a config space gives an empty vector.
  PciConfigSpaceSim* s = impl_->config_locked(location, world);
  if (!s) return {};
  return {s->bytes.begin(), s->bytes.end()};
}

std::vector<PciConfigWrite> Miniport::pci_config_writes() const {
  std::lock_guard g(impl_->mu);
  return {impl_->config_writes.begin(), impl_->config_writes.end()};
}

void Miniport::clear_pci_config_writes() {
  std::lock_guard g(impl_->mu);
  impl_->config_writes.clear();
}

void* Miniport::arena_host_address(std::uint64_t phys) const {
  // The lower bound is tested first so that the subtraction cannot wrap. With an arena_size of
  // 4096, offset 4095 is the last one accepted and 4096 gives null. Only the byte at phys is
  // checked, so a caller that reads a longer range must check its end itself.
  if (!impl_->arena || phys < kArenaPhysBase || phys - kArenaPhysBase >= impl_->arena_size) return nullptr;
  return impl_->arena + (phys - kArenaPhysBase);
}

}  // namespace sim
