// The LED manager object: creation, tables, drive dispatch and the lighter thread.
#include "hw/led/led_manager.h"

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/startup.h"
#include "plat/platform.h"

using tvapi::LedPattern;
using tvapi::LedState;
using tvapi::LedType;

namespace {

// Use the returned reference only under startup_lock(): the holder has no lock of its own, and
// instance() and reset_instance() both take that lock first.
std::shared_ptr<TarvoLedManager>& holder() {
  static auto* h = new std::shared_ptr<TarvoLedManager>;  // never destroyed (see common/startup.h)
  return *h;
}

}  // namespace

// The handle is used just when the holder is empty. Each creation also registers reset_instance
// with the shutdown cleaner; a caller that still keeps a copy then delays the destructor until it
// lets go.
std::shared_ptr<TarvoLedManager> TarvoLedManager::instance(std::shared_ptr<TarvoHandle> handle) {
  std::lock_guard g(startup_lock());
  auto& h = holder();
  if (!h) {
    h = std::make_shared<TarvoLedManager>(std::move(handle));
    shutdown_cleaner().add([] { TarvoLedManager::reset_instance(); });
  }
  return h;
}

void TarvoLedManager::reset_instance() {
  std::shared_ptr<TarvoLedManager> old;
  {
    std::lock_guard g(startup_lock());
    old.swap(holder());
  }
  // The manager goes (and its lighter stops) outside the start-up lock when this was the last
  // reference.
}

TarvoLedManager::TarvoLedManager(std::shared_ptr<TarvoHandle> handle) : handle_(std::move(handle)) {
  if (!handle_) service_logger()->error("tarvo handle is NULL.");

  // The attention values are the power codes shifted left by six bits: 3, 1 and 2 become 0xC0,
  // 0x40 and 0x80.
  settings_.pwr_values = {{tvapi::LS_OFF, 3}, {tvapi::LS_ON, 1}, {tvapi::LS_BLINK, 2}};
  settings_.attn_values = {{tvapi::LS_OFF, 0xC0}, {tvapi::LS_ON, 0x40}, {tvapi::LS_BLINK, 0x80}};
  // Kept apart from settings_, so that register entries marked builtin have values to translate
  // with whatever the settings hold.
  builtin_values_[tvapi::LT_PWR] = settings_.pwr_values;
  builtin_values_[tvapi::LT_ATTN] = settings_.attn_values;

  const LedPair off_off{tvapi::LS_OFF, tvapi::LS_OFF};
  settings_.patterns = {{tvapi::LP_NORMAL, off_off},
                        {tvapi::LP_FAILURE, {tvapi::LS_OFF, tvapi::LS_ON}},
                        {tvapi::LP_REBUILD, {tvapi::LS_ON, tvapi::LS_ON}},
                        {tvapi::LP_LOCATE, {tvapi::LS_ON, tvapi::LS_OFF}},
                        {tvapi::LP_HOTSPARE, {tvapi::LS_BLINK, tvapi::LS_OFF}}};
  builtin_patterns_ = settings_.patterns;
  // LP_MISSING is added to the built-in patterns alone; settings_.patterns starts without an entry
  // for it.
  builtin_patterns_[tvapi::LP_MISSING] = off_off;

  npem_values_ = {{tvapi::LP_NORMAL, 0x05}, {tvapi::LP_FAILURE, 0x11}, {tvapi::LP_REBUILD, 0x21},
                  {tvapi::LP_LOCATE, 0x09}, {tvapi::LP_HOTSPARE, 0x81}, {tvapi::LP_MISSING, 0x01}};
}

TarvoLedManager::~TarvoLedManager() {
  // lighter_done_ starts as false, so without this test the loop below would not end for a manager
  // that never started a lighter.
  if (lighter_.joinable()) {
    {
      // The block releases the lock before the wait below: the lighter must take it again to leave
      // its sleep and see running_, so keeping it here would hang both threads.
      MutexLock g(lighter_mu_);
      running_ = false;
    }
    // A wake-up that meets the end of a wait slice can be lost, so it is repeated until the
    // lighter has left its loop.
    while (!lighter_done_) {
      lighter_wake_.notify_all();
      std::this_thread::yield();
    }
    lighter_.join();
  }
  // Comes after the join, so no late tick of the lighter can write over the normal pattern.
  set_all_slot_leds(tvapi::LP_NORMAL);
}

