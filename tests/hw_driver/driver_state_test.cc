// The simulated driver outlives the process that used it; pending commands run on the virtual
// clock; driver answers are checked against their record sizes; a handle keeps its device interface.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "hw/driver/channel.h"
#include "plat/platform.h"
#include "support.h"
#include "tarvo_test/eventually.h"

namespace {

using namespace std::chrono_literals;
using hwtest::SimMachine;

// Driver state has to survive the process that made it, and delayed commands have to obey the
// virtual clock. The persistence tests change state through the ioctl wrappers on a machine opened
// over a temporary directory, often in a forked child that exits or is killed, then inspect it
// through sim::Miniport from another machine on the same directory. Rebooting the directory is
// what clears the driver between rounds. The remaining tests inject delayed or short answers
// before the call that meets them, or swap the current machine under an open handle. Instance
// numbers count up from 0, so many expected values depend on call order.
DgCreateRecord raid1_group(uint32_t dg_id, int a, int b) {
  DgCreateRecord d{};
  d.dg_id = dg_id;
  d.block_num = 1000;
  d.nr_members = 2;
  d.state = TARVO_DG_STATE_OPTIMAL;
  d.mode = 2;
  d.members[0] = uint32_t(a) << 16 | 1;
  d.members[1] = uint32_t(b) << 16 | 1;
  return d;
}

// Gives a record that fits a group from raid1_group: 500 of its 1000 blocks, starting at block 0
// because the offset stays zero. Callers placing several drives in one group must set their own
// offsets, as the driver refuses overlapping ranges.
VdCreateRecord virtual_drive(uint32_t dg_id, uint32_t vd_id) {
  VdCreateRecord v{};
  v.block_num = 500;
  v.dg_id = dg_id;
  v.vd_id = vd_id;
  v.optimal = 1;
  v.xfer_limit = 248;
  std::strcpy(v.nqn, "nqn.2024-01.io.tarvo:vd");
  // The three text fields have fixed widths and are padded with spaces, not ended by a zero byte.
  // The padding goes in first, then one visible character replaces the first space of each field.
  std::memset(v.model, ' ', 40);
  std::memset(v.serial, ' ', 20);
  std::memset(v.fw_rev, ' ', 8);
  v.model[0] = v.serial[0] = v.fw_rev[0] = 'x';
  v.xfer_shift = 5;
  v.redundant = 1;
  v.no_force_kmem = 1;
  return v;
}

// ---- driver state outlives the service process ------------------------------------------------

class DriverState : public ::testing::Test {
 protected:
  hwtest::TempDir dir;

