/*
 * Runs the unlock code for self-encrypting NVMe drives against a simulated machine, from the sed_*
 * calls down through CTarvoOpalDevice to the records COpalWinInvoker hands to the driver. The
 * fixture starts the machine, opens the driver handle and attaches controller 0; a test then
 * describes an Opal drive in the simulated world or plants a raw answer or failure in the
 * miniport. Outcomes are read back from the return code, the drive's transcript, the world's
 * locked flag and the captured log. Planted answers and failures hit the next matching command, so
 * they must be set just before the call meant to meet them.
 */
#include <cctype>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "hex.h"
#include "hw/driver/channel.h"
#include "hw/sed/opal_device.h"
#include "hw/sed/sed.h"
#include "sim/miniport.h"
#include "sim/opal_drive.h"
#include "sim/world_edit.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/test_machine.h"

using namespace sedtest;
using std::chrono::milliseconds;

namespace {

// The key the host offers. set_opal also gives it to the drive unless told otherwise, and
// expect_no_key_in_log searches for this very text.
constexpr const char* kKey = "s3cret drive key";
constexpr const char* kDrive = "nvme:0";

// Lower case matters here: expect_no_key_in_log lowers the log text before it searches for digits
// made by this function. The buffer holds two digits and the terminator, so 0x0A gives "0a".
std::string lower_hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// The Admin1 credential of a drive whose key is `key`: the host challenge the service derives
// (kept, since each derivation costs 75000 rounds).
std::string admin1_pin(const char* key) {
  static std::map<std::string, std::string> pins;
  // emplace inserts only when the key is new, so `added` tells whether the derivation still has to
  // run. The map has no lock: the tests call this from the main thread only, before
  // SeveralDrivesUnlockAtOnce starts its threads.
  auto [it, added] = pins.emplace(key, "");
  if (added) {
    std::array<uint8_t, 32> c{};
    // EXPECT, not ASSERT: the fatal gtest macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_EQ(opal_host_challenge(key, c, COpalPwdHash_OpenSSL()), 0);
    it->second = lower_hex(c.data(), c.size());
  }
  return it->second;
}

// A simulated machine (virtual clock) with NVMe controller 0 attached to the product's driver as
// a drive instance; its Opal drive is set per test.
class SedDevice : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  // The order counts: the miniport and the drives are looked up on a running machine, attach
  // queries through the handle, and the log is cleared last so that a test sees only the lines it
  // caused.
  void SetUp() override {
    start_machine();
    mp = sim::Miniport::of(machine());
    drives = sim::OpalDrives::of(machine());
    ASSERT_TRUE(mp && drives);
    handle = open_tarvo_handle();
    ASSERT_TRUE(handle);
    target = attach(0);
    log.clear();
  }
  // Binds NVMe controller `id` to the product's driver; its drive instance.
  uint32_t attach(int id) {
    // The world knows a controller by its id and the driver knows it by an instance number. The
    // subsystem NQN links the two: it is read while the driver is set, then used as the search key
    // of the query.
    std::string nqn;
    edit_world([&](sim::Json& w) {
      sim::Json* c = sim::find_nvme_controller(w, id);
      (*c)["driver"] = "tarvo";
      nqn = (*c)["subnqn"];
    });
    NvmeQueryRecord q{};
    // The copy is bounded by the field, and the zeroed record pads a shorter name.
    std::memcpy(q.nqn, nqn.data(), std::min(nqn.size(), sizeof(q.nqn)));
    EXPECT_EQ(ioctl_query_pci_nvme(handle, &q), 0);
    return q.instance;
  }
  // The handle is released while the machine it was opened on still runs.
  void TearDown() override {
    handle.reset();
    stop_machine();
  }