// Failure, rebuild, locate and hot spare each add one bit to the code 2: 0x22 is 2 + 0x20, and 6
// is 2 + 4. Normal and missing share the plain 2, so they look the same.
uint16_t TarvoLedManager::dell_drive_state(LedPattern pattern) {
  switch (pattern) {
    case tvapi::LP_NORMAL: return 2;
    case tvapi::LP_FAILURE: return 0x22;
    case tvapi::LP_REBUILD: return 0x12;
    case tvapi::LP_LOCATE: return 0x0A;
    case tvapi::LP_HOTSPARE: return 6;
    case tvapi::LP_MISSING: return 2;
    default: return 0;
  }
}

// Holds the same numbers as npem_values_ in the constructor; a change to one needs the same change
// in the other.
uint8_t TarvoLedManager::npem_value(LedPattern pattern) {
  switch (pattern) {
    case tvapi::LP_NORMAL: return 0x05;
    case tvapi::LP_FAILURE: return 0x11;
    case tvapi::LP_REBUILD: return 0x21;
    case tvapi::LP_LOCATE: return 0x09;
    case tvapi::LP_HOTSPARE: return 0x81;
    case tvapi::LP_MISSING: return 0x01;
    default: return 0;
  }
}

// ---- drive operations ---------------------------------------------------------------------------

void TarvoLedManager::update_pd_led(const PdLedInfo& info) {
  LedPattern pattern = tvapi::LP_NORMAL;
  switch (info.state) {
    case tvapi::PDS_FAILED:
    case tvapi::PDS_UNCONFIGURED_BAD: pattern = tvapi::LP_FAILURE; break;
    case tvapi::PDS_REBUILD: pattern = tvapi::LP_REBUILD; break;
    case tvapi::PDS_MISSING: pattern = tvapi::LP_MISSING; break;
    // The hotspare flag counts in this state alone: a failed drive that carries it still shows
    // LP_FAILURE. States without a case keep LP_NORMAL.
    case tvapi::PDS_UNCONFIGURED_GOOD: pattern = info.hotspare ? tvapi::LP_HOTSPARE : tvapi::LP_NORMAL; break;
    default: break;
  }
  set_pd_led_pattern(info, pattern);
}

void TarvoLedManager::set_pd_led_pattern(const PdLedInfo& info, LedPattern pattern) {
  bool ipmi = false;
  {
    // The lock covers the vendor test alone and is free again before the path calls, which are
    // entered without it.
    MutexLock g(mu_);
    ipmi = is_ipmi_vendor_locked();
  }
  if (ipmi) {
    set_led_by_ipmi(info.pci_bdf, pattern);
  } else if (info.slot_bdf != -1) {
    set_led_by_slot(info.slot_bdf, pattern);
  } else {
    set_led_by_name(info.dev_path, pattern);
  }
}

void TarvoLedManager::locate_pd_led(const PdLedInfo& info) { set_pd_led_pattern(info, tvapi::LP_LOCATE); }

void TarvoLedManager::release_pd_led(const PdLedInfo& info) {
  bool ipmi = false;
  {
    MutexLock g(mu_);
    ipmi = is_ipmi_vendor_locked();
  }
  if (ipmi) {
    set_led_by_ipmi(info.pci_bdf, tvapi::LP_NORMAL);
    MutexLock g(mu_);
    ipmi_table_.erase(static_cast<PciLocation>(info.pci_bdf));
  } else if (info.slot_bdf != -1) {
    set_led_by_slot(info.slot_bdf, tvapi::LP_NORMAL);
    MutexLock g(mu_);
    // The lighter plays from active_special_, not from slot_table_, so erasing the table entry
    // alone would not end a blinking sequence on this slot.
    unset_special_pattern(static_cast<PciLocation>(info.slot_bdf));
    slot_table_.erase(static_cast<PciLocation>(info.slot_bdf));
  } else {
    // The LED call comes before the erase because it leaves a record under the device path itself.
    set_led_by_name(info.dev_path, tvapi::LP_NORMAL);
    MutexLock g(mu_);
    name_table_.erase(info.dev_path);
  }
}

// ---- settings -----------------------------------------------------------------------------------

void TarvoLedManager::clear_led_config() {
  {
    MutexLock g(mu_);
    settings_.configured = false;
  }
  service_logger()->info("LED config cleared");
}

