// The prompt library answered from a pipe, and icreate of drives, groups and virtual drives against
// the fake service.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "internal/tvprompt/prompt.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

using tvtest::RunTarvoctl;

// Standard input and output of the test process replaced for one scope.
class Console {
 public:
  // The old buffers are kept because rdbuf returns the one it replaces. From here on reads take
  // the given text and writes collect in out_.
  explicit Console(const std::string& input) : in_(input) {
    old_in_ = std::cin.rdbuf(in_.rdbuf());
    old_out_ = std::cout.rdbuf(out_.rdbuf());
  }
  // Restores the buffers before the string streams are destroyed, as cin and cout would otherwise
  // point to freed ones. When two consoles are in one scope the later one is destroyed first, so
  // each puts back what it found.
  ~Console() {
    std::cin.rdbuf(old_in_);
    std::cout.rdbuf(old_out_);
    std::cin.clear();
  }
  // A copy of what has been written so far; it can be taken while the console is still active.
  std::string out() const { return out_.str(); }

 private:
  std::istringstream in_;
  std::ostringstream out_;
  // Not owned: these are the buffers that were in place at construction.
  std::streambuf* old_in_;
  std::streambuf* old_out_;
};

// Each label carries its own index, so a listed number and its text can be checked against each
// other.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("option " + std::to_string(i));
  return v;
}

TEST(Prompt, SelectAsksAgainUntilAnOptionIsNamed) {
  // Four answers: an empty line without a default, a number out of range, a word, and 1 with
  // blanks around it, which are ignored.
  Console c("\n9\nx\n 1 \n");
  size_t chosen = 0;
  // The prompt functions return an error, so false means success and the result is in the last
  // reference.
  ASSERT_FALSE(tvprompt::Select("Pick:", {"a", "b"}, chosen));
  EXPECT_EQ(chosen, 1u);
  EXPECT_EQ(c.out(),
            "? Pick:\n  0) a\n  1) b\nAnswer (0-1): An answer is required.\n"
            "? Pick:\n  0) a\n  1) b\nAnswer (0-1): Invalid choice: 9\n"
            "? Pick:\n  0) a\n  1) b\nAnswer (0-1): Invalid choice: x\n"
            "? Pick:\n  0) a\n  1) b\nAnswer (0-1): ");
  Console d("\n");
  // The fourth argument is a default, which the empty line takes. chosen still holds 1 from above,
  // so the 0 shows that it was written.
  ASSERT_FALSE(tvprompt::Select("Pick:", {"a", "b"}, chosen, 0));
  EXPECT_EQ(chosen, 0u);
}

TEST(Prompt, MultiSelectPagesByTwelveAndToggles) {
  // Page 2: choose 13 and 14; back to page 1: 0 to 2, then 1 again (off); a typo changes nothing.
  Console c("n\n13 14\np\n0-2,1\n3 x\n\n");
  std::vector<size_t> chosen;
  ASSERT_FALSE(tvprompt::MultiSelect("Choose:", numbered(15), chosen));
  // The result is in ascending order although 13 and 14 were marked first. "0-2,1" turns 0, 1 and
  // 2 on and then 1 off; "3 x" is refused as a whole, so 3 stays off.
  EXPECT_EQ(chosen, (std::vector<size_t>{0, 2, 13, 14}));
  const std::string out = c.out();
  // Fifteen options at twelve a page make two pages. Numbers run on across pages, so page 2 starts
  // at 12.
  EXPECT_EQ(out.rfind("? Choose: (page 1/2)\n  [ ] 0) option 0\n", 0), 0u);
  EXPECT_NE(out.find("  [ ] 11) option 11\nNumbers to toggle, n/p next/previous page, empty line when done: "),
            std::string::npos);
  // Page 2 holds the last three options, and none of them is on page 1.
  EXPECT_NE(out.find("? Choose: (page 2/2)\n  [ ] 12) option 12\n  [ ] 13) option 13\n  [ ] 14) option 14\nNumbers"),
            std::string::npos);
  // Both searches find the first occurrence, so option 12 must not have been printed before the
  // header of page 2.
  EXPECT_GT(out.find("option 12"), out.find("(page 2/2)"));
  EXPECT_NE(out.find("  [x] 13) option 13\n  [x] 14) option 14\n"), std::string::npos);
  EXPECT_NE(out.find("Invalid choice: x\n"), std::string::npos);
  // The last page shown has the marks of the finished choice (and nothing of the refused line).
  EXPECT_NE(out.rfind("  [x] 0) option 0\n  [ ] 1) option 1\n  [x] 2) option 2\n  [ ] 3) option 3\n"),
            std::string::npos);

  Console none("\n");
  ASSERT_FALSE(tvprompt::MultiSelect("Choose:", numbered(3), chosen));
  // chosen still held four entries from the first part, so the function has to empty it.
  EXPECT_TRUE(chosen.empty());
  // With a single page, both the page count and the n/p hint are left out.
  EXPECT_EQ(none.out(), "? Choose:\n  [ ] 0) option 0\n  [ ] 1) option 1\n  [ ] 2) option 2\n"
                        "Numbers to toggle, empty line when done: ");
}

