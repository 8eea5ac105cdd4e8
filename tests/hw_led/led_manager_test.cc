// The LED manager on the simulated machine: register values per pattern on Slot Control and NPEM
// slots, masked writes, the drive paths, probing, the reset pattern and the lighter thread.
#include "led_fixture.h"

#include "common/enum_names.h"
#include "common/startup.h"
#include "tarvoapi_public.pb.h"

namespace ledtest {
namespace {

using tvapi::LedPattern;

// Fills led_bdf and led_domain in step, since the entries pair up by position and lists of unequal
// length are refused. A led_bdf entry keeps the low 24 bits of the location, with the bus in the
// top byte, so 0x7F0000 stands for 7f:00.0; the domain travels in its own list. The offset shifts
// the slot numbers: with bays 0, 1, 2 and offset 4, bay 1 gets number 5.
tvapi::LedConfig slots_config(std::initializer_list<int> bays, int32_t offset = 0) {
  tvapi::LedConfig c;
  for (int b : bays) {
    c.add_led_bdf(static_cast<uint32_t>(slot_of(b) & 0xFFFFFF));
    c.add_led_domain(0);
  }
  c.set_slot_id_offset(offset);
  return c;
}

// Carries both addresses of a bay because the manager keys its tables differently: slot_table by
// the slot port, ipmi_table by the drive itself and name_table by dev_path. A test picks the path
// by changing slot_bdf or the vendor in the config.
PdLedInfo drive(int bay, tvapi::PhysicalDriveState state = tvapi::PDS_ONLINE) {
  PdLedInfo i;
  i.slot_bdf = static_cast<int64_t>(slot_of(bay));
  i.pci_bdf = static_cast<int64_t>(drive_of(bay));
  i.dev_path = "\\\\?\\pci#nvme" + std::to_string(bay);
  i.state = state;
  return i;
}

// Indicator control encodings of Slot Control.
constexpr uint32_t kOn = 1, kBlink = 2, kOff = 3;

// Runs two slots side by side, bay 0 on Slot Control and bay 1 switched to NPEM, so one table row
// checks both encodings of a pattern.
TEST_F(LedTest, EachPatternGivesItsSlotControlIndicatorsAndNpemValue) {
  set_slot_key(1, "npem", true);
  // Bits of Slot Control outside the two indicator fields that are set and must stay set.
  const uint16_t others = 0x102D;
  // 0x03C0 covers both indicator fields, attention in bits 6-7 and power in bits 8-9, so both
  // start at 3 (off). The bits of 0x102D lie outside that mask, which lets the later check tell a
  // masked write from one that overwrites the register.
  ASSERT_EQ(PciConfigSpace(slot_of(0), handle).write16(kSlotControl, 0x03C0 | others), 0);

  TarvoLedManager mgr(handle);
  mgr.set_led_config(slots_config({0, 1}));
  ASSERT_TRUE(mgr.reg_table().at(slot_of(1)).npem);
  EXPECT_EQ(npem_control(slot_of(1)), 0x05) << "NPEM slots start at normal right after the query";
  // Drops the writes made while the config was applied, so the loop at the end judges only the
  // pattern writes.
  mp->clear_pci_config_writes();

  struct Row {
    LedPattern pattern;
    uint32_t pwr, attn;
    uint8_t npem;
  };
  // Failure, for example, is power 3 and attention 1: 3 << 8 | 1 << 6 = 0x0340, and with the
  // untouched bits the register reads 0x136D. Each NPEM value has bit 0 set; missing has nothing
  // more, and the other patterns add one bit of their own, such as 0x10 for failure.
  const Row rows[] = {
      {tvapi::LP_FAILURE, kOff, kOn, 0x11},   {tvapi::LP_REBUILD, kOn, kOn, 0x21},
      {tvapi::LP_LOCATE, kOn, kOff, 0x09},    {tvapi::LP_HOTSPARE, kBlink, kOff, 0x81},
      {tvapi::LP_MISSING, kOff, kOff, 0x01},  {tvapi::LP_NORMAL, kOff, kOff, 0x05},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(led_pattern_name(r.pattern));
    mgr.set_led_by_slot(static_cast<int64_t>(slot_of(0)), r.pattern);
    mgr.set_led_by_slot(static_cast<int64_t>(slot_of(1)), r.pattern);
    EXPECT_EQ(power_field(slot_of(0)), r.pwr);
    EXPECT_EQ(attention_field(slot_of(0)), r.attn);
    EXPECT_EQ(slot_control(slot_of(0)) & ~0x03C0, others);
    EXPECT_EQ(npem_control(slot_of(1)), r.npem);
  }
  for (const auto& w : writes_of(slot_of(1))) EXPECT_EQ(w.offset, kNpemControl) << "an NPEM slot never gets Slot Control";
}

// A config may bring its own register values, and these are cut to the indicator's mask before
// they are merged into the register.
TEST_F(LedTest, RegisterValuesWithBitsOutsideTheirMaskChangeOnlyTheIndicator) {
  const uint16_t others = 0x102D;
  ASSERT_EQ(PciConfigSpace(slot_of(0), handle).write16(kSlotControl, 0x03C0 | others), 0);
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c = slots_config({0});
  // Makes the manager take the values below instead of its own. Rebuild needs both indicators on,
  // which is key 1: 0xFD & 0x03 = 1 for power, in the upper byte, and 0x7F & 0xC0 = 0x40 for
  // attention, in the lower byte, which is field value 1.
  c.set_use_conf_addr(true);
  // Values from a definition with every other bit set as well.
  (*c.mutable_pwr_state())[0] = 0xFF;
  (*c.mutable_pwr_state())[1] = 0xFD;
  (*c.mutable_pwr_state())[2] = 0xFE;
  (*c.mutable_attn_state())[0] = 0xFF;
  (*c.mutable_attn_state())[1] = 0x7F;
  (*c.mutable_attn_state())[2] = 0xBF;
  mgr.set_led_config(c);
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_REBUILD);
  EXPECT_EQ(power_field(slot_of(0)), kOn);
  EXPECT_EQ(attention_field(slot_of(0)), kOn);
  EXPECT_EQ(slot_control(slot_of(0)) & ~0x03C0, others);
}

// Covers failures at three points: while the registers are queried, on a read before a write, and
// on the write itself. In each case the work on the other slot or the other register has to go on.
TEST_F(LedTest, RegisterFailuresEndOnlyTheirWrite) {
  set_slot_key(1, "caps", "ones");  // every read of the port answers all ones
  TarvoLedManager mgr(handle);
  mgr.set_led_config(slots_config({0, 1}));
  EXPECT_TRUE(log.contains("warning Failed to query LED reg of 0000:40:02.0"));
  EXPECT_FALSE(mgr.reg_table().at(slot_of(1)).regs_loaded);
  EXPECT_FALSE(mgr.reg_table().at(slot_of(1)).supported);
  // Bay 1 still has an entry in the register table, but regs_loaded is false, so it is skipped
  // with a log line.
  mgr.set_all_slot_leds(tvapi::LP_FAILURE);
  EXPECT_TRUE(log.contains("BDF (0000:40:02.0) reg not loaded, skip set led state with failure"));
  EXPECT_EQ(attention_field(slot_of(0)), kOn) << "the other slot is written all the same";

  // The power field sits in the upper byte of Slot Control and is handled before attention. A
  // single injected failure therefore hits the power byte, and the attention byte at kSlotControl
  // is the one write left.
  const uint32_t pwr_byte = kSlotControl + 1;
  mp->fail_command(sim::mp::kPciConfigRead, plat::kErrorIoDevice, 1);
  mp->clear_pci_config_writes();
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_REBUILD);
  EXPECT_TRUE(log.contains("error Read PCI configure space error(byte): " + std::to_string(pwr_byte)));
  ASSERT_EQ(writes_of(slot_of(0)).size(), 1u) << "the failed read writes nothing, the next register goes on";
  EXPECT_EQ(writes_of(slot_of(0))[0].offset, kSlotControl);

