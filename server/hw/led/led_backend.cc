// How the LED manager applies settings, learns a slot's registers and shows a pattern on the
// slot registers, through NPEM, over IPMI or only in its tables.
#include <exception>

#include "common/enum_names.h"
#include "common/logger.h"
#include "common/strings.h"
#include "hw/led/led_manager.h"
#include "os/ipmi.h"
#include "tarvoapi_public.pb.h"

using tvapi::LedPattern;
using tvapi::LedState;
using tvapi::LedType;

namespace {

// Offsets below are relative to the start of the PCIe or NPEM capability that find_capability or
// find_ext_capability returns, so they must be added to that result before use.
constexpr uint32_t kPcieCapabilities = 0x02;
constexpr uint16_t kPcieSlotImplemented = 1u << 8;
constexpr uint32_t kSlotCapabilities = 0x14;
constexpr uint32_t kHotPlugCapable = 1u << 6;
constexpr uint32_t kSlotControlAttn = 0x18;  // attention indicator control, bits 7:6
constexpr uint32_t kSlotControlPwr = 0x19;   // power indicator control, bits 9:8 (1:0 of this byte)
constexpr uint32_t kAttnIndicatorPresent = 1u << 3;
constexpr uint32_t kPwrIndicatorPresent = 1u << 4;
constexpr uint32_t kNpemCapability = 0x04;
constexpr uint32_t kNpemControl = 0x08;
// set_led_config takes at most this many entries of led_bdf; entries past the 32nd are ignored.
constexpr uint32_t kMaxLedSlots = 32;

const LedPattern kConfPatterns[] = {tvapi::LP_NORMAL, tvapi::LP_FAILURE, tvapi::LP_REBUILD,
                                    tvapi::LP_LOCATE, tvapi::LP_HOTSPARE, tvapi::LP_MISSING};
const LedState kConfStates[] = {tvapi::LS_OFF, tvapi::LS_ON, tvapi::LS_BLINK};

// The id -1 means the slot has no known number.
std::string slot_id_text(int32_t id) { return id == -1 ? std::string("N/A") : std::to_string(id); }

}  // namespace

// Turns timed steps into one entry per tick, which is the form kept in special_slots. Each step is
// divided by kLedTickMs on its own and the remainder is dropped, so at 125 ms per tick a step of
// 300 ms gives 2 entries and one of 100 ms gives none, even next to another step of 100 ms.
std::vector<LedSlot> TarvoLedManager::expand_pattern_steps(const tvapi::LedPatternSteps& steps) {
  std::vector<LedSlot> slots;
  for (const auto& step : steps.pattern_steps()) {
    const int32_t ms = static_cast<int32_t>(step.ms());
    // The size limit stops a very long step from filling memory; steps after the 1024th entry add
    // nothing.
    for (int32_t k = 0; k < ms / kLedTickMs && slots.size() < 1024; ++k) slots.emplace_back(step.type(), step.stat());
  }
  // Without a slot there is nothing to repeat: the caller refuses such a pattern.
  const std::size_t count = slots.size();
  // A short sequence is repeated from its start until the cycle is full: with 3 entries, index 3
  // takes entry 0 and index 4 takes entry 1. A sequence already longer than a cycle is left as it
  // is.
  for (std::size_t i = count; count > 0 && i < kLedTicksPerCycle; ++i) slots.push_back(slots[i % count]);
  return slots;
}

// ---- applying settings --------------------------------------------------------------------------

