#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/annotated_mutex.h"
#include "hw/driver/pci_config.h"
#include "hw/driver/records.h"
#include "hw/driver/tarvo_handle.h"
#include "tarvoapi_public.enums.h"

namespace tvapi {
class LedConfig;
class LedPatternSteps;
}  // namespace tvapi

// The drive-slot LED manager: one object per process that turns a physical drive's state into an
// LED pattern and the pattern into register writes of the drive's slot (PCI Express Slot Control
// indicators or the NPEM Control register, through the kernel driver), into drive-state requests
// to the management controller (systems whose configured vendor is "Dell Inc."), or, for a drive
// without a slot address, into a record under its device path and a log line. Patterns with a
// blinking sequence of their own are played by the lighter thread in 8 steps of 125 ms.
//
// Locks: the manager lock guards the register table, the three drive tables, the settings and
// each path operation as a whole; the lighter lock guards the active special patterns, the
// lighter's register copies and the special-pattern slots. Order: manager lock, then lighter lock;
// the lighter thread never takes the manager lock.
//
// No operation reports an error to its caller (except get_slot_id); failures are logged and end
// the one register write or slot update in which they happen.

// The LED view of one physical drive (made by the drive's led_info).
struct PdLedInfo {
  int64_t slot_bdf = -1;  // PciLocation of the drive's slot (the PCI Express port above it), -1: none
  int64_t pci_bdf = -1;   // PciLocation of the drive's own PCI function, -1: none
  std::string dev_path;   // the drive's device path
  tvapi::PhysicalDriveState state = tvapi::PDS_UNCONFIGURED_GOOD;
  bool hotspare = false;  // the drive carries PDF_HOTSPARE
  bool locating = false;  // the drive carries PDF_LOCATING
};

// The LED registers of one slot address.
struct LedRegEntry {
  int32_t slot_id = -1;       // the slot number shown for drives in this slot; -1 until set
  bool regs_loaded = false;   // pwr_reg / attn_reg and their masks are valid
  uint32_t pwr_reg = 0;       // byte offset of the power indicator control
  uint32_t attn_reg = 0;      // byte offset of the attention indicator control
  uint32_t pwr_mask = 0;
  uint32_t attn_mask = 0;
  bool builtin = false;       // translate with the built-in tables instead of the settings
  bool supported = false;     // result of the last probe
  bool npem = false;          // driven through the NPEM Control register
  uint32_t npem_ctrl = 0;     // offset of the NPEM Control register
};

// One 125 ms slot of a special pattern.
using LedSlot = std::pair<tvapi::LedType, tvapi::LedState>;
// (power, attention)
using LedPair = std::pair<tvapi::LedState, tvapi::LedState>;

// The applied settings.
struct LedSettings {
  bool configured = false;
  bool auto_import = false;
  std::string vendor;
  std::string product;
  std::string enabled_cmd;
  bool init_all_led = false;
  int32_t slot_id_offset = 0;
  bool use_conf_addr = false;
  bool use_conf_pattern = false;
  std::map<PciLocation, LedRegEntry> regs;
  std::map<tvapi::LedState, uint32_t> pwr_values;
  std::map<tvapi::LedState, uint32_t> attn_values;
  std::map<tvapi::LedPattern, LedPair> patterns;
  std::map<tvapi::LedPattern, std::vector<LedSlot>> special_slots;
  tvapi::LedPattern reset_pattern = tvapi::LP_NONE;
};

// The vendor whose systems drive slot LEDs over IPMI.
inline constexpr const char* kLedIpmiVendor = "Dell Inc.";
// The lighter thread's tick and the number of ticks in one cycle.
inline constexpr int kLedTickMs = 125;
inline constexpr int kLedTicksPerCycle = 8;

class TarvoLedManager {
 public:
  // The process-wide manager, created on first use with `handle` (later calls ignore theirs).
  static std::shared_ptr<TarvoLedManager> instance(std::shared_ptr<TarvoHandle> handle);
  // Empties the process-wide holder (shutdown cleaner callback).
  static void reset_instance();

