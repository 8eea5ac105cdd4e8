// Text a client sends reaches the log as one line of bounded length, whatever it holds.

#include <string>
#include <utility>
#include <vector>

#include "common/strings.h"

#include "core/core_fixture.h"

namespace coretest {
namespace {

// Feeds control characters and very long strings through management calls on an in-process
// service, then inspects what comes back out. One test gathers the log while calls fail and scans
// it line by line; the other collects the returned statuses and checks their messages in a single
// loop at the end. This fixture starts the service with no stored configuration. The second test
// uses the base fixture directly, because its configuration has to be on disk before the service
// starts.
class ClientTextLog : public CoreFixture {
 protected:
  void SetUp() override {
    // The base set-up makes the machine and the clock that start_service needs, so it runs first.
    CoreFixture::SetUp();
    ASSERT_EQ(start_service(), 0);
  }
};

TEST_F(ClientTextLog, ControlCharactersEscapedAndLongTextCut) {
  tvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs("tarvo.fake:a");
  tvapi::PhysicalDriveCreateReply created;
  // Adds a drive before the edits below address ID 0. The create runs under with_clock because the
  // clock is otherwise manual and would stand still.
  ASSERT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, create, &created); }).ok());

  tarvo_test::LogCapture log;
  // Logged raw, the newline would start a second line reading as an error entry. The braces must
  // survive too, which they might not if the text were used as a format string.
  const std::string forged = "x\nerror forged line {}";
  const std::string huge(100000, 'y');
  struct Case {
    std::string attr, val;
  };
  for (const Case& c : {Case{"marker", forged}, Case{forged, "v"}, Case{huge, "v"}}) {
    tvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(0);
    req.set_attr(c.attr);
    req.set_val(c.val);
    tvapi::PhysicalDriveEditReply reply;
    EXPECT_FALSE(GUARDED(PhysicalDriveEdit)(nullptr, req, &reply).ok());
  }
  for (const std::string& dev : {forged, huge}) {
    tvapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(dev);
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); }).ok());
    // The call itself succeeds; a device that can't be added is reported in its own entry of the
    // reply.
    EXPECT_NE(reply.pds(0).code(), 0);
  }
  tvapi::VirtualDriveEditRequest vd;
  vd.set_dg_id(0);
  vd.set_attr(forged);
  tvapi::VirtualDriveEditReply vd_reply;
  EXPECT_FALSE(GUARDED(VirtualDriveEdit)(nullptr, vd, &vd_reply).ok());

  const std::string text = log.text();
  EXPECT_EQ(text.find("\nerror forged"), std::string::npos) << text;
  // The doubled backslash makes this look for a backslash followed by the letter n.
  EXPECT_NE(text.find("x\\nerror forged line {}"), std::string::npos) << text;
  EXPECT_NE(text.find("... (100000 bytes)"), std::string::npos) << text;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A last line without a newline is measured to the end of the text: "ab\ncd" gives lengths 2
    // and 2.
    const std::size_t len = (end == std::string::npos ? text.size() : end) - start;
    EXPECT_LT(len, 1000u) << text.substr(start, 200);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// An answer that names the client's text names it as the log does: escaped and cut, so that a
// huge value never makes the answer too large for the client to read and learn the real error.
TEST_F(CoreFixture, AnswersEchoClientTextCut) {
  // Group 0, its virtual drive 0 and drives 0 and 1 exist from the start, so the calls below name
  // real objects.
  write_config_with_copies(one_group_config(2), 2);
  ASSERT_EQ(start_service(), 0);
  const std::string huge = "\x1b[2J" + std::string(10000, 'z');
  // The limit counts bytes before escaping: ESC and "[2J" use 4, leaving kLogTextLimit - 4 for the
  // z's, though ESC is shown as four characters. The total is 4 + 10000 = 10004.
  const std::string shown = "\\x1b[2J" + std::string(kLogTextLimit - 4, 'z') + "... (10004 bytes)";
  std::vector<std::pair<std::string, grpc::Status>> answers;
  // Hides the fixture's pd_edit, which moves the clock during the call; here it stands still.
  const auto pd_edit = [&](const std::string& attr, const std::string& val) {
    tvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(0);
    req.set_attr(attr);
    req.set_val(val);
    tvapi::PhysicalDriveEditReply reply;
    return GUARDED(PhysicalDriveEdit)(nullptr, req, &reply);
  };
  answers.emplace_back("Unknown attribute: ", pd_edit(huge, "v"));
  answers.emplace_back("Unknown value: ", pd_edit("locating", huge));
  // An empty prefix skips only the exact wording check; the size, escape and cut checks still
  // apply.
  for (const auto& [attr, prefix] : {std::pair{"locating", "Unknown value: "}, std::pair{"marker", "Unknown value: "},
                                     std::pair{"rescue_mode", "Invalid value: "}, std::pair{"rebuild_speed", ""}}) {
    tvapi::DriveGroupEditRequest req;
    req.set_dg_id(0);
    req.set_attr(attr);
    req.set_val(huge);
    tvapi::DriveGroupEditReply reply;
    answers.emplace_back(prefix, GUARDED(DriveGroupEdit)(nullptr, req, &reply));
  }
  {
    tvapi::DriveGroupEditRequest req;
    req.set_dg_id(0);
    req.set_attr(huge);
    tvapi::DriveGroupEditReply reply;
    answers.emplace_back("Unknown attribute: ", GUARDED(DriveGroupEdit)(nullptr, req, &reply));
  }
  // Both pairs must have the same type to share one list, hence the explicit strings.
  for (const auto& [attr, value] : {std::pair{huge, std::string()}, std::pair{std::string("stripecache"), huge}}) {
    tvapi::VirtualDriveEditRequest req;
    req.set_dg_id(0);
    req.set_vd_id(0);
    req.set_attr(attr);
    req.set_value(value);
    tvapi::VirtualDriveEditReply reply;
    answers.emplace_back("", GUARDED(VirtualDriveEdit)(nullptr, req, &reply));
  }
  // The second name carries a four-character Windows path prefix, making 10008 bytes, so its
  // ending differs from the one in `shown`.
  for (const std::string& dev : {huge, "\\\\?\\" + huge}) {
    tvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd_id(1);
    req.set_new_dev(dev);
    tvapi::PhysicalDriveReplaceReply reply;
    answers.emplace_back("", with_clock([&] { return GUARDED(PhysicalDriveReplace)(nullptr, req, &reply); }));
  }
  {
    tvapi::ConfigDeleteRequest req;
    req.set_type(tvapi::CT_SED);
    req.mutable_sed_req()->set_guid(huge);
    tvapi::ConfigDeleteReply reply;
    answers.emplace_back("", GUARDED(ConfigDelete)(nullptr, req, &reply));
  }
  for (const auto& [prefix, st] : answers) {
    const std::string& m = st.error_message();
    EXPECT_FALSE(st.ok());
    EXPECT_LT(m.size(), 400u) << m.substr(0, 100);
    EXPECT_EQ(m.find('\x1b'), std::string::npos) << m.substr(0, 100);
    EXPECT_NE(m.find(" bytes)"), std::string::npos) << m.substr(0, 100);
    if (!prefix.empty()) {
      // The prefix must stand directly before the cut text, but other words may surround the two.
      EXPECT_NE(m.find(prefix + shown), std::string::npos) << m.substr(0, 100);
    }
  }
}

}  // namespace
}  // namespace coretest