void TarvoLedManager::set_led_config(const tvapi::LedConfig& conf) {
  // The work runs in three stages: copy the plain settings under both locks, probe the slots with
  // no lock held, then take the locks again for the patterns and the first LED writes. Where both
  // locks are needed, mu_ is taken before lighter_mu_, and other methods here keep that order.
  auto log = service_logger();
  std::vector<std::pair<PciLocation, int32_t>> queries;
  {
    // Both locks end with this block, because query_led_reg further down takes mu_ itself.
    MutexLock g(mu_);
    MutexLock l(lighter_mu_);  // the value tables are read by the lighter too
    slot_count_ = static_cast<int32_t>(std::min<std::size_t>(conf.led_bdf_size(), kMaxLedSlots));
    settings_.auto_import = conf.auto_import();
    settings_.vendor = conf.vendor();
    settings_.product = conf.product();
    settings_.enabled_cmd = conf.enabled_cmd();
    settings_.init_all_led = conf.init_all_led();
    settings_.slot_id_offset = static_cast<int32_t>(conf.slot_id_offset());
    settings_.use_conf_addr = conf.use_conf_addr();
    settings_.use_conf_pattern = conf.use_conf_pattern();
    if (conf.use_conf_addr()) {
      // A state missing from the config keeps its earlier value, so a partial table changes only
      // what it names.
      for (LedState s : kConfStates) {
        auto p = conf.pwr_state().find(s);
        auto a = conf.attn_state().find(s);
        if (p != conf.pwr_state().end()) settings_.pwr_values[s] = p->second;
        else log->warn("LED config lacks the power value of {}, keeping {}", led_state_name(s), settings_.pwr_values[s]);
        if (a != conf.attn_state().end()) settings_.attn_values[s] = a->second;
        else log->warn("LED config lacks the attention value of {}, keeping {}", led_state_name(s), settings_.attn_values[s]);
      }
    }
    for (int32_t i = 0; i < slot_count_; ++i) {
      // The domain and address lists are matched by index, so an address without a domain cannot
      // be placed. Skipped entries still use up their slot number, which keeps the later slots'
      // numbers stable.
      if (i >= conf.led_domain_size()) {
        log->warn("LED config slot {} has no domain, skipped", settings_.slot_id_offset + i);
        continue;
      }
      const uint32_t domain = conf.led_domain(i);
      if (domain > 0xFFFF) continue;
      // The domain sits above the 24 address bits: domain 1 with address 0x3A00 gives 0x1003A00.
      // The mask keeps stray high bits of the address from changing the domain.
      const PciLocation slot = (PciLocation(conf.led_bdf(i)) & 0xFFFFFF) + (PciLocation(domain) << 24);
      queries.emplace_back(slot, settings_.slot_id_offset + i);
    }
  }
  // Each query fills settings_.regs for its slot. This has to come before init_all_led is handled,
  // which walks that map.
  for (const auto& [slot, id] : queries) query_led_reg(slot, id);

  MutexLock g(mu_);
  {
    // This lock must be released before the init_all_led step, since set_slot_led_state takes
    // lighter_mu_ on its own.
    MutexLock l(lighter_mu_);
    if (conf.use_conf_pattern()) {
      for (LedPattern p : kConfPatterns) {
        auto it = conf.pattern().find(p);
        if (it == conf.pattern().end()) {
          log->warn("LED config lacks the {} pattern, keeping it", led_pattern_name(p));
          continue;
        }
        // The order in the pair is power first, attention second, as write_indicator_states
        // expects it.
        settings_.patterns[p] = {it->second.pwr(), it->second.attn()};
      }
    }
    // Special patterns are taken whether or not use_conf_pattern is set. A pattern the config does
    // not name keeps the entries it had.
    for (const auto& [key, steps] : conf.special_pattern()) {
      const auto id = static_cast<LedPattern>(key);
      std::vector<LedSlot> slots = expand_pattern_steps(steps);
      if (slots.empty()) {
        // Steps that give no 125 ms slot have nothing to play (and nothing to repeat).
        log->warn("{} special pattern has no step of {} ms or more, not applied", led_pattern_name(id), kLedTickMs);
        continue;
      }
      settings_.special_slots[id] = std::move(slots);
    }
    for (const auto& [id, slots] : settings_.special_slots) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        log->debug("{}-{}: {}->{}", led_pattern_name(id), i, led_type_name(slots[i].first),
                   led_state_name(slots[i].second));
      }
    }
    if (!settings_.special_slots.empty()) start_lighter();
  }
  // LP_NONE tells set_led_by_slot to write the new pattern without a reset pattern before it.
  if (!conf.reset_pattern_before_set().empty()) {
    settings_.reset_pattern = parse_led_pattern(conf.reset_pattern_before_set());
    log->debug("led: reset parttern with {} before set", log_text(conf.reset_pattern_before_set()));
  } else {
    settings_.reset_pattern = tvapi::LP_NONE;
  }
  settings_.configured = true;
  log->info("LED config set");
  // The text "null" counts as no command, just like an empty one. The commands go out before the
  // first patterns are written below.
  if (!settings_.enabled_cmd.empty() && settings_.enabled_cmd != "null") {
    (void)ipmi_run_raw_commands(settings_.enabled_cmd);  // logged by the IPMI layer
    log->info("LED config enabled");
  }
  // This covers each slot known to regs, not only those of this config. A slot whose registers
  // were not found is skipped with a warning in set_slot_led_state.
  if (settings_.init_all_led) {
    std::vector<PciLocation> slots;
    for (const auto& [slot, entry] : settings_.regs) slots.push_back(slot);
    for (PciLocation slot : slots) set_slot_led_state(slot, tvapi::LP_NORMAL);
  }
}