  explicit TarvoLedManager(std::shared_ptr<TarvoHandle> handle);
  ~TarvoLedManager();
  TarvoLedManager(const TarvoLedManager&) = delete;
  TarvoLedManager& operator=(const TarvoLedManager&) = delete;

  // ---- drive operations ------------------------------------------------------------------------
  // Shows the pattern that belongs to the drive's state.
  void update_pd_led(const PdLedInfo& info);
  // Shows the pattern on the drive's LED (IPMI on "Dell Inc." systems, else the slot, else the name).
  void set_pd_led_pattern(const PdLedInfo& info, tvapi::LedPattern pattern);
  // set_pd_led_pattern with LP_LOCATE.
  void locate_pd_led(const PdLedInfo& info);
  // The drive goes away: its LED returns to LP_NORMAL and the drive is forgotten.
  void release_pd_led(const PdLedInfo& info);

  // ---- settings ----------------------------------------------------------------------------------
  // Marks the settings as not configured (nothing else changes).
  void clear_led_config();
  // 0 with the entry's slot id; -2 with -1 when the register table has no entry for the address.
  [[nodiscard]] int get_slot_id(PciLocation slot, int32_t& slot_id);
  // set_slot_led_state with the pattern for every address of the register table, in order.
  void set_all_slot_leds(tvapi::LedPattern pattern);
  // Reads the LED definition files of this machine into `conf`: 0, the error of the file search,
  // or -5 when the product file does not parse.
  [[nodiscard]] int read_led_config(tvapi::LedConfig& conf);
  // Applies settings.
  void set_led_config(const tvapi::LedConfig& conf);
  // Probes a slot and fills its register entry (slot id -1: keep the entry's).
  void query_led_reg(PciLocation slot, int32_t slot_id);

  // Checks an LED configuration that arrived through the management API before it is applied:
  // every slot it names must be a hot-plug slot of this machine (with or without a drive in its
  // bay) or one that `stored`, the definition in force, names already (a port that has gone since,
  // whose definition start-up still applies and describes), its enable command must be empty,
  // "null" or one that a shipped definition file holds, and every field it is read by must be
  // complete. 0, or -22 with the reason in `why`.
  [[nodiscard]] int check_received_led_config(const tvapi::LedConfig& conf, std::string& why,
                                              const tvapi::LedConfig& stored);
  // The same with no definition in force.
  [[nodiscard]] int check_received_led_config(const tvapi::LedConfig& conf, std::string& why);
  // True when the address is a PCI Express port whose slot is implemented and hot-plug capable.
  bool is_hotplug_slot(PciLocation slot);

  // ---- the three drive paths ---------------------------------------------------------------------
  void set_led_by_ipmi(int64_t pci_bdf, tvapi::LedPattern pattern);
  void set_led_by_slot(int64_t slot_bdf, tvapi::LedPattern pattern);
  void set_led_by_name(const std::string& dev_path, tvapi::LedPattern pattern);

  // ---- what tests look at -------------------------------------------------------------------------
  bool configured();
  bool lighter_running() const { return running_.load(); }
  std::map<PciLocation, LedRegEntry> reg_table();
  std::map<PciLocation, tvapi::LedPattern> slot_table();
  std::map<std::string, tvapi::LedPattern> name_table();
  std::map<PciLocation, tvapi::LedPattern> ipmi_table();
  std::map<PciLocation, tvapi::LedPattern> active_special_patterns();
  std::map<tvapi::LedPattern, std::vector<LedSlot>> special_pattern_slots();
  tvapi::LedPattern reset_pattern();

  // The built-in Dell drive-state code of a pattern (0 for a pattern without one).
  static uint16_t dell_drive_state(tvapi::LedPattern pattern);
  // The NPEM Control byte of a pattern (0 for a pattern without one).
  static uint8_t npem_value(tvapi::LedPattern pattern);
  // The 125 ms slots of a special pattern: each step gives ms / 125 slots, a list shorter than 8
  // repeats from its first slot up to 8. Empty when the steps give no slot at all.
  static std::vector<LedSlot> expand_pattern_steps(const tvapi::LedPatternSteps& steps);