  // Runs `work` in a child process on a machine of `dir`; the child then ends as told. Its clock
  // advances by itself unless `still` (then it never moves).
  void in_child(const std::function<int()>& work, bool killed, bool still = false) {
    // The child opens its own machine after the fork, so callers close any machine of their own on
    // this directory beforehand. Failures inside the child travel as its exit code: `work` returns
    // a different number for each step that can go wrong, and 2 means the driver could not be
    // opened.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 1;
      {
        sim::MachineOptions opts;
        opts.clock = std::make_shared<sim::VirtualClock>(still ? sim::VirtualClock::Mode::manual
                                                               : sim::VirtualClock::Mode::auto_advance);
        sim::ScopedMachine m(dir.path(), opts);
        auto h = open_tarvo_handle();
        rc = h ? work() : 2;
        // The signal is sent while the handle and the machine are still in scope, so what the next
        // process finds was stored before this point. On the clean path both are destroyed first,
        // the handle before the machine, and only then does the child exit.
        if (killed) ::kill(::getpid(), SIGKILL);  // no destructor, no close
      }
      ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A killed child reports only its signal, and the result of `work` is lost. The caller's later
    // checks of the driver state are what show whether its steps took effect.
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
};

TEST_F(DriverState, ASecondProcessFindsWhatTheFirstLeft) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after SIGKILL" : "after a clean exit");
    // Both rounds share one directory, so the second would otherwise inherit the first round's
    // group and instances, and the child's check for instances 0 and 1 would fail.
    sim::reboot_machine(dir.path());
    std::string nqn;
    {
      // Controller 2 is put on the tarvo driver in the stored world, which the child then reads.
      // The inner scope closes this machine before the fork.
      sim::ScopedMachine m(dir.path());
      m->world().update([&](sim::Json& w) {
        w["nvme_controllers"][2]["driver"] = "tarvo";
        nqn = w["nvme_controllers"][2]["subnqn"];
        return true;
      });
    }
    in_child(
        [&] {
          auto h = open_tarvo_handle();
          const int a = ioctl_alloc_id(h), b = ioctl_alloc_id(h);
          NvmeQueryRecord q{};
          std::strcpy(q.nqn, nqn.c_str());
          // Instances 0 and 1 are already taken by the two allocations, so querying the controller
          // attaches it as instance 2. The parent relies on exactly this layout.
          if (a != 0 || b != 1 || ioctl_query_pci_nvme(h, &q) != 0 || q.instance != 2) return 3;
          if (ioctl_dg_create(h, raid1_group(1, a, b)) != 0) return 4;
          if (ioctl_dg_resume(h, DgResumeRecord{1, TARVO_DG_STATE_DEGRADED, 0, {uint32_t(a) << 16}}) != 0) return 5;
          auto vd = virtual_drive(1, 0);
          if (ioctl_vd_create(h, &vd) != 0) return 6;
          // The mapping is deliberately left in place, and the parent expects to count it after
          // the child has ended.
          if (!ioctl_map_addr(h, 0x200000000ull, 4096)) return 7;
          return 0;
        },
        killed);

    sim::ScopedMachine m(dir.path());
    auto mp = sim::Miniport::of(m.machine());
    auto h = open_tarvo_handle();
    ASSERT_TRUE(h);
    EXPECT_EQ(mp->instance_kind(0), sim::Miniport::InstanceKind::allocated);
    EXPECT_EQ(mp->instance_kind(1), sim::Miniport::InstanceKind::allocated);
    EXPECT_EQ(mp->instance_kind(2), sim::Miniport::InstanceKind::nvme);
    ASSERT_TRUE(mp->dg_record(1));
    EXPECT_EQ(mp->dg_record(1)->state, TARVO_DG_STATE_DEGRADED);
    EXPECT_TRUE(mp->vd_record(tarvo_vd_key(1, 0)));
    EXPECT_EQ(mp->mappings(), 1u);
    // The driver answers as it left off: the controller keeps its instance, numbers go on.
    NvmeQueryRecord q{};
    std::strcpy(q.nqn, nqn.c_str());
    // Asking again for a controller that is already attached must return its existing instance 2,
    // not a new one. That leaves 3 as the next free number for the allocation below.
    EXPECT_EQ(ioctl_query_pci_nvme(h, &q), 0);
    EXPECT_EQ(q.instance, 2u);
    EXPECT_EQ(ioctl_alloc_id(h), 3);
    EXPECT_EQ(ioctl_dg_create(h, raid1_group(1, 0, 1)), -5);  // still there
    EXPECT_EQ(ioctl_dg_destroy(h, 1), -5);                    // it still has its virtual drive
  }
}