int TarvoLedManager::get_slot_id(PciLocation slot, int32_t& slot_id) {
  MutexLock g(mu_);
  auto it = settings_.regs.find(slot);
  if (it == settings_.regs.end()) {
    slot_id = -1;
    return kErrNotFound;
  }
  // This can be -1 even though the call returns 0: the entry exists but has no slot number yet.
  slot_id = it->second.slot_id;
  return 0;
}

void TarvoLedManager::set_all_slot_leds(LedPattern pattern) {
  MutexLock g(mu_);
  // The addresses are copied first, so the loop does not depend on iterators into regs staying
  // valid while set_slot_led_state works on the slots.
  std::vector<PciLocation> slots;
  for (const auto& [slot, entry] : settings_.regs) slots.push_back(slot);
  for (PciLocation slot : slots) set_slot_led_state(slot, pattern);
}

// ---- the lighter thread -------------------------------------------------------------------------

void TarvoLedManager::start_lighter() {
  if (lighter_.joinable()) return;
  // Both flags are set before the thread exists; set afterwards, the lighter could find running_
  // false and leave its loop at once.
  running_ = true;
  lighter_done_ = false;
  lighter_ = plat::start_thread([this] { lighter_thread(); });
}

void TarvoLedManager::lighter_thread() {
  const std::shared_ptr<plat::Platform> platform = plat::platform_ptr();
  service_logger()->info("LED lighter thread: started");
  int i = 0;
  MutexLock lock(lighter_mu_);
  while (running_) {
    const LedSettings& settings = lighter_settings();
    for (const auto& [slot, pattern] : active_special_) {
      auto slots = settings.special_slots.find(pattern);
      auto regs = lighter_regs_.find(slot);
      // The test for an empty list also keeps the modulo below from dividing by zero.
      if (slots == settings.special_slots.end() || slots->second.empty() || regs == lighter_regs_.end()) continue;
      const std::vector<LedSlot>& list = slots->second;
      // With i = 5, a list of 8 gives slot 5 and a list of 4 gives slot 1. As i stays within 0 to
      // 7, entries past the eighth are not shown.
      const LedSlot& s = list[static_cast<std::size_t>(i) % list.size()];
      // A step lights one indicator and turns the other off: {LT_PWR, LS_ON} gives power on,
      // attention off.
      const LedState pwr = s.first == tvapi::LT_PWR ? s.second : tvapi::LS_OFF;
      const LedState attn = s.first == tvapi::LT_PWR ? tvapi::LS_OFF : s.second;
      write_indicator_states(slot, regs->second, pwr, attn, settings);
    }
    // Sleep one tick with the lighter lock released; a stop request wakes it at once.
    platform->system->wait_for(lighter_wake_, lock, std::chrono::milliseconds(kLedTickMs),
                               [this] { return !running_.load(); });
    // Eight ticks of 125 ms make a cycle of one second. The slots share i, so those with the same
    // pattern blink in step.
    i = (i + 1) % kLedTicksPerCycle;
  }
  lighter_done_ = true;
}

// ---- what tests look at -------------------------------------------------------------------------

bool TarvoLedManager::configured() {
  MutexLock g(mu_);
  return settings_.configured;
}

std::map<PciLocation, LedRegEntry> TarvoLedManager::reg_table() {
  MutexLock g(mu_);
  return settings_.regs;
}

std::map<PciLocation, LedPattern> TarvoLedManager::slot_table() {
  MutexLock g(mu_);
  return slot_table_;
}

std::map<std::string, LedPattern> TarvoLedManager::name_table() {
  MutexLock g(mu_);
  return name_table_;
}

std::map<PciLocation, LedPattern> TarvoLedManager::ipmi_table() {
  MutexLock g(mu_);
  return ipmi_table_;
}

std::map<PciLocation, LedPattern> TarvoLedManager::active_special_patterns() {
  MutexLock g(lighter_mu_);
  return active_special_;
}

std::map<LedPattern, std::vector<LedSlot>> TarvoLedManager::special_pattern_slots() {
  MutexLock g(lighter_mu_);
  return lighter_settings().special_slots;
}

LedPattern TarvoLedManager::reset_pattern() {
  MutexLock g(mu_);
  return settings_.reset_pattern;
}