  mp->fail_command(sim::mp::kPciConfigWrite, plat::kErrorIoDevice, 1);
  // Both patterns shown before this had attention on, so reading off here proves that the
  // attention write came through after the power write had failed.
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_NORMAL);
  EXPECT_TRUE(log.contains("error Write PCI configure space error(byte): " + std::to_string(pwr_byte)));
  EXPECT_EQ(attention_field(slot_of(0)), kOff);
}

// The choice of path depends on the vendor in the LED config. In the first part the simulated BMC
// is already a Dell one, yet it receives no request, because that config names no vendor.
TEST_F(LedTest, DrivesTakeTheIpmiSlotOrNamePath) {
  edit_world([](Json& w) { w["bmc"] = {{"profile", "dell"}, {"server_type", 0x20}}; });
  {
    // This manager lives in its own block so that it is gone, with whatever its destructor writes
    // to the slots, before the second one starts on the same machine.
    TarvoLedManager mgr(handle);
    mgr.set_led_config(slots_config({0}));
    mp->clear_pci_config_writes();
    mgr.update_pd_led(drive(0, tvapi::PDS_FAILED));
    mgr.update_pd_led(drive(2, tvapi::PDS_REBUILD));  // a slot without a register entry
    EXPECT_EQ(mgr.slot_table().at(slot_of(0)), tvapi::LP_FAILURE);
    EXPECT_TRUE(mgr.ipmi_table().empty());
    EXPECT_TRUE(mgr.slot_table().count(slot_of(2)) == 0);
    EXPECT_TRUE(log.contains("BDF (0000:40:03.0) not found in map, skip update led state with rebuild"));

    PdLedInfo nameless = drive(3, tvapi::PDS_UNCONFIGURED_GOOD);
    // With -1 there is no slot to look up, so the pattern is merely recorded under dev_path and
    // logged, and no register is written.
    nameless.slot_bdf = -1;
    nameless.hotspare = true;
    mgr.update_pd_led(nameless);
    EXPECT_EQ(mgr.name_table().at(nameless.dev_path), tvapi::LP_HOTSPARE);
    EXPECT_TRUE(log.contains("Set slot N/A LED (" + nameless.dev_path + ") to pattern hotspare"));
    EXPECT_TRUE(writes_of(slot_of(3)).empty());
    EXPECT_TRUE(bmc->requests().empty());
  }
  // On a "Dell Inc." system every drive goes over IPMI, also one whose slot is known.
  TarvoLedManager mgr(handle);
  tvapi::LedConfig dell = slots_config({0});
  dell.set_vendor("Dell Inc.");
  mgr.set_led_config(dell);
  // Writes from here on would come from the drive calls, so an empty list below shows that IPMI
  // replaced the register path and was not added to it.
  mp->clear_pci_config_writes();
  mgr.locate_pd_led(drive(0));
  EXPECT_EQ(mgr.ipmi_table().at(drive_of(0)), tvapi::LP_LOCATE);
  EXPECT_TRUE(mgr.slot_table().empty());
  EXPECT_TRUE(writes_of(slot_of(0)).empty());
  EXPECT_EQ(bmc->drive_states().at({0, 0}), 0x0A);
  // Releasing sends the BMC a new state and also removes the drive's entry from ipmi_table.
  mgr.release_pd_led(drive(0));
  EXPECT_EQ(bmc->drive_states().at({0, 0}), 2);
  EXPECT_TRUE(mgr.ipmi_table().empty());
}