// A full driver (a group, twelve virtual drives resumed, a drive's group ID, a quote in a name)
// reads back the same in the next process (a state file it cannot read would start afresh).
TEST_F(DriverState, EveryPartOfTheStateReadsBackInTheNextProcess) {
  sim::reboot_machine(dir.path());
  // Twelve drives fit without overlap: drive v starts at block 50 * v and is 10 + v blocks long.
  // The last one covers blocks 550 to 570 of the group's 1000.
  constexpr uint32_t kVds = 12;
  in_child(
      [&] {
        auto h = open_tarvo_handle();
        const int a = ioctl_alloc_id(h), b = ioctl_alloc_id(h);
        if (ioctl_dg_create(h, raid1_group(2, a, b)) != 0) return 3;
        for (uint32_t v = 0; v < kVds; ++v) {
          auto vd = virtual_drive(2, v);
          vd.block_num = 10 + v;
          vd.block_offset = 50 * v;
          std::snprintf(vd.nqn, sizeof(vd.nqn), "nqn.2024-01.io.tarvo:vd%u", v);
          if (ioctl_vd_create(h, &vd) != 0) return 4;
          // The number of resumes and the last flag sent both vary with v, so a mix-up between
          // drives would show. With v % 3 == 2 the flags sent are 0, 1, 0: three resumes, ending
          // at 0. With v % 3 == 1 they are 0, 1: two resumes, ending at 1.
          for (uint32_t r = 0; r <= v % 3; ++r) {
            if (ioctl_vd_resume(h, VdResumeRecord{tarvo_vd_key(2, v), r % 2}) != 0) return 5;
          }
        }
        // Quotes and a backslash in the name must not upset the stored state. The name itself is
        // not compared afterwards; the check is that everything stored beside it is still
        // readable.
        if (ioctl_set_pd_dg_id(h, "nqn.\"quoted\"\\drive", 2) != 0) return 6;
        return 0;
      },
      true);

  sim::ScopedMachine m(dir.path());
  auto mp = sim::Miniport::of(m.machine());
  auto h = open_tarvo_handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(mp->dg_record(2));
  EXPECT_EQ(mp->dg_record(2)->nr_members, 2u);
  for (uint32_t v = 0; v < kVds; ++v) {
    SCOPED_TRACE(v);
    const auto rec = mp->vd_record(tarvo_vd_key(2, v));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->block_num, 10u + v);
    // The create record said optimal = 1, so a zero here proves that the resume's flag was stored,
    // not just the original record.
    EXPECT_EQ(rec->optimal, (v % 3) % 2);
    const auto life = mp->vd_life(tarvo_vd_key(2, v));
    ASSERT_TRUE(life);
    EXPECT_EQ(life->resumes, v % 3 + 1);
  }
}

// A virtual drive whose disk had not appeared yet when its process ended (cleanly or killed) gets
// its disk once the next process has met the driver and the delay has passed on its clock.
TEST_F(DriverState, AVirtualDrivesDiskAppearsAfterItsProcessEnded) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after SIGKILL" : "after a clean exit");
    sim::reboot_machine(dir.path());
    in_child(
        [&] {
          auto h = open_tarvo_handle();
          const int a = ioctl_alloc_id(h), b = ioctl_alloc_id(h);
          if (ioctl_dg_create(h, raid1_group(1, a, b)) != 0) return 4;
          auto vd = virtual_drive(1, 0);
          return ioctl_vd_create(h, &vd) == 0 ? 0 : 6;  // its clock never moves: no disk yet
        },
        killed, true);
    auto disk_there = [&](sim::Machine& m) {
      const auto world = m.world().snapshot();  // held: another thread may replace it meanwhile
      for (const auto& d : (*world)["disks"])
        if (d.value("id", std::string()) == "vd1_0") return true;
      return false;
    };
    sim::MachineOptions opts;
    // A manual clock lets the test stop just short of the delay. The delay is counted on this new
    // machine's clock, since the child's clock never moved.
    auto clock = std::make_shared<sim::VirtualClock>(sim::VirtualClock::Mode::manual);
    opts.clock = clock;
    sim::ScopedMachine m(dir.path(), opts);
    ASSERT_TRUE(sim::Miniport::of(m.machine()));
    EXPECT_FALSE(disk_there(m.machine()));
    // The thread that adds the disk must already be sleeping before time moves. If the clock were
    // advanced first, the sleeper would start counting from 1900 ms, and the later step to 2000 ms
    // would not wake it.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1900ms);
    EXPECT_FALSE(disk_there(m.machine()));
    // This brings the total to 2000 ms, the full delay. The disk is added by another thread once
    // it wakes, so the check polls instead of looking once.
    clock->advance(100ms);
    EXPECT_TRUE(tarvo_test::eventually([&] { return disk_there(m.machine()); }));
  }
}