// ---- slot registers -----------------------------------------------------------------------------

void TarvoLedManager::query_led_reg(PciLocation slot, int32_t slot_id) {
  // The caller must not hold mu_ here. The result is stored even for a slot that cannot be driven,
  // so that set_led_by_slot can tell an unsupported slot from an unknown one.
  MutexLock g(mu_);
  settings_.regs.try_emplace(slot);
  const bool supported = probe_slot_led(slot);
  // The entry is read after the probe because probe_slot_led may already have set its NPEM fields.
  LedRegEntry& entry = settings_.regs[slot];
  entry.supported = supported;
  // A negative id leaves the number learned earlier in place.
  if (slot_id >= 0) entry.slot_id = slot_id;
  // An NPEM slot is driven through its NPEM control register alone, so it needs no indicator
  // registers.
  if (entry.npem) return;
  PciConfigSpace pci(slot, handle_);
  const int cap = pci.find_capability(kPciCapIdExpress);
  if (cap < 0) {
    service_logger()->warn("Failed to query LED reg of {}", format_bdf(slot));
    return;
  }
  // With the capability at 0x40, the power byte is at 0x59 and the attention byte at 0x58. Both
  // belong to the 16-bit Slot Control register but are written as separate bytes, so changing one
  // indicator does not rewrite the other.
  entry.pwr_reg = static_cast<uint32_t>(cap) + kSlotControlPwr;
  entry.attn_reg = static_cast<uint32_t>(cap) + kSlotControlAttn;
  entry.pwr_mask = 0x03;
  entry.attn_mask = 0xC0;
  // This is set even when supported is false: it says only that the offsets are known, and it is
  // what set_slot_led_state checks.
  entry.regs_loaded = true;
  // Bit 16 of the domain selects the builtin patterns and values over the configured ones.
  // set_led_config never passes such a slot, as it drops domains above 0xFFFF.
  if (pci_location_domain(slot) & 0x10000) entry.builtin = true;
}

// Used when checking a received config. It only reads config space, unlike probe_slot_led, which
// can change an LED.
bool TarvoLedManager::is_hotplug_slot(PciLocation slot) {
  PciConfigSpace pci(slot, handle_);
  const int cap = pci.find_capability(kPciCapIdExpress);
  if (cap < 0) return false;
  // The slot registers have a meaning only when the port reports an implemented slot, so this bit
  // is tested before they are read.
  if (!(pci.read16(static_cast<uint32_t>(cap) + kPcieCapabilities) & kPcieSlotImplemented)) return false;
  const uint32_t caps = pci.read32(static_cast<uint32_t>(cap) + kSlotCapabilities);
  // All ones is what a failed config read returns. It would also have the hot-plug bit set, so it
  // must be ruled out first.
  return caps != 0xFFFFFFFFu && (caps & kHotPlugCapable);
}