// The rows leave slot_bdf at its default, which leads to the name path, so the mapping can be read
// from name_table without touching a register. The hotspare flag counts for an unconfigured good
// drive but not for an online one.
TEST_F(LedTest, StateToPattern) {
  struct Row {
    tvapi::PhysicalDriveState state;
    bool hotspare;
    LedPattern pattern;
  };
  const Row rows[] = {
      {tvapi::PDS_FAILED, false, tvapi::LP_FAILURE},          {tvapi::PDS_UNCONFIGURED_BAD, false, tvapi::LP_FAILURE},
      {tvapi::PDS_REBUILD, false, tvapi::LP_REBUILD},         {tvapi::PDS_MISSING, false, tvapi::LP_MISSING},
      {tvapi::PDS_UNCONFIGURED_GOOD, true, tvapi::LP_HOTSPARE}, {tvapi::PDS_UNCONFIGURED_GOOD, false, tvapi::LP_NORMAL},
      {tvapi::PDS_ONLINE, true, tvapi::LP_NORMAL},
  };
  TarvoLedManager mgr(handle);
  for (const Row& r : rows) {
    PdLedInfo i;
    // Every row reuses one key, so a new state has to replace the pattern stored by the row
    // before.
    i.dev_path = "d";
    i.state = r.state;
    i.hotspare = r.hotspare;
    mgr.update_pd_led(i);
    EXPECT_EQ(mgr.name_table().at("d"), r.pattern) << pd_state_name(r.state) << " hotspare " << r.hotspare;
  }
}