// A process that keeps the driver open answers from what it last read while the driver's files
// are unchanged; it sees at once what another process changed, and what a power cycle cleared.
// (The other process is a second machine on the same directory, with its own copy of the state.)
TEST_F(DriverState, AProcessThatStaysSeesWhatAnotherChanged) {
  sim::reboot_machine(dir.path());
  sim::ScopedMachine m(dir.path());
  auto mp = sim::Miniport::of(m.machine());
  auto h = open_tarvo_handle();
  ASSERT_TRUE(h);
  ASSERT_EQ(ioctl_alloc_id(h), 0);
  ASSERT_TRUE(ioctl_map_addr(h, 0x200000000ull, 4096));
  // These two reads come before the other machine makes its changes, so this one already holds an
  // answer for both the group and the mappings. Without them, the later checks could pass simply
  // because nothing had been read yet.
  ASSERT_FALSE(mp->has_dg(1));
  ASSERT_EQ(mp->mappings(), 1u);
  {
    auto other = sim::Machine::open(dir.path());
    // While this object lives, open_tarvo_handle on this thread reaches the second machine. The
    // handle `h`, opened earlier, stays with the first.
    plat::ThreadPlatform on_other(other->platform());
    auto oh = open_tarvo_handle();
    ASSERT_TRUE(oh);
    // Getting 1 shows that the second machine has seen instance 0 taken by the first. The first
    // machine gets 2 further down for the same reason in the other direction.
    ASSERT_EQ(ioctl_alloc_id(oh), 1);
    ASSERT_EQ(ioctl_dg_create(oh, raid1_group(1, 0, 1)), 0);
    ASSERT_EQ(ioctl_dg_resume(oh, DgResumeRecord{1, TARVO_DG_STATE_DEGRADED, 0, {1u << 16}}), 0);
    ASSERT_TRUE(ioctl_map_addr(oh, 0x200001000ull, 4096));
  }
  EXPECT_TRUE(mp->has_dg(1));
  ASSERT_TRUE(mp->dg_life(1));
  EXPECT_EQ(mp->dg_life(1)->resumes, 1u);
  EXPECT_EQ(mp->mappings(), 2u);
  EXPECT_EQ(ioctl_alloc_id(h), 2);
  ASSERT_EQ(ioctl_dg_resume(h, DgResumeRecord{1, TARVO_DG_STATE_OPTIMAL, 0, {0, 1u << 16}}), 0);
  // The count includes the resume sent by the other machine, so this second resume was added to
  // the shared state and did not overwrite it from an older copy.
  EXPECT_EQ(mp->dg_life(1)->resumes, 2u);

  // The reboot happens while this machine and its handle stay open. Nothing is reopened, yet the
  // next queries must find an empty driver and numbering must start at 0 again.
  sim::reboot_machine(dir.path());
  EXPECT_FALSE(mp->has_dg(1));
  EXPECT_EQ(mp->mappings(), 0u);
  EXPECT_EQ(mp->instances_in_use(), 0u);
  EXPECT_EQ(ioctl_alloc_id(h), 0);
}

TEST_F(DriverState, RebootClearsTheDriverAndKeepsTheWorld) {
  std::uint64_t revision = 0;
  {
    sim::ScopedMachine m(dir.path());
    auto h = open_tarvo_handle();
    ASSERT_EQ(ioctl_alloc_id(h), 0);
    // 0xFFFF in place of an instance marks the second member as missing, so one allocated instance
    // is enough to create the group.
    ASSERT_EQ(ioctl_dg_create(h, raid1_group(2, 0, 0xFFFF)), 0);
    auto* mem = static_cast<uint8_t*>(ioctl_map_addr(h, 0x200000000ull, 4096));
    ASSERT_TRUE(mem);
    mem[0] = 0xA5;
    revision = m->world().snapshot()->value("revision", std::uint64_t{0});
  }
  {
    // Physical memory outlives the process too.
    sim::ScopedMachine m(dir.path());
    auto h = open_tarvo_handle();
    auto* mem = static_cast<uint8_t*>(ioctl_map_addr(h, 0x200000000ull, 4096));
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem[0], 0xA5);
  }
  sim::reboot_machine(dir.path());
  sim::ScopedMachine m(dir.path());
  auto mp = sim::Miniport::of(m.machine());
  auto h = open_tarvo_handle();
  // The empty-state checks come before the map and allocate calls below, which would themselves
  // add a mapping and an instance.
  EXPECT_EQ(mp->instances_in_use(), 0u);
  EXPECT_FALSE(mp->has_dg(2));
  EXPECT_EQ(mp->mappings(), 0u);
  auto* mem = static_cast<uint8_t*>(ioctl_map_addr(h, 0x200000000ull, 4096));
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem[0], 0);
  EXPECT_EQ(ioctl_alloc_id(h), 0);
  // Equality means that neither the reboot nor the driver commands around it changed the stored
  // world.
  EXPECT_EQ(m->world().snapshot()->value("revision", std::uint64_t{0}), revision);
}