bool TarvoLedManager::probe_slot_led(PciLocation slot) {
  // With a locked IPMI vendor the slot counts as supported without touching its config space.
  if (is_ipmi_vendor_locked()) return true;
  PciConfigSpace pci(slot, handle_);
  const int cap = pci.find_capability(kPciCapIdExpress);
  if (cap < 0) return false;
  const int npem = pci.find_ext_capability(kPciExtCapIdNpem);
  if (npem >= 0 && (pci.read8(static_cast<uint32_t>(npem) + kNpemCapability) & 0x01)) {
    LedRegEntry& entry = settings_.regs[slot];
    entry.npem = true;
    entry.npem_ctrl = static_cast<uint32_t>(npem) + kNpemControl;
    // Probing has a visible effect: an NPEM slot is set to the normal pattern straight away. The
    // control offset must be stored first, because set_npem_state writes to it.
    set_npem_state(slot, entry, tvapi::LP_NORMAL);
    return true;
  }
  const uint32_t caps = pci.read32(static_cast<uint32_t>(cap) + kSlotCapabilities);
  if (caps == 0xFFFFFFFFu) return false;
  // Both indicators are required: 0x18 in these bits passes, 0x08 with only the attention
  // indicator does not.
  return (caps & kAttnIndicatorPresent) && (caps & kPwrIndicatorPresent);
}

// The caller holds mu_ but must not hold lighter_mu_, which is taken here for the configured
// table. A builtin slot reads only the builtin table, and an unknown pattern there turns both LEDs
// off without being stored.
LedPair TarvoLedManager::pattern_pair_locked(const LedRegEntry& entry, LedPattern pattern) {
  const LedPair off{tvapi::LS_OFF, tvapi::LS_OFF};
  if (entry.builtin) {
    auto it = builtin_patterns_.find(pattern);
    return it == builtin_patterns_.end() ? off : it->second;
  }
  // A pattern missing from the settings counts as (OFF, OFF) and is kept as such.
  MutexLock l(lighter_mu_);
  return settings_.patterns.try_emplace(pattern, off).first->second;
}

// The caller holds mu_. NPEM slots get their pattern directly; on the others a special pattern is
// handed to the lighter tables, and an ordinary one is looked up as a pair and written at once.
void TarvoLedManager::set_slot_led_state(PciLocation slot, LedPattern pattern) {
  auto log = service_logger();
  auto it = settings_.regs.find(slot);
  if (it == settings_.regs.end()) {
    log->warn("BDF ({}) not found in map, skip set led state with {}", format_bdf(slot), led_pattern_name(pattern));
    return;
  }
  const LedRegEntry& entry = it->second;
  if (!entry.npem && !entry.regs_loaded) {
    log->warn("BDF ({}) reg not loaded, skip set led state with {}", format_bdf(slot), led_pattern_name(pattern));
    return;
  }
  if (entry.npem) {
    set_npem_state(slot, entry, pattern);
    return;
  }
  bool special = false;
  {
    MutexLock l(lighter_mu_);
    auto active = active_special_.find(slot);
    // A different special pattern has to leave the lighter tables before the new one is applied.
    // The lock is dropped around the call because unset_special_pattern takes it itself.
    if (active != active_special_.end() && active->second != pattern) {
      l.unlock();
      unset_special_pattern(slot);
      l.lock();
    }
    special = settings_.special_slots.count(pattern) != 0;
  }
  if (special) {
    set_special_pattern(slot, pattern, entry);
    return;
  }
  const LedPair pair = pattern_pair_locked(entry, pattern);
  write_indicator_states(slot, entry, pair.first, pair.second, settings_);
}