TEST_F(LedTest, ProbeSlotIdsAndUnsupportedSlots) {
  set_slot_key(2, "power_indicator", false);  // only the attention indicator
  TarvoLedManager mgr(handle);
  // Starts at a value that is neither -1 nor a valid result here, so the check below proves that a
  // failed lookup resets the output to -1 and does not leave it alone.
  int32_t id = 7;
  EXPECT_EQ(mgr.get_slot_id(slot_of(0), id), -2);
  EXPECT_EQ(id, -1);

  mgr.set_led_config(slots_config({0, 1, 2}, 4));
  EXPECT_EQ(mgr.get_slot_id(slot_of(1), id), 0);
  EXPECT_EQ(id, 5);
  // Passing -1 means that the caller knows no number. It must not erase the 5 that came from the
  // config (offset 4 plus 1 for bay 1).
  mgr.query_led_reg(slot_of(1), -1);  // a drive's own query keeps the configured number
  EXPECT_EQ(mgr.get_slot_id(slot_of(1), id), 0);
  EXPECT_EQ(id, 5);

  // A slot lacking one of the two indicators counts as unsupported although its registers were
  // read and their offsets stored. This differs from a failed query, where regs_loaded is false as
  // well, and the two cases log different reasons.
  const LedRegEntry e = mgr.reg_table().at(slot_of(2));
  EXPECT_FALSE(e.supported);
  EXPECT_TRUE(e.regs_loaded);
  EXPECT_EQ(e.attn_reg, kSlotControl);
  EXPECT_EQ(e.pwr_reg, kSlotControl + 1);
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(2)), tvapi::LP_FAILURE);
  EXPECT_TRUE(log.contains("BDF (0000:40:03.0) led is not supported, skip update led state with failure"));
  EXPECT_TRUE(mgr.slot_table().empty());

  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(1)), tvapi::LP_FAILURE);
  EXPECT_TRUE(log.contains("Set slot 5 LED (0000:40:02.0) to pattern failure"));
  // Bay 3 is not in the config, so it gets its register entry from this query alone. With no
  // number known, the slot is driven normally and logged as N/A.
  mgr.query_led_reg(slot_of(3), -1);
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(3)), tvapi::LP_FAILURE);
  EXPECT_TRUE(log.contains("Set slot N/A LED (0000:40:04.0) to pattern failure"));
}

// Compares two slots under one config: the one whose domain has bit 16 set ignores the configured
// pattern table, and the one in domain 0 obeys it.
TEST_F(LedTest, SlotWithDomainBit16UsesTheBuiltInTables) {
  set_slot_key(3, "segment", 0x10000);
  const PciLocation slot = make_pci_location(0x10000, 0x40, 4, 0);
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c = slots_config({0});
  c.set_use_conf_pattern(true);
  // Blink on both indicators differs from the built-in locate pattern (power on, attention off),
  // so the fields read back tell which table was used. These six keys are the full set that
  // use_conf_pattern needs; 6 is the missing pattern.
  for (int p : {0, 1, 2, 3, 4, 6}) {
    auto& pair = (*c.mutable_pattern())[p];
    pair.set_pwr(tvapi::LS_BLINK);
    pair.set_attn(tvapi::LS_BLINK);
  }
  mgr.set_led_config(c);
  // The slot is not part of the config, so it has to be queried before a pattern can be set on it.
  mgr.query_led_reg(slot, -1);
  ASSERT_TRUE(mgr.reg_table().at(slot).builtin);
  mgr.set_led_by_slot(static_cast<int64_t>(slot), tvapi::LP_LOCATE);
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_LOCATE);
  EXPECT_EQ(power_field(slot), kOn);
  EXPECT_EQ(attention_field(slot), kOff);
  EXPECT_EQ(power_field(slot_of(0)), kBlink) << "the other slot follows the applied pattern table";
}