// ---- pending commands on the virtual clock ------------------------------------------------------

class PendingOnTheClock : public SimMachine {
 protected:
  // The downcast is unchecked, so this fixture depends on SimMachine running its machine on a
  // VirtualClock.
  sim::VirtualClock& clock() { return static_cast<sim::VirtualClock&>(machine().clock()); }
};

TEST_F(PendingOnTheClock, TheAnswerDecidedUpFrontEitherCompletesOrIsCancelledWithoutEffect) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    int result;                          // of ioctl_alloc_id
    std::chrono::seconds waited;         // on the virtual clock
    std::size_t instances;               // in use afterwards
  };
  // The cases share one driver and must run in this order, because instances add up. The wrapper
  // waits at most 180 s. An answer at 30 s yields instance 0. One due at 200 s cannot be cancelled
  // any more, so the wrapper waits for it and returns instance 1. The last is cancelled at 180 s
  // without running, so the count stays at 2.
  const std::vector<Case> cases = {
      {"completes within the bound", [&] { mp->answer_pending(IOCTL_ALLOC_ID, 30s, 1); }, 0, 30s, 1},
      {"completes after the bound: the cancel comes too late", [&] { mp->answer_pending(IOCTL_ALLOC_ID, 200s, 1); },
       1, 200s, 2},
      {"cancelled at the bound, never ran", [&] { mp->answer_pending_cancel(IOCTL_ALLOC_ID, 1); }, -5, 180s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    const auto before = clock().elapsed();
    const auto real = std::chrono::steady_clock::now();
    EXPECT_EQ(ioctl_alloc_id(handle), c.result);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock().elapsed() - before), c.waited);
    // Up to 200 virtual seconds must pass in under 5 real ones, which shows that the wait really
    // runs on the virtual clock.
    EXPECT_LT(std::chrono::steady_clock::now() - real, 5s);
    EXPECT_EQ(mp->instances_in_use(), c.instances);
  }
  EXPECT_TRUE(log.has_line("error Failed to alloc ID, error = 1460")) << log.text();
}