 private:
  // The back ends (TARVO_REQUIRES names the lock a back end is called with).
  bool probe_slot_led(PciLocation slot) TARVO_REQUIRES(mu_);
  void set_slot_led_state(PciLocation slot, tvapi::LedPattern pattern) TARVO_REQUIRES(mu_);
  // No lock of its own: the indicator values come from `values`, which the caller reads under the
  // lock it holds (the manager's settings_, or the lighter's lighter_settings()).
  void write_indicator_states(PciLocation slot, const LedRegEntry& entry, tvapi::LedState pwr,
                              tvapi::LedState attn, const LedSettings& values);
  void set_npem_state(PciLocation slot, const LedRegEntry& entry, tvapi::LedPattern pattern) TARVO_REQUIRES(mu_);
  // No lock of its own: the lighter writes through it too.
  void write_pci_reg(PciLocation slot, uint32_t offset, uint32_t mask, uint32_t value, uint32_t width);
  void set_special_pattern(PciLocation slot, tvapi::LedPattern pattern, const LedRegEntry& entry)
      TARVO_REQUIRES(mu_) TARVO_EXCLUDES(lighter_mu_);
  void unset_special_pattern(PciLocation slot) TARVO_REQUIRES(mu_) TARVO_EXCLUDES(lighter_mu_);
  void refresh_leds(PciLocation pci_bdf) TARVO_REQUIRES(mu_);
  // The one lighter thread is started once and then reads the tables afresh on every tick.
  void start_lighter() TARVO_REQUIRES(mu_);
  void lighter_thread() TARVO_EXCLUDES(lighter_mu_);
  LedPair pattern_pair_locked(const LedRegEntry& entry, tvapi::LedPattern pattern) TARVO_REQUIRES(mu_)
      TARVO_EXCLUDES(lighter_mu_);
  bool is_ipmi_vendor_locked() const TARVO_REQUIRES(mu_) { return settings_.vendor == kLedIpmiVendor; }
  // The settings as the lighter reads them, under the lighter lock alone: the tables it plays from
  // (the special slots and the indicator values) change only while both locks are held, so either
  // lock keeps them still. The analysis has no "either lock": this is the one way to settings_
  // without the manager lock, and only those tables are read through it.
  const LedSettings& lighter_settings() const TARVO_REQUIRES(lighter_mu_) TARVO_NO_THREAD_SAFETY_ANALYSIS {
    return settings_;
  }

  std::shared_ptr<TarvoHandle> handle_;

  std::thread lighter_;
  std::atomic<bool> running_{false};
  std::atomic<bool> lighter_done_{false};
  std::condition_variable_any lighter_wake_;  // wakes the lighter's sleep when it is told to stop

  AnnotatedMutex mu_;  // the manager lock
  // The special slots, the indicator values and the patterns change under both locks; the lighter
  // reads the first two under the lighter lock alone (lighter_settings()).
  LedSettings settings_ TARVO_GUARDED_BY(mu_);
  std::map<PciLocation, tvapi::LedPattern> slot_table_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, tvapi::LedPattern> name_table_ TARVO_GUARDED_BY(mu_);
  std::map<PciLocation, tvapi::LedPattern> ipmi_table_ TARVO_GUARDED_BY(mu_);

  AnnotatedMutex lighter_mu_;  // the lighter lock
  std::map<PciLocation, tvapi::LedPattern> active_special_ TARVO_GUARDED_BY(lighter_mu_);
  std::map<PciLocation, LedRegEntry> lighter_regs_ TARVO_GUARDED_BY(lighter_mu_);

  int32_t slot_count_ TARVO_GUARDED_BY(mu_) = 0;
  std::map<tvapi::LedPattern, LedPair> builtin_patterns_;
  std::map<tvapi::LedType, std::map<tvapi::LedState, uint32_t>> builtin_values_;
  std::map<tvapi::LedPattern, uint8_t> npem_values_;
};