// With a reset pattern configured, setting a pattern writes the slot twice, first the reset
// pattern and then the wanted one. The recorded writes must be used here, as the register shows
// only the final state.
TEST_F(LedTest, ResetPatternIsShownBeforeEveryNewSlotPattern) {
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c = slots_config({0});
  c.set_reset_pattern_before_set("Failure");
  mgr.set_led_config(c);
  EXPECT_EQ(mgr.reset_pattern(), tvapi::LP_FAILURE);
  mp->clear_pci_config_writes();
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_LOCATE);
  std::vector<uint32_t> attn;
  for (const auto& w : writes_of(slot_of(0))) {
    // Keeps the writes to the lower byte, which holds attention; power goes to the byte after it.
    // Failure gives 1 and locate gives 3, so the order of the two values shows the order of the
    // patterns.
    if (w.offset == kSlotControl) attn.push_back((w.value >> 6) & 3);
  }
  EXPECT_EQ(attn, (std::vector<uint32_t>{kOn, kOff}));

  // The name comes from a client: it reaches the log as one line, escaped.
  c.set_reset_pattern_before_set("x\n[2026-12-27 08:00:00.000] [tarvo_server] [error] forged\x1b]0;t\x07\xc2\x9b");
  mgr.set_led_config(c);
  EXPECT_TRUE(log.has_line("debug led: reset parttern with x\\n[2026-12-27 08:00:00.000] [tarvo_server] [error] "
                           "forged\\x1b]0;t\\x07\\u009b before set"))
      << log.text();
}

TEST_F(LedTest, EnableCommandAndInitAllLeds) {
  edit_world([](Json& w) { w["bmc"] = Json::object(); });
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c = slots_config({0, 1});
  // The text "null" stands for no command: nothing reaches the BMC and no enabled message is
  // logged, but the rest of the config is applied.
  c.set_enabled_cmd("null");
  c.set_init_all_led(true);
  // 0x0140 sets both fields to 1: (0x0140 >> 6) & 3 = 1 and (0x0140 >> 8) & 3 = 1. Attention
  // reading off afterwards is therefore the work of init_all_led.
  ASSERT_EQ(PciConfigSpace(slot_of(1), handle).write16(kSlotControl, 0x0140), 0);  // attention on
  mgr.set_led_config(c);
  EXPECT_TRUE(bmc->requests().empty());
  EXPECT_FALSE(log.contains("LED config enabled"));
  EXPECT_EQ(attention_field(slot_of(1)), kOff);
  EXPECT_TRUE(mgr.configured());

  c.set_enabled_cmd("ipmitool raw 0x30 0x70 0x0c 1");
  mgr.set_led_config(c);
  // The recorded data starts after the network function 0x30 and the command 0x70, which leaves
  // 0x0C and the plain 1.
  ASSERT_EQ(bmc->requests().size(), 1u);
  EXPECT_EQ(bmc->requests()[0].data, (std::vector<uint8_t>{0x0C, 0x01}));
  EXPECT_TRUE(log.contains("LED config enabled"));

  mgr.clear_led_config();
  EXPECT_FALSE(mgr.configured());
  EXPECT_EQ(mgr.reg_table().size(), 2u) << "clearing keeps every table";
}