TEST_F(PendingOnTheClock, ManualClockHoldsTheCommandUntilItIsAdvanced) {
  clock().set_mode(sim::VirtualClock::Mode::manual);
  {
    SCOPED_TRACE("overlapped: looked at after each step of the clock");
    mp->answer_pending(IOCTL_GET_CPU_NR, 10s, 1);
    auto io = plat::platform().device_io;
    plat::OpenArgs args;
    args.flags = plat::kFileFlagOverlapped;
    plat::WinError err = 0;
    const plat::Handle h = io->open(sim::miniport_interface_path(), args, err);
    ASSERT_NE(h, plat::kInvalidHandle);
    const auto env = build_service_envelope(IOCTL_GET_CPU_NR, nullptr, 0);
    // The pending request writes its answer into these variables later, so they must stay alive
    // until it has completed or the handle is closed.
    uint32_t nr = 0, bytes = 0;
    plat::Overlapped ov;
    ASSERT_FALSE(io->ioctl_overlapped(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env,
                                      {reinterpret_cast<uint8_t*>(&nr), sizeof nr}, ov, bytes, err));
    ASSERT_EQ(err, plat::kErrorIoPending);
    clock().advance(9s);
    // A wait of 0 ms only polls. At 9 s the command is still incomplete, and one more second
    // reaches the 10 s set above.
    EXPECT_FALSE(io->get_overlapped_result(h, ov, bytes, 0ms, err));
    EXPECT_EQ(err, plat::kErrorIoIncomplete);
    clock().advance(1s);
    EXPECT_TRUE(io->get_overlapped_result(h, ov, bytes, 0ms, err));
    EXPECT_EQ(bytes, sizeof nr);
    EXPECT_GE(nr, 1u);
    EXPECT_TRUE(io->close(h));
  }
  {
    SCOPED_TRACE("blocking: returns once the clock has reached the answer");
    mp->answer_pending(IOCTL_GET_CPU_NR, 10s, 1);
    // The starting value is neither a possible CPU count nor the wrapper's failure result, so it
    // cannot pass for an answer.
    std::atomic<int> result{-100};
    std::thread t([&] { result = ioctl_get_cpu_nr(handle); });
    // The thread has to be asleep on the clock before the advance. Otherwise its 10 s would start
    // after the advance, nothing would move the clock again, and join would hang.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    clock().advance(10s);
    t.join();
    EXPECT_GE(result.load(), 1);
  }
}

TEST_F(PendingOnTheClock, ClosingTheHandleEndsWhatIsInFlight) {
  for (const bool cancel_kind : {false, true}) {
    SCOPED_TRACE(cancel_kind ? "waits for a cancel" : "answer decided");
    auto io = plat::platform().device_io;
    // These live on the stack and are reused by address in the next round, so the close at the end
    // must not return while the request can still write to them.
    uint32_t out = 0, bytes = 0;
    plat::WinError err = 0;
    plat::Overlapped ov;
    if (cancel_kind) mp->answer_pending_cancel(IOCTL_ALLOC_ID, 1);
    else mp->answer_pending(IOCTL_ALLOC_ID, 1000s, 1);
    const auto env = build_service_envelope(IOCTL_ALLOC_ID, nullptr, 0);
    plat::WinError open_err = 0;
    plat::OpenArgs args;
    args.flags = plat::kFileFlagOverlapped;
    const plat::Handle h = io->open(sim::miniport_interface_path(), args, open_err);
    ASSERT_NE(h, plat::kInvalidHandle);
    ASSERT_FALSE(io->ioctl_overlapped(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env,
                                      {reinterpret_cast<uint8_t*>(&out), 4}, ov, bytes, err));
    ASSERT_EQ(err, plat::kErrorIoPending);
    EXPECT_TRUE(io->close(h));  // returns once the request has let go of `out`
  }
}

// ---- driver answers checked against the record size -----------------------------------------------

class ShortAnswers : public SimMachine {};