  // Makes controller `id` a self-encrypting drive; `extra` adds or overrides keys.
  void set_opal(sim::Json extra = sim::Json::object(), const char* key = kKey, int id = 0) {
    // The defaults describe an Opal 2 drive that is locked and opens with `key`. An entry such as
    // {"locked", false} in `extra` replaces just that default. The whole "opal" object is then
    // written anew, so nothing from an earlier set_opal on the same controller carries over.
    sim::Json o = {{"ssc", "opal2"}, {"base_comid", 0x1000}, {"locking_enabled", true}, {"locked", true},
                   {"admin1_pin", admin1_pin(key)}};
    o.update(extra);
    edit_world([&](sim::Json& w) { (*sim::find_nvme_controller(w, id))["opal"] = o; });
  }
  // Reads the simulated drive's own state without going through the driver, which makes it an
  // independent check on sed_is_locked. The controller needs an "opal" entry.
  bool world_locked(int id = 0) {
    const auto w = machine().world().snapshot();
    return (*sim::find_nvme_controller(*w, id))["opal"]["locked"].get<bool>();
  }
  std::vector<std::string> transcript() { return drives->transcript(kDrive); }
  // The log holds neither the key nor its challenge.
  void expect_no_key_in_log() {
    std::string text = log.text();
    EXPECT_EQ(text.find(kKey), std::string::npos);
    // The challenge could be logged in either case of hex, so the text is lowered first. The cast
    // keeps a negative char out of tolower, where it would be undefined.
    for (auto& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    const std::string pin = admin1_pin(kKey);
    // Sixteen digits are the first 8 of the 32 challenge bytes, so a shortened dump is caught as
    // well.
    EXPECT_EQ(text.find(pin.substr(0, 16)), std::string::npos);
  }

  tarvo_test::LogCapture log;
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<sim::OpalDrives> drives;
  std::shared_ptr<TarvoHandle> handle;
  // The driver's instance number for controller 0, not the controller id; the sed_* calls and the
  // log lines use this number.
  uint32_t target = 0;
};

// A Level 0 answer: 48-byte header and the given descriptors ({code, data}).
Bytes level0(std::initializer_list<std::pair<uint16_t, Bytes>> features, int length_adjust = 0) {
  Bytes b(48, 0);
  for (const auto& [code, data] : features) {
    // Each descriptor is a big-endian code, a version byte and a one-byte length, followed by the
    // data. One length byte means at most 255 bytes of data.
    b.push_back(uint8_t(code >> 8));
    b.push_back(uint8_t(code));
    b.push_back(0x10);
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  // The length field does not count its own 4 bytes. One 12-byte Locking descriptor makes 48 + 4 +
  // 12 = 64 bytes, so the field holds 60. `length_adjust` makes the header claim more or less than
  // is there.
  const uint32_t len = uint32_t(int(b.size()) - 4 + length_adjust);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(len >> (24 - 8 * i));
  // Padding to the full 2048-byte receive also leaves zeros after the last descriptor.
  b.resize(2048, 0);
  return b;
}

// The Base ComID sits big-endian in the first two bytes, so 0x1000 becomes 10 00. `n` must be at
// least 2; larger values build oversized descriptors.
Bytes ssc_data(uint16_t comid, size_t n = 16) {
  Bytes d(n, 0);
  d[0] = uint8_t(comid >> 8);
  d[1] = uint8_t(comid);
  return d;
}
// Bits of the first byte as the discovery cases use them: 0x01 locking supported, 0x02 enabled,
// 0x04 locked. So 0x07 is a locked drive and 0x05 one whose locking is not enabled.
Bytes locking_data(uint8_t byte0, size_t n = 12) {
  Bytes d(n, 0);
  d[0] = byte0;
  return d;
}

}  // namespace

TEST_F(SedDevice, LockedDriveIsUnlockedWithItsKey) {
  set_opal();
  bool locked = false;
  ASSERT_EQ(sed_is_locked(handle, target, locked), 0);
  EXPECT_TRUE(locked);
  ASSERT_EQ(sed_unlock_global_range(handle, target, kKey), 0);
  EXPECT_FALSE(world_locked());
  ASSERT_EQ(sed_is_locked(handle, target, locked), 0);
  EXPECT_FALSE(locked);

  // The first Level 0 belongs to sed_is_locked, the second to the unlock and the last to the
  // closing query. Asking for the state opens no session, and in the unlock each send is followed
  // by exactly one receive.
  EXPECT_EQ(transcript(), (std::vector<std::string>{
                              "recv level0",
                              "recv level0",
                              "send StartSession ok tsn 4097",
                              "recv answer",
                              "send Set ReadLocked 0 WriteLocked 0 ok",
                              "recv answer",
                              "send EndSession tsn 4097",
                              "recv answer",
                              "recv level0",
                          }));
  EXPECT_FALSE(drives->session_open(kDrive));
  // Every command and answer is a whole 4096-byte transfer on the drive's Base ComID, Level 0 a
  // 2048-byte receive on ComID 1; each answer is read 50 ms after its command.
  const auto ex = drives->exchanges(kDrive);
  for (size_t i = 0; i < ex.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ex[i].length, ex[i].what == "level0" ? 2048u : 4096u);
    EXPECT_EQ(ex[i].protocol, 1);
    EXPECT_EQ(ex[i].comid, ex[i].what == "level0" ? 0x0001 : 0x1000);
    // The transcript above ends with a receive, so a send has an entry after it and i + 1 stays in
    // range.
    if (ex[i].send) {
      EXPECT_EQ(ex[i + 1].at - ex[i].at, milliseconds(50));
    }
  }
  expect_no_key_in_log();
}