// Table values must already stand at their bit position, since they are masked but not shifted: an
// attention value uses bits 7:6, such as 0x40. A state without a value is written as 0 under the
// mask.
void TarvoLedManager::write_indicator_states(PciLocation slot, const LedRegEntry& entry, LedState pwr,
                                             LedState attn, const LedSettings& values) {
  uint32_t pwr_value = 0;
  uint32_t attn_value = 0;
  if (entry.builtin) {
    // Both LED types must be present in builtin_values_, as at() throws otherwise and nothing here
    // catches it.
    const auto& p = builtin_values_.at(tvapi::LT_PWR);
    const auto& a = builtin_values_.at(tvapi::LT_ATTN);
    if (auto v = p.find(pwr); v != p.end()) pwr_value = v->second;
    if (auto v = a.find(attn); v != a.end()) attn_value = v->second;
  } else {
    if (auto v = values.pwr_values.find(pwr); v != values.pwr_values.end()) pwr_value = v->second;
    if (auto v = values.attn_values.find(attn); v != values.attn_values.end()) attn_value = v->second;
  }
  write_pci_reg(slot, entry.pwr_reg, entry.pwr_mask, pwr_value, 1);
  write_pci_reg(slot, entry.attn_reg, entry.attn_mask, attn_value, 1);
}

void TarvoLedManager::set_npem_state(PciLocation slot, const LedRegEntry& entry, LedPattern pattern) {
  service_logger()->debug("Set ({}) LED state with {}", format_bdf(slot), led_pattern_name(pattern));
  auto it = npem_values_.find(pattern);
  // A pattern without an NPEM value clears the control byte to 0. The 0xFF mask replaces the whole
  // byte, yet write_pci_reg still reads it first and gives up if the device does not answer.
  write_pci_reg(slot, entry.npem_ctrl, 0xFF, it == npem_values_.end() ? 0 : it->second, 1);
}

// Changes the masked bits of one register by reading, merging and writing back. Failures are
// logged and not returned, so callers carry on with the next register or slot.
void TarvoLedManager::write_pci_reg(PciLocation slot, uint32_t offset, uint32_t mask, uint32_t value,
                                    uint32_t width) {
  auto log = service_logger();
  if (width != 1 && width != 2 && width != 4) {
    log->error("Not a supported width: {}", width);
    return;
  }
  try {
    PciConfigSpace pci(slot, handle_);
    const uint32_t ones = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t next = value;
    // A mask of all 32 bits needs no old value, so the read and its error check are skipped.
    if (mask != 0xFFFFFFFFu) {
      uint32_t old = 0;
      switch (width) {
        case 1: old = pci.read8(offset); break;
        case 2: old = pci.read16(offset); break;
        default: old = pci.read32(offset); break;
      }
      // All ones at this width is taken as a failed read. Merging it would set each bit outside
      // the mask, so nothing is written.
      if (old == ones) {
        log->error("Read PCI configure space error({}): {}", width == 1 ? "byte" : width == 2 ? "word" : "long",
                   offset);
        return;
      }
      // Only the bits under the mask change; every other bit keeps its old value.
      next = (value & mask) | (old & ~mask);
    }
    next &= ones;
    int rc = 0;
    switch (width) {
      case 1: rc = pci.write8(offset, static_cast<uint8_t>(next)); break;
      case 2: rc = pci.write16(offset, static_cast<uint16_t>(next)); break;
      default: rc = pci.write32(offset, next); break;
    }
    if (rc != 0) {
      log->error("Write PCI configure space error({}): {}", width == 1 ? "byte" : width == 2 ? "word" : "long",
                 offset);
    }
  } catch (const std::exception& e) {
    log->error("{}", e.what());
  }
}

// ---- special patterns ---------------------------------------------------------------------------

void TarvoLedManager::set_special_pattern(PciLocation slot, LedPattern pattern, const LedRegEntry& entry) {
  MutexLock l(lighter_mu_);
  service_logger()->debug("Set ({}) LED {} special pettern.", format_bdf(slot), led_pattern_name(pattern));
  active_special_[slot] = pattern;
  lighter_regs_[slot] = entry;
}