TEST(Prompt, ConfirmDefaultsToNoAndInputEndsAreErrors) {
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {{"\n", false}, {"N\n", false}, {"no\n", false}, {"y\n", true}, {"YES\n", true}, {"maybe\ny\n", true}};
  for (const auto& k : cases) {
    Console c(k.input);
    // Starts with the opposite of the expected value, so an answer that is never written is
    // noticed.
    bool yes = !k.yes;
    ASSERT_FALSE(tvprompt::Confirm("Go?", yes)) << k.input;
    EXPECT_EQ(yes, k.yes) << k.input;
    // For "maybe" the question is asked again; only the start of the output is compared, so the
    // repeat does not matter here.
    EXPECT_EQ(c.out().rfind("? Go? (y/N) ", 0), 0u);
  }
  // An empty script means the end of input, not an empty line. Confirm must report it as an error
  // instead of falling back to No, and the other prompts must not ask forever.
  Console c("");
  bool yes = true;
  EXPECT_EQ(tvprompt::Confirm("Go?", yes), common::Error::plain(tvprompt::kEndOfInput));
  std::string answer;
  EXPECT_TRUE(tvprompt::Input("Size:", answer));
  std::vector<size_t> chosen;
  EXPECT_TRUE(tvprompt::MultiSelect("Choose:", numbered(2), chosen));
}

// Runs icreate dialogues with scripted answers against a fake that belongs to the test; its call
// counts add up over all runs of that test.
class ICreateTest : public ::testing::Test {
 protected:
  // Each line of input answers one question in the order the dialogue asks them. Only cin is
  // replaced here; the output comes back in the result.
  tvtest::RunResult run(std::vector<std::string> args, const std::string& input) {
    args.push_back("--daemon-port");
    args.push_back(fake.port_text());
    std::istringstream in(input);
    auto* old = std::cin.rdbuf(in.rdbuf());
    auto r = RunTarvoctl(args);
    // Must happen before the return: in is destroyed with this function and cin would be left with
    // its buffer.
    std::cin.rdbuf(old);
    std::cin.clear();
    return r;
  }
  tvtest::FakeTarvoService fake;
};

// Three free drives on NUMA nodes 0, 1 and -1, and one bound drive on node 1. Both the filter for
// bound drives and the one for the node can be seen with them.
tvapi::NVMeDriveListReply nvme_drives() {
  tvapi::NVMeDriveListReply r;
  auto add = [&](const char* nqn, int numa, bool bound) {
    auto* d = r.add_nvme_drives();
    d->set_nqn(nqn);
    d->set_numa_node(numa);
    d->set_binded(bound);
    d->set_dev_path(std::string("\\\\?\\scsi#disk&ven_nvme#") + nqn);
    // The trailing blanks are deliberate input: the listing is expected to show the model without
    // them.
    d->set_model("SimDisk NVMe 384G   ");
    // 412316860416 / 2^30 is exactly 384, shown as 384 GiB.
    d->set_capacity(412316860416);
  };
  add("nqn.a", 0, false);
  add("nqn.b", 1, true);
  add("nqn.c", 1, false);
  add("nqn.d", -1, false);
  return r;
}