TEST_F(ShortAnswers, AShortOrEmptySuccessfulAnswerIsAFailure) {
  // Static storage lets the lambdas use these records without capturing them, and it keeps the
  // larger ones off the stack.
  static TARVO_DMA_Pool pool;
  static PreallocMem prealloc;
  static NvmeQueryRecord query;
  static BlkCreateRecord blk;
  static VdCreateRecord vd;
  static TestInfoRecord info;
  static std::string version;
  static uint8_t data[512];
  const std::string disk = system_disk_path();
  struct Case {
    uint32_t sub;
    std::function<int64_t(const TarvoHandlePtr&)> call;
    int64_t failed;  // the wrapper's result for a refused answer
  };
  const std::vector<Case> cases = {
      {IOCTL_ALLOC_ID, [](auto& h) { return int64_t(ioctl_alloc_id(h)); }, -5},
      {IOCTL_GET_CPU_NR, [](auto& h) { return int64_t(ioctl_get_cpu_nr(h)); }, -5},
      {IOCTL_GET_DMA_POOL, [](auto& h) { return int64_t(ioctl_get_dma_pool(h, &pool)); }, -5},
      {IOCTL_GET_PREALLOC_MEM, [](auto& h) { return int64_t(ioctl_get_prealloc_mem(h, &prealloc)); }, -5},
      {IOCTL_MAP_ADDR,
       [](auto& h) { return int64_t(reinterpret_cast<intptr_t>(ioctl_map_addr(h, 0x200000000ull, 4096))); }, 0},
      {IOCTL_QUERY_PCI_NVME,
       [](auto& h) {
         query = {};
         std::strcpy(query.nqn, "nqn.test:1");
         return int64_t(ioctl_query_pci_nvme(h, &query));
       },
       -5},
      {IOCTL_BLK_CREATE,
       [&](auto& h) {
         // Each case runs twice and a create call may alter its record, such as by blanking the
         // first byte of the path, so the record is filled anew for every call.
         blk = {};
         blk.nr_queues = 4;
         std::strncpy(blk.path, disk.c_str(), sizeof(blk.path) - 1);
         return int64_t(ioctl_blk_create(h, &blk));
       },
       -5},
      {IOCTL_VD_CREATE, [](auto& h) { vd = virtual_drive(0, 0); return int64_t(ioctl_vd_create(h, &vd)); }, -5},
      {IOCTL_GET_VERSION, [](auto& h) { return int64_t(ioctl_get_driver_version(h, version)); }, -5},
      {IOCTL_GET_TEST_INFO, [](auto& h) { return int64_t(ioctl_get_test_info(h, &info)); }, -5},
      {IOCTL_PCI_INTERNAL_IO,
       [](auto& h) {
         InternalIoRecord r{0, 0, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(data), 0, sizeof(data)};
         return int64_t(ioctl_pci_internal_io(h, r));
       },
       -5},
  };
  for (const auto& c : cases) {
    // Zero bytes is the empty answer. Three bytes is one short of the 4-byte instance number, so
    // it tests a partly filled record.
    for (const size_t n : {size_t(0), size_t(3)}) {
      SCOPED_TRACE(sim::miniport_command_name(c.sub) + " answering " + std::to_string(n) + " bytes");
      log.clear();
      mp->answer_odd(c.sub, std::vector<uint8_t>(n, 0x11), 1);
      EXPECT_EQ(c.call(handle), c.failed);
      // Two separate messages are expected: one giving the size mismatch, and the wrapper's own
      // error line ending in 13, the Windows code for invalid data.
      EXPECT_NE(log.text().find(" bytes instead of "), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("13\n"), std::string::npos) << log.text();  // the wrapper's text, error 13
    }
  }
  // Above all: an empty answer to the block-create command names no instance.
  EXPECT_EQ(mp->instances_in_use(), 0u);
}

// ---- a handle keeps the device interface it was opened on -------------------------------------------

TEST(HandleInterface, ADriverHandleSendsThroughTheMachineItWasOpenedOn) {
  hwtest::TempDir a_dir, b_dir;
  sim::ScopedMachine a(a_dir.path());
  auto a_mp = sim::Miniport::of(a.machine());
  auto h = open_tarvo_handle();
  ASSERT_TRUE(h);
  {
    // A test swaps the platform while a thread still holds the handle.
    sim::ScopedMachine b(b_dir.path());
    auto b_mp = sim::Miniport::of(b.machine());
    // Clearing the recorded envelopes first means that the single one counted below comes from
    // this allocation.
    a_mp->clear_envelopes();
    EXPECT_EQ(ioctl_alloc_id(h), 0);
    EXPECT_EQ(a_mp->envelopes(IOCTL_ALLOC_ID).size(), 1u);
    EXPECT_TRUE(b_mp->envelopes(IOCTL_ALLOC_ID).empty());
    const std::size_t open_on_a = a->device_io().open_handles();
    // The handle is closed while machine b is still the current one, so a close sent to the
    // current platform would leave a's count unchanged.
    h.reset();
    EXPECT_EQ(a->device_io().open_handles(), open_on_a - 1);  // closed where it was opened
  }
}

}  // namespace