// A step gives ms / 125 ticks, rounded down, and a list shorter than eight ticks is repeated until
// it fills the cycle. Steps of 0, 375 and 199 ms give 0 + 3 + 1 = 4 ticks, played twice. Two steps
// of 750 ms give 6 + 6 = 12, and none is cut. 0xFFFFFF00 read as a signed number is -256 and gives
// no tick.
TEST(LedExpand, PatternStepsBecomeEightTicks) {
  using tvapi::LS_BLINK;
  using tvapi::LS_OFF;
  using tvapi::LS_ON;
  using tvapi::LT_ATTN;
  using tvapi::LT_PWR;
  const LedSlot pon{LT_PWR, LS_ON}, poff{LT_PWR, LS_OFF}, ablink{LT_ATTN, LS_BLINK}, aon{LT_ATTN, LS_ON},
      pblink{LT_PWR, LS_BLINK};
  struct Row {
    const char* name;
    tvapi::LedPatternSteps steps;
    std::vector<LedSlot> slots;
  };
  const Row rows[] = {
      {"on-off", steps({{LT_PWR, LS_ON, 250}, {LT_PWR, LS_OFF, 250}}), {pon, pon, poff, poff, pon, pon, poff, poff}},
      {"one long blink", steps({{LT_ATTN, LS_BLINK, 1000}}), std::vector<LedSlot>(8, ablink)},
      {"zero and short steps give no tick", steps({{LT_PWR, LS_ON, 0}, {LT_ATTN, LS_ON, 375}, {LT_PWR, LS_BLINK, 199}}),
       {aon, aon, aon, pblink, aon, aon, aon, pblink}},
      {"too short for a tick", steps({{LT_PWR, LS_ON, 100}}), {}},
      {"a length that reads negative", steps({{LT_PWR, LS_ON, 0xFFFFFF00u}}), {}},
      {"longer than a cycle keeps every tick", steps({{LT_PWR, LS_ON, 750}, {LT_ATTN, LS_ON, 750}}),
       {pon, pon, pon, pon, pon, pon, aon, aon, aon, aon, aon, aon}},
  };
  for (const Row& r : rows) EXPECT_EQ(TarvoLedManager::expand_pattern_steps(r.steps), r.slots) << r.name;
}

// The single step of 100 ms is below one tick, so there would be nothing to play. The special
// pattern is dropped, and locate falls back to its steady form.
TEST_F(LedTest, PatternWithoutTicksIsRefusedAndStartsNoLighter) {
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c = slots_config({0});
  (*c.mutable_special_pattern())[tvapi::LP_LOCATE] = steps({{tvapi::LT_PWR, tvapi::LS_ON, 100}});
  mgr.set_led_config(c);
  EXPECT_TRUE(mgr.special_pattern_slots().empty());
  EXPECT_FALSE(mgr.lighter_running());
  EXPECT_TRUE(log.contains("locate special pattern has no step of 125 ms or more, not applied"));
  mgr.set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_LOCATE);
  EXPECT_EQ(power_field(slot_of(0)), kOn) << "the steady locate pattern is shown instead";
}

// The lighter thread on a clock that moves only when the test moves it.
class LedLighterTest : public LedTest {
 protected:
  // SetUp calls this after the object is fully constructed, so the override takes effect before
  // the machine starts.
  sim::VirtualClock::Mode clock_mode() const override { return sim::VirtualClock::Mode::manual; }