// Removes the slot from both lighter tables together. The LEDs are not touched, so the caller has
// to write the next pattern. A slot with no special pattern is logged as normal and nothing is
// erased.
void TarvoLedManager::unset_special_pattern(PciLocation slot) {
  MutexLock l(lighter_mu_);
  auto it = active_special_.find(slot);
  service_logger()->debug("Unset ({}) LED {} special pettern.", format_bdf(slot),
                          it == active_special_.end() ? std::string("normal") : led_pattern_name(it->second));
  active_special_.erase(slot);
  lighter_regs_.erase(slot);
}

// ---- the three drive paths ----------------------------------------------------------------------

void TarvoLedManager::set_led_by_slot(int64_t slot_bdf, LedPattern pattern) {
  // The value -1 means there is no slot to drive.
  if (slot_bdf == -1) return;
  auto log = service_logger();
  const auto slot = static_cast<PciLocation>(slot_bdf);
  MutexLock g(mu_);
  auto it = settings_.regs.find(slot);
  if (it == settings_.regs.end()) {
    log->warn("BDF ({}) not found in map, skip update led state with {}", format_bdf(slot), led_pattern_name(pattern));
    return;
  }
  if (!it->second.supported) {
    log->warn("BDF ({}) led is not supported, skip update led state with {}", format_bdf(slot),
              led_pattern_name(pattern));
    return;
  }
  // The reset pattern goes straight to the slot and not into slot_table_, so later refreshes do
  // not bring it back.
  if (settings_.reset_pattern != tvapi::LP_NONE) set_slot_led_state(slot, settings_.reset_pattern);
  slot_table_[slot] = pattern;
  // This applies the whole slot table again, so the other slots set earlier are rewritten as well.
  refresh_leds(0);
  log->info("Set slot {} LED ({}) to pattern {}", slot_id_text(settings_.regs[slot].slot_id), format_bdf(slot),
            led_pattern_name(pattern));
}

// The name is only recorded: refresh_leds does not read name_table_, so no LED is driven for this
// path.
void TarvoLedManager::set_led_by_name(const std::string& dev_path, LedPattern pattern) {
  MutexLock g(mu_);
  name_table_[dev_path] = pattern;
  refresh_leds(0);
  service_logger()->info("Set slot N/A LED ({}) to pattern {}", dev_path, led_pattern_name(pattern));
}

void TarvoLedManager::set_led_by_ipmi(int64_t pci_bdf, LedPattern pattern) {
  if (pci_bdf < 0) {
    // A drive without a PCI address has no bay the management controller could name.
    service_logger()->info("Set dev N/A LED (none) to pattern {}: no PCI address, nothing sent",
                           led_pattern_name(pattern));
    return;
  }
  const auto pci = static_cast<PciLocation>(pci_bdf);
  MutexLock g(mu_);
  ipmi_table_[pci] = pattern;
  // The address limits the IPMI message to this drive; the other entries of ipmi_table_ are not
  // sent again.
  refresh_leds(pci);
  service_logger()->info("Set dev N/A LED ({}) to pattern {}", format_bdf(pci), led_pattern_name(pattern));
}

// The caller holds mu_. At most one IPMI drive is updated, the one matching pci_bdf, while the
// slots of slot_table_ are all written again.
void TarvoLedManager::refresh_leds(PciLocation pci_bdf) {
  for (const auto& [pci, pattern] : ipmi_table_) {
    if (pci != pci_bdf) continue;
    (void)ipmi_dell_set_drive_state(static_cast<uint8_t>(pci_location_bus(pci)), static_cast<uint8_t>(pci_location_device(pci)),
                              static_cast<uint8_t>(pci_location_function(pci)), dell_drive_state(pattern));
  }
  // The loop runs over a copy, so it does not depend on slot_table_ staying unchanged while the
  // slots are set.
  const auto slots = slot_table_;
  for (const auto& [slot, pattern] : slots) set_slot_led_state(slot, pattern);
}