TEST_F(ICreateTest, PhysicalDrivesFromTheChosenFreeNvmeDrives) {
  fake.reply<tvapi::NVMeDriveListRequest, tvapi::NVMeDriveListReply>("NVMeDriveList", nvme_drives());
  tvapi::PhysicalDriveCreateReply reply;
  // The reply mixes one created drive with one refused, which carries a code and a message of its
  // own.
  auto* ok = reply.add_pds();
  ok->set_pd_id(3);
  ok->set_guid("nqn.a");
  auto* bad = reply.add_pds();
  bad->set_guid("nqn.d");
  bad->set_code(9);
  bad->set_error_message("Device is busy");
  fake.reply<tvapi::PhysicalDriveCreateRequest, tvapi::PhysicalDriveCreateReply>("PhysicalDriveCreate", reply);

  // With nqn.b left out, the options are 0 for nqn.a, 1 for nqn.c and 2 for nqn.d. "2 0" marks the
  // last and the first, the empty line ends the choice and y confirms.
  auto r = run({"icreate", "pd", "-f"}, "2 0\n\ny\n");
  // A partly failed request has its own status, not the 9 of the single drive. Each drive gets a
  // line on stderr and the summary comes last.
  EXPECT_EQ(r.status, 1001);
  EXPECT_NE(r.out.find("  [ ] 0) NUMA:0, Device Path:\\\\?\\scsi#disk&ven_nvme#nqn.a, NQN/WWID:nqn.a, "
                       "Model:SimDisk NVMe 384G, Capacity:384 GiB\n"),
            std::string::npos)
      << r.out;
  // Node -1 is shown as N/A, not as a number.
  EXPECT_NE(r.out.find("  [ ] 2) NUMA:N/A, "), std::string::npos);
  EXPECT_EQ(r.out.find("nqn.b"), std::string::npos);  // bound to the product already
  EXPECT_EQ(r.err,
            "Icreate physical drive PD3 (nqn.a) successfully.\n"
            "Icreate physical drive nqn.d failed: Device is busy\n"
            "Icreate physical drive failed: Failed to create some PDs\n");
  const auto req = fake.last_request<tvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
  // The drives are sent in the order of the listing, not in the order typed.
  EXPECT_EQ(std::vector<std::string>(req.nvme_devs().begin(), req.nvme_devs().end()),
            (std::vector<std::string>{"nqn.a", "nqn.d"}));
  EXPECT_TRUE(req.door_bell_forward());

  // The NUMA filter keeps exactly the node asked for (bound drives never).
  r = run({"icreate", "pd", "--numa-node", "1"}, "0\n\ny\n");
  EXPECT_EQ(r.out.find("nqn.a"), std::string::npos);
  EXPECT_NE(r.out.find("  [ ] 0) NUMA:1, "), std::string::npos);
  // Two drives are on node 1, but nqn.b is bound, so nqn.c becomes option 0.
  EXPECT_EQ(fake.last_request<tvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate").nvme_devs(0), "nqn.c");
}

TEST_F(ICreateTest, PhysicalDriveDialogueEndsWithoutCreating) {
  fake.reply<tvapi::NVMeDriveListRequest, tvapi::NVMeDriveListReply>("NVMeDriveList", nvme_drives());
  // The last two cases both have empty input. With drives to offer, the first prompt meets the end
  // of input and gives 2; with none on node 5 the command stops before it asks anything and gives
  // 1.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  } cases[] = {
      {{"icreate", "pd"}, "\n", 1, "Icreate physical drive failed: operation canceled\n"},       // nothing chosen
      {{"icreate", "pd"}, "0\n\n\n", 1, "Icreate physical drive failed: operation canceled\n"},    // Enter: No
      {{"icreate", "pd"}, "", 2, std::string("Icreate physical drive failed: ") + tvprompt::kEndOfInput + "\n"},
      {{"icreate", "pd", "-n", "5"}, "", 1, "Icreate physical drive failed: No available NVMe drives\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  EXPECT_EQ(fake.call_count("PhysicalDriveCreate"), 0);
  fake.fail("NVMeDriveList", grpc::StatusCode::UNAVAILABLE, "server is closing");
  const auto r = run({"icreate", "pd"}, "");
  // 14 is the number of UNAVAILABLE: the status of the failed listing becomes the exit status.
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.err, "Icreate physical drive failed: server is closing\n");
}

TEST_F(ICreateTest, DriveGroupOfTheChosenModeAndDrives) {
  tvapi::PhysicalDriveListReply pds;
  for (int i = 0; i < 3; ++i) {
    auto* pd = pds.add_physical_drives();
    // The IDs are 4, 5 and 6 while the options are 0, 1 and 2, so mixing up an option number and a
    // drive ID would show.
    pd->set_pd_id(i + 4);
    pd->set_guid("nqn.pd" + std::to_string(i));
    pd->set_model("Model X  ");
    // 781422768 sectors of 512 bytes are 400088457216 bytes, shown in decimal units as 400 GB.
    pd->set_sector_num(781422768);
  }
  fake.reply<tvapi::PhysicalDriveListRequest, tvapi::PhysicalDriveListReply>("PhysicalDriveList", pds);
  tvapi::DriveGroupCreateReply reply;
  reply.set_dg_id(2);
  fake.reply<tvapi::DriveGroupCreateRequest, tvapi::DriveGroupCreateReply>("DriveGroupCreate", reply);

  // 2 picks RAID10 from the list of modes, "0 2" marks the drives with IDs 4 and 6, the empty line
  // ends the choice and y confirms.
  auto r = run({"icreate", "dg"}, "2\n0 2\n\ny\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("? Drive group RAID mode:\n  0) RAID0\n  1) RAID1\n  2) RAID10\n  3) RAID5\n  4) RAID6\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  [ ] 1) PD ID:5, NQN/WWID:nqn.pd1, Model:Model X, Capacity:400 GB\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "Icreate drive group DG2 successfully.\n");
  const auto list = fake.last_request<tvapi::PhysicalDriveListRequest>("PhysicalDriveList");
  // The narrowing to free drives is part of the request, so the service does it and the dialogue
  // lists what comes back.
  EXPECT_EQ(list.dg_id(), -1);
  EXPECT_TRUE(list.free());
  EXPECT_FALSE(list.all());
  const auto req = fake.last_request<tvapi::DriveGroupCreateRequest>("DriveGroupCreate");
  EXPECT_EQ(req.mode(), tvapi::DGM_RAID10);
  EXPECT_EQ(std::vector<uint32_t>(req.pd_ids().begin(), req.pd_ids().end()), (std::vector<uint32_t>{4, 6}));

  r = run({"icreate", "dg"}, "4\n0-2\n\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Icreate drive group failed: operation canceled\n");
  // Still the one call of the first run: the cancelled dialogue sent nothing.
  EXPECT_EQ(fake.call_count("DriveGroupCreate"), 1);

  fake.fail("PhysicalDriveList", grpc::StatusCode::INTERNAL, "no drives");
  r = run({"icreate", "dg"}, "0\n");
  EXPECT_EQ(r.status, 13);
  // The failure is reported twice, first by the listing step and then by icreate, and the exit
  // status is the 13 of INTERNAL.
  EXPECT_EQ(r.err, "List physical drive failed: no drives\nIcreate drive group failed: no drives\n");
}