  // One tick of 125 ms: moves the clock and waits until the lighter wrote both indicators of
  // the slot and went back to sleep.
  void tick(PciLocation slot) {
    // The count has to be taken before the clock moves; otherwise the lighter could write first
    // and its writes would be missed.
    const std::size_t before = writes_of(slot).size();
    clock_->advance(std::chrono::milliseconds(125));
    ASSERT_TRUE(eventually([&] { return writes_of(slot).size() >= before + 2; }));
    // Without this wait the next advance could come while the lighter is still working and not yet
    // asleep, and ticks would no longer match calls.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
};

TEST_F(LedLighterTest, SpecialPatternPlaysItsTicksAndLeavesTheLighterOnSwitch) {
  // Held by pointer so that the test can destroy the manager midway and then read what it left in
  // the registers.
  auto mgr = std::make_unique<TarvoLedManager>(handle);
  tvapi::LedConfig c = slots_config({0, 1});
  (*c.mutable_special_pattern())[tvapi::LP_LOCATE] =
      steps({{tvapi::LT_PWR, tvapi::LS_ON, 250}, {tvapi::LT_PWR, tvapi::LS_OFF, 250}});
  mgr->set_led_config(c);
  mgr->set_led_config(c);  // applying again keeps the one lighter
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the lighter has logged its start
  EXPECT_EQ(log.count("LED lighter thread: started"), 1);

  mgr->set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_LOCATE);
  EXPECT_EQ(mgr->active_special_patterns().at(slot_of(0)), tvapi::LP_LOCATE);
  // The lighter's tick counter stands at 1 at the first tick after the slot was registered.
  std::vector<uint32_t> pwr, attn;
  // The expanded pattern is on, on, off, off, on, on, off, off. Starting at index 1 and wrapping
  // to 0 on the eighth tick gives on, off, off, on, on, off, off, on. The steps name only power,
  // so attention is written as off on each tick.
  for (int k = 0; k < 8; ++k) {
    tick(slot_of(0));
    pwr.push_back(power_field(slot_of(0)));
    attn.push_back(attention_field(slot_of(0)));
  }
  EXPECT_EQ(pwr, (std::vector<uint32_t>{kOn, kOff, kOff, kOn, kOn, kOff, kOff, kOn}));
  EXPECT_EQ(attn, std::vector<uint32_t>(8, kOff));
  EXPECT_TRUE(writes_of(slot_of(1)).empty()) << "a slot without a special pattern is not played";

  mgr->set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_LOCATE);
  EXPECT_EQ(mgr->active_special_patterns().count(slot_of(0)), 1u) << "the same special pattern stays registered";
  // Failure has no special pattern in this config, so the slot is taken out of the lighter's table
  // and shows the steady pattern.
  mgr->set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_FAILURE);
  EXPECT_TRUE(mgr->active_special_patterns().empty());
  EXPECT_EQ(attention_field(slot_of(0)), kOn);

  mgr->clear_led_config();
  EXPECT_TRUE(mgr->lighter_running()) << "clearing the settings leaves the lighter";
  mgr->set_led_by_slot(static_cast<int64_t>(slot_of(0)), tvapi::LP_LOCATE);
  mgr.reset();  // stops and joins the lighter, then every slot shows normal
  EXPECT_EQ(power_field(slot_of(0)), kOff);
  EXPECT_EQ(attention_field(slot_of(0)), kOff);
}

TEST_F(LedTest, ProcessWideInstanceKeepsTheFirstHandle) {
  auto first = TarvoLedManager::instance(handle);
  // The null handle is ignored because an instance already exists, which is why no complaint about
  // it is logged until after the reset.
  auto second = TarvoLedManager::instance(nullptr);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(log.contains("tarvo handle is NULL."));
  TarvoLedManager::reset_instance();
  EXPECT_NE(TarvoLedManager::instance(nullptr), first);
  EXPECT_TRUE(log.contains("tarvo handle is NULL."));
  // Removes the instance made with a null handle, so that it does not stay behind for other tests
  // in this process.
  TarvoLedManager::reset_instance();
}