TEST_F(SedDevice, WrongKeyLeavesTheDriveLocked) {
  // The drive's credential comes from another key, so it refuses StartSession. No session exists
  // then, which is why neither Set nor EndSession follows.
  set_opal(sim::Json::object(), "the real key");
  EXPECT_EQ(sed_unlock_global_range(handle, target, kKey), -13);
  EXPECT_TRUE(world_locked());
  EXPECT_EQ(transcript(), (std::vector<std::string>{"recv level0", "send StartSession refused NOT_AUTHORIZED",
                                                    "recv answer"}));
  // The caller gets -13 whatever went wrong; the log keeps the detail. The first number is the
  // error of UnlockGlobalRange, the second the method status, here the drive's 1.
  EXPECT_TRUE(log.has_line("error UnlockGlobalRange failed(1380) (1)"));
  expect_no_key_in_log();

  // No key at all sends no challenge, which a drive with an Admin1 credential refuses.
  drives->clear_exchanges();
  EXPECT_EQ(sed_unlock_global_range(handle, target, ""), -13);
  // Entry 0 is the Level 0 receive, since the exchanges were cleared before the call; entry 1 is
  // the StartSession.
  EXPECT_EQ(transcript()[1], "send StartSession refused NOT_AUTHORIZED");
}

// The drive keeps only one session, so one left open after a refused Set would block the next
// unlock. The log shows 1359 here against 1380 for a refused StartSession, which tells the two
// steps apart.
TEST_F(SedDevice, RefusedSetStillEndsTheSession) {
  set_opal({{"refuse_set", true}});
  EXPECT_EQ(sed_unlock_global_range(handle, target, kKey), -13);
  EXPECT_TRUE(world_locked());
  EXPECT_EQ(transcript(), (std::vector<std::string>{"recv level0", "send StartSession ok tsn 4097", "recv answer",
                                                    "send Set refused NOT_AUTHORIZED", "recv answer",
                                                    "send EndSession tsn 4097", "recv answer"}));
  EXPECT_FALSE(drives->session_open(kDrive));
  EXPECT_TRUE(log.has_line("error UnlockGlobalRange failed(1359) (1)"));
}