TEST_F(ICreateTest, VirtualDriveSizesAndOutcomes) {
  tvapi::DriveGroupListReply dgs;
  auto* dg = dgs.add_drive_groups();
  dg->set_dg_id(1);
  dg->set_mode(tvapi::DGM_RAID5);
  dg->set_vd_num(2);
  // Blocks count as 4096 bytes here: 1000000 are 4096000000 bytes (4.1 GB), 600000 free are
  // 2457600000 (2.5 GB) and 400000 used are 1638400000 (1.6 GB).
  dg->set_block_num(1000000);
  dg->set_free_block_num(600000);
  dg->set_used_block_num(400000);
  fake.reply<tvapi::DriveGroupListRequest, tvapi::DriveGroupListReply>("DriveGroupList", dgs);
  tvapi::VirtualDriveCreateReply reply;
  reply.set_vd_id(3);
  fake.reply<tvapi::VirtualDriveCreateRequest, tvapi::VirtualDriveCreateReply>("VirtualDriveCreate", reply);

  const uint64_t tib = 1ull << 40;
  // Binary and decimal units differ: 1.5 TiB is 1649267441664 bytes, 100 gb is 10^11. Case and the
  // blank before the unit do not matter, a bare number is bytes, and a blank answer takes the
  // default, the whole free space.
  struct Case {
    std::string answer;
    uint64_t size;      // 0: refused
    int status;
    std::string err_end;
  } cases[] = {
      {"1.5 TiB", tib + tib / 2, 0, "Icreate virtual drive VD3 in DG1 successfully.\n"},
      {"100 gb", 100000000000ull, 0, "successfully.\n"},
      {"100GB", 100000000000ull, 0, "successfully.\n"},
      {"  ", 600000ull * 4096, 0, "successfully.\n"},
      {"4096", 4096, 0, "successfully.\n"},
      {"12 xb", 0, 2, "Icreate virtual drive in DG1 failed: unhandled size name: xb\n"},
      {"99999999999 EiB", 0, 2, "Icreate virtual drive in DG1 failed: too large: 99999999999 EiB\n"},
      {"0", 0, 2, "Icreate virtual drive in DG1 failed: VD size MUST greater than 0\n"},
  };
  for (const auto& c : cases) {
    // The count grows from case to case, so a refused size is checked against the count just
    // before its run.
    const int before = fake.call_count("VirtualDriveCreate");
    // The y is supplied for refused sizes too; their status 2 therefore comes from the size and
    // not from a declined confirmation, which gives 1.
    const auto r = run({"icreate", "vd"}, "0\n" + c.answer + "\ny\n");
    EXPECT_EQ(r.status, c.status) << c.answer << r.err;
    EXPECT_EQ(r.err.rfind("{DG ID: 1, Mode: DGM_RAID5, VD Num: 2, Capacity: 4.1 GB, Free: 2.5 GB, Used: 1.6 GB 0}", 0),
              0u)
        << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << c.answer << r.err;
    EXPECT_NE(r.out.find("? Virtual drive size (default: 2457600000): "), std::string::npos);
    if (c.size) {
      const auto req = fake.last_request<tvapi::VirtualDriveCreateRequest>("VirtualDriveCreate");
      EXPECT_EQ(req.size(), c.size) << c.answer;
      EXPECT_EQ(req.dg_id(), 1);
    } else {
      EXPECT_EQ(fake.call_count("VirtualDriveCreate"), before) << c.answer;
    }
  }

  // The first empty line after the group accepts the default size, the second declines the
  // confirmation.
  auto r = run({"icreate", "vd"}, "0\n\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Icreate virtual drive failed: operation canceled\n"));

  fake.fail("VirtualDriveCreate", grpc::StatusCode::RESOURCE_EXHAUSTED, "No space left");
  r = run({"icreate", "vd"}, "0\n\ny\n");
  // 8 is the number of RESOURCE_EXHAUSTED; a failed create passes the service's status on.
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(r.err.ends_with("Icreate virtual drive in DG1 failed: No space left\n"));

  fake.fail("DriveGroupList", grpc::StatusCode::UNAVAILABLE, "server is closing");
  r = run({"icreate", "vd"}, "");
  // Unlike the physical drive dialogue, which exits with 14 for the same failure, a failed group
  // listing does not pass the service's status on here.
  EXPECT_EQ(r.status, 3);
  // Status 3: the usage follows.
  EXPECT_EQ(r.err.rfind("List drive group failed: server is closing\nIcreate virtual drive failed: server is closing\n"
                        "Usage:\n", 0),
            0u);
}

}  // namespace