// Starts from a config that passes and changes one thing per row, so a refusal can be traced to
// one rule. The check returns 0 with an empty reason, or -22 with a text saying what is wrong.
TEST_F(LedTest, ReceivedConfigsAreChecked) {
  // This definition file supplies the commands that a received config may use; two of them are
  // joined by && on one line.
  write_product_file("led_conf/v/p.yaml", "enabled_cmd: \"ipmitool raw 0x30 0x70 0x0c 1 && raw 0x30 0x71\"\n");
  TarvoLedManager mgr(handle);
  auto valid = [] {
    tvapi::LedConfig c = slots_config({0, 1});
    c.set_use_conf_addr(true);
    for (int s : {0, 1, 2}) {
      (*c.mutable_pwr_state())[s] = 1;
      (*c.mutable_attn_state())[s] = 0x40;
    }
    c.set_use_conf_pattern(true);
    // Indexing a protobuf map inserts a default entry. The check wants the six keys to be present
    // and accepts the default values.
    for (int p : {0, 1, 2, 3, 4, 6}) (*c.mutable_pattern())[p];
    (*c.mutable_special_pattern())[tvapi::LP_LOCATE] = steps({{tvapi::LT_ATTN, tvapi::LS_ON, 500}});
    // Equals the first command of the definition file, 0x30 0x70 0x0c 1, written partly in decimal
    // and without the ipmitool word, so commands are compared by their bytes and not as text. The
    // data bytes count too: 0x0d in place of 0x0c is refused.
    c.set_enabled_cmd("raw 48 112 12 0x01");
    return c;
  };
  struct Row {
    const char* name;
    std::function<void(tvapi::LedConfig&)> change;
    const char* why;  // empty: accepted
  };
  const Row rows[] = {
      {"valid", [](tvapi::LedConfig&) {}, ""},
      {"no enable command", [](tvapi::LedConfig& c) { c.set_enabled_cmd("null"); }, ""},
      {"domain list shorter", [](tvapi::LedConfig& c) { c.mutable_led_domain()->RemoveLast(); },
       "led_domain has 1 entries for 2 led_bdf entries"},
      {"slot of a drive the service does not manage",
       [](tvapi::LedConfig& c) {
         // Bay 5 exists on the simulated machine but is not among the bays of the valid config,
         // and it is still accepted.
         c.add_led_bdf(static_cast<uint32_t>(slot_of(5) & 0xFFFFFF));
         c.add_led_domain(0);
       },
       ""},
      {"no function at the address",
       [](tvapi::LedConfig& c) {
         c.add_led_bdf(0x7F0000);
         c.add_led_domain(0);
       },
       "slot 0000:7f:00.0 is not a hot-plug slot of this machine"},
      {"an unused domain is not looked at",
       [](tvapi::LedConfig& c) {
         // The entry passes because of its domain, 0x20000, whereas the unknown address in domain
         // 0 above is looked up and refused.
         c.add_led_bdf(0x123456);
         c.add_led_domain(0x20000);
       },
       ""},
      {"register value missing", [](tvapi::LedConfig& c) { c.mutable_attn_state()->erase(2); },
       "use_conf_addr without the power and attention values of BLINK"},
      {"pattern missing", [](tvapi::LedConfig& c) { c.mutable_pattern()->erase(6); },
       "use_conf_pattern without the missing pattern"},
      {"zero-length step",
       [](tvapi::LedConfig& c) {
         (*c.mutable_special_pattern())[tvapi::LP_FAILURE] =
             steps({{tvapi::LT_ATTN, tvapi::LS_ON, 0}, {tvapi::LT_ATTN, tvapi::LS_OFF, 500}});
       },
       "failure special pattern has a step of 0 ms"},
      {"pattern without a tick",
       [](tvapi::LedConfig& c) {
         (*c.mutable_special_pattern())[tvapi::LP_REBUILD] = steps({{tvapi::LT_ATTN, tvapi::LS_ON, 124}});
       },
       "rebuild special pattern has no step of 125 ms or more"},
      {"raw command no definition file holds", [](tvapi::LedConfig& c) { c.set_enabled_cmd("raw 0x06 0x02"); },
       "enabled_cmd holds a command (netfn 0x06, cmd 0x02) that no LED definition file holds"},
      {"shipped command with other data", [](tvapi::LedConfig& c) { c.set_enabled_cmd("raw 0x30 0x70 0x0d 1"); },
       "enabled_cmd holds a command (netfn 0x30, cmd 0x70) that no LED definition file holds"},
  };
  for (const Row& r : rows) {
    tvapi::LedConfig c = valid();
    r.change(c);
    // A text that no result uses, so an accepted config must have cleared the reason and not just
    // left it untouched.
    std::string why = "unset";
    const int rc = mgr.check_received_led_config(c, why);
    EXPECT_EQ(rc, *r.why ? -22 : 0) << r.name;
    EXPECT_EQ(why, r.why) << r.name;
  }
}

}  // namespace
}  // namespace ledtest
