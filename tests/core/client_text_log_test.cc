// Text a client sends reaches the log as one line of bounded length, whatever it holds.

#include <string>

#include "core/core_fixture.h"

namespace coretest {
namespace {

class ClientTextLog : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(start_service(), 0);
  }
};

TEST_F(ClientTextLog, ControlCharactersEscapedAndLongTextCut) {
  tvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs("tarvo.fake:a");
  tvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, create, &created); }).ok());

  tarvo_test::LogCapture log;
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
    EXPECT_NE(reply.pds(0).code(), 0);
  }
  tvapi::VirtualDriveEditRequest vd;
  vd.set_dg_id(0);
  vd.set_attr(forged);
  tvapi::VirtualDriveEditReply vd_reply;
  EXPECT_FALSE(GUARDED(VirtualDriveEdit)(nullptr, vd, &vd_reply).ok());

  const std::string text = log.text();
  EXPECT_EQ(text.find("\nerror forged"), std::string::npos) << text;
  EXPECT_NE(text.find("x\\nerror forged line {}"), std::string::npos) << text;
  EXPECT_NE(text.find("... (100000 bytes)"), std::string::npos) << text;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t len = (end == std::string::npos ? text.size() : end) - start;
    EXPECT_LT(len, 1000u) << text.substr(start, 200);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace
}  // namespace coretest