TEST_F(SedDevice, DrivesThatNeedNoUnlock) {
  struct Case {
    const char* name;
    sim::Json opal;  // null: not a self-encrypting drive
    // The transcript line expected once for each of the two calls.
    std::string what;
  } cases[] = {
      {"unlocked", {{"locked", false}}, "recv level0"},
      {"locking not enabled", {{"locking_enabled", false}}, "recv level0"},
      {"no SSC", {{"ssc", "none"}}, "recv level0"},
      {"not self-encrypting", nullptr, "recv zeros"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Erasing the entry removes the Opal drive left by the previous case; a null value cannot be
    // merged by set_opal.
    if (c.opal.is_null()) {
      machine().world().update([](sim::Json& w) {
        sim::find_nvme_controller(w, 0)->erase("opal");
        return true;
      });
    } else {
      set_opal(c.opal);
    }
    drives->clear_exchanges();
    // Starts as true so that the check below proves the call wrote false.
    bool locked = true;
    ASSERT_EQ(sed_is_locked(handle, target, locked), 0);
    EXPECT_FALSE(locked);
    EXPECT_EQ(sed_unlock_global_range(handle, target, kKey), 0);
    // One discovery per call and no StartSession: the unlock reports success without using the key
    // when discovery shows nothing to unlock.
    EXPECT_EQ(transcript(), (std::vector<std::string>{c.what, c.what}));
  }
}

TEST_F(SedDevice, SyncSessionForms) {
  // An optional parameter after the numbers leaves the SP session number before it.
  set_opal({{"sync_params", true}});
  ASSERT_EQ(sed_unlock_global_range(handle, target, kKey), 0);
  EXPECT_FALSE(world_locked());
  EXPECT_EQ(transcript(), (std::vector<std::string>{"recv level0", "send StartSession ok tsn 4097", "recv answer",
                                                    "send Set ReadLocked 0 WriteLocked 0 ok", "recv answer",
                                                    "send EndSession tsn 4097", "recv answer"}));

  // A drive that hands out the host's own number gives no number the host can tell apart: no Set
  // goes out.
  const uint32_t second = attach(1);
  // 0x101 is the host's own session number, 257 in the transcript. With both numbers equal, the
  // search for a value other than the host's finds none.
  set_opal({{"first_tsn", 0x101}}, kKey, 1);
  log.clear();
  EXPECT_EQ(sed_unlock_global_range(handle, second, kKey), -13);
  EXPECT_TRUE(world_locked(1));
  EXPECT_EQ(drives->transcript("nvme:1"),
            (std::vector<std::string>{"recv level0", "send StartSession ok tsn 257", "recv answer"}));
  EXPECT_TRUE(log.has_line("error SED instance " + std::to_string(second) +
                           ": SyncSession carries no SP session number"));
  // Status 0 shows that the drive accepted the session; the 13 comes from the host, which could
  // not find a usable number in the answer.
  EXPECT_TRUE(log.has_line("error UnlockGlobalRange failed(13) (0)"));
}

TEST_F(SedDevice, AnswerNotThereAtTheOneReceiveFailsAtOnce) {
  // The answer becomes available only after one poll, but the host reads once, 50 ms after its
  // send, and does not ask again.
  set_opal({{"answer_after_polls", 1}});
  const auto start = clock_->steady_now();
  EXPECT_EQ(sed_unlock_global_range(handle, target, kKey), -13);
  EXPECT_TRUE(log.has_line("error UnlockGlobalRange failed(1380) (63)"));
  EXPECT_EQ(transcript(),
            (std::vector<std::string>{"recv level0", "send StartSession ok tsn 4097", "recv not ready"}));
  // The time is the machine's virtual clock, so the match is exact: one 50 ms wait for
  // StartSession and none for the discovery.
  EXPECT_EQ(clock_->steady_now() - start, milliseconds(50));
}

TEST_F(SedDevice, SessionSecondStartWhileBusyIsRefused) {
  set_opal();
  CTarvoOpalDevice dev(handle, target);
  // Discovery comes first because it supplies the Base ComID that the session commands are sent
  // on.
  ASSERT_EQ(dev.Discovery0(), 0);
  uint32_t tsn = 0;
  ASSERT_EQ(dev.StartSession(tsn, kOpalHostSession, kOpalObjLockingSP, true, kKey), 0);
  EXPECT_EQ(dev.status(), 0);
  EXPECT_EQ(tsn, 4097u);
  // The drive keeps one session: the unlock is refused until it ends.
  EXPECT_EQ(dev.UnlockGlobalRange(kKey), kOpalErrorSessionRefused);
  // Status 3 is the drive's reply to a second StartSession while the first session is open. Ending
  // that session with both numbers lets the same device object unlock.
  EXPECT_EQ(dev.status(), 3);
  dev.EndSession(kOpalHostSession, tsn);
  EXPECT_EQ(dev.UnlockGlobalRange(kKey), 0);
  EXPECT_FALSE(world_locked());
}

TEST_F(SedDevice, LevelZeroDiscovery) {
  // Rules behind the expected values: an empty descriptor ends the walk; a drive counts as locked
  // only with the enabled and locked bits set and an SSC found; Opal 2 wins over Enterprise in
  // either order. In the last case the descriptors fill 48 + 16 + 20 = 84 bytes, the field holds
  // 80 - 20 = 60, and reading stops at byte 64, just after Locking. Without the SSC the drive is
  // not reported as locked.
  struct Case {
    const char* name;
    Bytes answer;
    bool locked;
    uint16_t ssc;
    uint16_t comid;
  } cases[] = {
      {"first descriptor of length 0", level0({{0x0203, {}}, {0x0002, locking_data(0x07)}}), false, 0, 0},
      {"locked but locking not enabled", level0({{0x0002, locking_data(0x05)}, {0x0203, ssc_data(0x1000)}}), false,
       0x0203, 0x1000},
      {"enabled and locked", level0({{0x0002, locking_data(0x06)}, {0x0203, ssc_data(0x1000)}}), true, 0x0203, 0x1000},
      {"supported, enabled, locked", level0({{0x0002, locking_data(0x07)}, {0x0203, ssc_data(0x1000)}}), true, 0x0203,
       0x1000},
      {"locked without an SSC", level0({{0x0002, locking_data(0x07)}}), false, 0, 0},
      {"Enterprise then Opal 2",
       level0({{0x0100, ssc_data(0x0800)}, {0x0203, ssc_data(0x1000)}, {0x0002, locking_data(0x07)}}), true, 0x0203,
       0x1000},
      {"Opal 2 then Enterprise",
       level0({{0x0203, ssc_data(0x1000)}, {0x0100, ssc_data(0x0800)}, {0x0002, locking_data(0x07)}}), true, 0x0203,
       0x1000},
      {"Opal 1 only", level0({{0x0200, ssc_data(0x07FE)}, {0x0002, locking_data(0x07)}}), true, 0x0200, 0x07FE},
      // A descriptor longer than its field is copied by the field's size: the Base ComID kept
      // before it stays.
      {"oversized descriptors",
       level0({{0x0203, ssc_data(0x1000, 200)}, {0x0002, Bytes(250, 0x07)}, {0x0003, Bytes(250, 0xFF)}}), true,
       0x0203, 0x1000},
      // Descriptors beyond the header's length are not read.
      {"beyond the header length", level0({{0x0002, locking_data(0x07)}, {0x0203, ssc_data(0x1000)}}, -20), false, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The planted answer replaces the next Level 0 receive, so these cases need no Opal drive in
    // the world.
    mp->answer_odd(sim::mp::kOpalRecv, c.answer, 1);
    CTarvoOpalDevice dev(handle, target);
    ASSERT_EQ(dev.Discovery0(), 0);
    EXPECT_EQ(dev.IsLocked(), c.locked);
    EXPECT_EQ(dev.ssc(), c.ssc);
    EXPECT_EQ(dev.ComId(), c.comid);
  }
  // A descriptor that runs past the 2048 bytes received is not read.
  Bytes cut = level0({{0x0203, ssc_data(0x1000)}, {0xC000, Bytes(255)}, {0xC000, Bytes(255)}, {0xC000, Bytes(255)},
                      {0xC000, Bytes(255)}, {0xC000, Bytes(255)}, {0xC000, Bytes(255)}, {0xC000, Bytes(255)},
                      {0xC000, Bytes(155)}});
  // The descriptors end exactly here: 48 + 20 for the SSC, 7 x 259 and 159 for the fillers make
  // 2040. Eight bytes remain, room for a descriptor header and 4 data bytes.
  ASSERT_EQ(cut[2040], 0);
  cut[0] = cut[1] = 0xFF;  // the header claims more than was received
  cut[2041] = 0x02;        // Locking, 12 data bytes of which 4 were received
  cut[2042] = 0x10;
  cut[2043] = 12;
  cut[2044] = 0x07;
  mp->answer_odd(sim::mp::kOpalRecv, cut, 1);
  CTarvoOpalDevice dev(handle, target);
  ASSERT_EQ(dev.Discovery0(), 0);
  EXPECT_EQ(dev.ComId(), 0x1000);
  // The flag byte 0x07 did arrive, but the descriptor claims 12 bytes and is dropped whole, while
  // the SSC read before it is kept.
  EXPECT_FALSE(dev.IsLocked());
}

TEST_F(SedDevice, TransportFailures) {
  set_opal();
  // A failed Level 0 receive.
  mp->fail_command(sim::mp::kOpalRecv, 31, 1);
  bool locked = true;
  EXPECT_EQ(sed_is_locked(handle, target, locked), -13);
  EXPECT_TRUE(log.has_line("error Try SED Discovery0 failed(31)"));

  // A failed StartSession send leaves the session number alone, a failed receive clears it.
  struct Case {
    const char* name;
    uint32_t sub_code;
    uint32_t tsn_after;
  } cases[] = {{"send", sim::mp::kOpalSend, 77}, {"receive", sim::mp::kOpalRecv, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTarvoOpalDevice dev(handle, target);
    ASSERT_EQ(dev.Discovery0(), 0);
    // Planted after Discovery0, which would otherwise use up the receive failure itself.
    mp->fail_command(c.sub_code, 1117, 1);
    // 77 is a marker: still there afterwards, it shows that StartSession did not touch the number.
    uint32_t tsn = 77;
    EXPECT_EQ(dev.StartSession(tsn, kOpalHostSession, kOpalObjLockingSP, true, kKey), 1117);
    EXPECT_EQ(tsn, c.tsn_after);
    EXPECT_EQ(dev.status(), kOpalStatusFail);
    mp->clear_injections();
    // When only the receive fails, the command has already reached the drive and opened session
    // 4097, which the host never learned. It is ended by its known number so that the unlock below
    // is not refused as busy.
    if (drives->session_open(kDrive)) dev.EndSession(kOpalHostSession, 4097);
  }
  mp->fail_command(sim::mp::kOpalSend, 1117, 1);
  EXPECT_EQ(sed_unlock_global_range(handle, target, kKey), -13);
  EXPECT_TRUE(log.has_line("error UnlockGlobalRange failed(1117) (63)"));
  EXPECT_TRUE(world_locked());

  // A handle that is not valid: every transfer answers 1167.
  class Dead : public TarvoHandle {
   public:
    plat::Handle get() const override { return plat::kInvalidHandle; }
  };
  log.clear();
  EXPECT_EQ(sed_is_locked(std::make_shared<Dead>(), target, locked), -13);
  EXPECT_TRUE(log.has_line("error Try SED Discovery0 failed(1167)"));
  // A null handle pointer ends in the same -13 as a handle that holds an invalid value.
  EXPECT_EQ(sed_unlock_global_range(nullptr, target, kKey), -13);
  COpalWinInvoker inv(nullptr);
  uint8_t b[16] = {};
  EXPECT_EQ(inv.IfSend(target, b, sizeof(b), 1, 0x1000), 1167u);
  EXPECT_EQ(inv.AtaTrustedRecv(b, sizeof(b), 1, 0x1000), 1167u);
  EXPECT_EQ(inv.ScsiSecurityOut(b, sizeof(b), 1, 0x1000), 1167u);
}

TEST_F(SedDevice, TransportRecords) {
  set_opal({{"max_compacket_size", 8192}});
  // The counts of one envelope per kind below rely on starting from none.
  mp->clear_envelopes();
  {
    COpalWinInvoker inv(handle);
    Bytes data(4096);
    // A varying pattern, so that shifted or swapped data would fail the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    EXPECT_EQ(inv.IfSend(target, data.data(), uint32_t(data.size()), 1, 0x1000), 0u);
    Bytes in(512);
    EXPECT_EQ(inv.IfRecv(target, in.data(), uint32_t(in.size()), 1, 0x1000), 0u);
    // The pass-through forms travel with their control codes as sub-codes (the simulated driver
    // does not serve them).
    EXPECT_NE(inv.AtaTrustedSend(data.data(), 1024, 1, 0x1234), 0u);
    EXPECT_NE(inv.ScsiSecurityIn(in.data(), 512, 1, 0x1234), 0u);

    const auto sends = mp->envelopes(sim::mp::kOpalSend);
    ASSERT_EQ(sends.size(), 1u);
    const Bytes& s = sends[0].bytes;
    ASSERT_EQ(s.size(), 4112u + 16u);  // the record is 4096 + 16 bytes, in its envelope
    const Bytes rec(s.begin() + 12, s.end() - 4);
    // The record starts with the instance, then protocol 1, ComID 0x1000 as 00 10 and the length
    // 4096 as 00 10 00 00, all little-endian. The payload follows at offset 12.
    EXPECT_EQ(to_hex(Bytes(rec.begin(), rec.begin() + 12)),
              to_hex(cat({Bytes{uint8_t(target), 0, 0, 0}, hex("01 00 00 10 00 10 00 00")})));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rec.begin() + 12));
    EXPECT_EQ(Bytes(rec.end() - 4, rec.end()), Bytes(4, 0));
    // The drive's own parser drops what is not a ComPacket for its ComID; nothing to read then.
    EXPECT_EQ(transcript(), (std::vector<std::string>{"send dropped: ComPacket for another ComID", "recv nothing"}));

    const auto recvs = mp->envelopes(sim::mp::kOpalRecv);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_EQ(recvs[0].out_size, 512u);
    // The receive record carries no length: the 512 bytes wanted show only in the output size of
    // the request.
    EXPECT_EQ(to_hex(Bytes(recvs[0].bytes.begin() + 12, recvs[0].bytes.end() - 4)),
              to_hex(cat({Bytes{uint8_t(target), 0, 0, 0}, hex("01 00 00 10 00 00 00 00 00 00 00 00")})));

    const auto ata = mp->envelopes(kOpalAtaPassThroughSubCode);
    ASSERT_EQ(ata.size(), 1u);
    const Bytes a(ata[0].bytes.begin() + 12, ata[0].bytes.end() - 4);
    ASSERT_EQ(a.size(), 48u);
    EXPECT_EQ(to_hex(Bytes(a.begin(), a.begin() + 16)), "30 00 04 00 00 01 00 00 00 04 00 00 03 00 00 00");
    // Protocol 1, 1024 bytes as 2 blocks of 512, ComID 0x1234 with its low byte first, and 5E, the
    // ATA TRUSTED SEND command.
    EXPECT_EQ(to_hex(Bytes(a.begin() + 40, a.end())), "01 02 00 34 12 00 5E 00");

    const auto scsi = mp->envelopes(kOpalScsiPassThroughSubCode);
    ASSERT_EQ(scsi.size(), 1u);
    const Bytes q(scsi[0].bytes.begin() + 12, scsi[0].bytes.end() - 4);
    ASSERT_EQ(q.size(), 256u);
    EXPECT_EQ(to_hex(Bytes(q.begin(), q.begin() + 20)),
              "38 00 00 00 01 00 0C 40 01 00 00 00 00 02 00 00 03 00 00 00");
    // The command block starts at offset 36 with A2, SECURITY PROTOCOL IN. Unlike the ATA form,
    // the ComID is big-endian, 12 34, and so is the length, 00 00 02 00 for 512.
    EXPECT_EQ(to_hex(Bytes(q.begin() + 32, q.begin() + 48)), "3C 00 00 00 A2 01 12 34 00 00 00 00 02 00 00 00");
  }
  // The invoker only shares the driver's handle: it stays open after the invoker is gone.
  EXPECT_EQ(handle.use_count(), 1);
  EXPECT_GE(ioctl_get_cpu_nr(handle), 1);
}

TEST_F(SedDevice, UndecodableSessionAnswers) {
  set_opal();
  // The start of a SyncSession answer: the call token, the invoking UID and the method UID. Each
  // case adds its own parameters and ending.
  const Bytes sync = hex("F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 03");
  // Two kinds of failure. A decodable answer without a usable number makes StartSession return an
  // error while the status is 0. An answer that cannot be decoded returns 0 with kOpalStatusFail,
  // so a caller has to check status() as well as the result.
  struct Case {
    const char* name;
    Bytes answer;
    int32_t start_result;
    int32_t status;
    const char* log_line;
  } cases[] = {
      {"SP session number as a byte string",
       compacket(cat({sync, hex("F0 84 00 00 01 01 A4 00 00 10 01 F1 F9 F0 00 00 00 F1")})),
       kOpalErrorBadSessionAnswer, 0, "SyncSession carries no SP session number"},
      {"SP session number as a 9-byte integer",
       compacket(cat({sync, hex("F0 84 00 00 01 01 89 00 00 00 00 00 00 00 10 01 F1 F9 F0 00 00 00 F1")})),
       kOpalErrorBadSessionAnswer, 0, "Unsupported ATOM type!!!"},
      {"no end of data", compacket(cat({sync, hex("F0 84 00 00 01 01 84 00 00 10 01 F1 F0 00 00 00 F1")})), 0,
       kOpalStatusFail, nullptr},
      {"nothing", Bytes(4096, 0), 0, kOpalStatusFail, nullptr},
  };
  uint32_t drive_tsn = 4097;  // the drive numbers its sessions on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    CTarvoOpalDevice dev(handle, target);
    ASSERT_EQ(dev.Discovery0(), 0);
    // The drive opens its session; the host reads this answer instead of the drive's.
    mp->answer_odd(sim::mp::kOpalRecv, c.answer, 1);
    uint32_t tsn = 0;
    EXPECT_EQ(dev.StartSession(tsn, kOpalHostSession, kOpalObjLockingSP, true, kKey), c.start_result);
    EXPECT_EQ(dev.status(), c.status);
    EXPECT_EQ(tsn, 0u);
    if (c.log_line) {
      EXPECT_TRUE(log.has_line("error SED instance " + std::to_string(target) + ": " + c.log_line));
    }
    mp->clear_injections();
    // The host has no number to end the session with, so the test counts along with the drive:
    // 4097 for the first case, 4098 for the next.
    dev.EndSession(kOpalHostSession, drive_tsn++);
    // Fatal, because a session still open would make the drive refuse the next case.
    ASSERT_FALSE(drives->session_open(kDrive));
  }
}

TEST_F(SedDevice, SeveralDrivesUnlockAtOnce) {
  // Drives attach in parallel tasks: each call has its own device, only the driver handle is shared.
  const std::vector<int> ids = {0, 1, 2, 3};
  std::vector<uint32_t> targets;
  for (int id : ids) {
    // SetUp has already attached controller 0.
    targets.push_back(id == 0 ? target : attach(id));
    set_opal(sim::Json::object(), id == 3 ? "another key" : kKey, id);
  }
  // 1 is neither of the expected results, so a thread that never stored its result would show.
  std::vector<int> results(ids.size(), 1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element, and the results are read after the joins, so no lock is needed.
    threads.emplace_back([&, i] { results[i] = sed_unlock_global_range(handle, targets[i], kKey); });
  }
  for (auto& t : threads) t.join();
  // Only drive 3 has another key; its refusal must not disturb the three unlocks running beside
  // it.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -13}));
  for (int id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(world_locked(id), id == 3);
    EXPECT_FALSE(drives->session_open("nvme:" + std::to_string(id)));
  }
}
