// The IPMI helpers against the simulated BMC: raw commands, the Dell drive-state sequence and the
// bounds of a response.
#include "led_fixture.h"

#include "sim/faults.h"

namespace ledtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The tests send IPMI requests to a simulated BMC and then compare what it recorded, what was
// logged and whether the connection was given back. use_bmc writes the BMC's part of the simulated
// world, and a responder set on the BMC can replace the answer to chosen requests. The Dell server
// type is remembered between calls, so a test that expects GetSystemInfo to be sent has to reset
// it first.
class IpmiTest : public LedTest {
 protected:
  void use_bmc(const Json& bmc) {
    edit_world([&](Json& w) { w["bmc"] = bmc; });
  }
  // An answer with a completion code and data bytes, `size` overriding the data size field.
  static plat::IpmiResponseParams answer(uint8_t ccode, Bytes data, std::optional<int32_t> size = std::nullopt) {
    plat::IpmiResponseParams r;
    r.completion_code = ccode;
    // The completion code is also the first data byte, so the size counts it: answer(0, {1, 2, 3})
    // has a size of 4.
    Bytes all{ccode};
    all.insert(all.end(), data.begin(), data.end());
    r.response_data_size = size.value_or(static_cast<int32_t>(all.size()));
    r.response_data = all;
    return r;
  }
  // The helper's own state is compared with the simulator's two counters, so a connection that the
  // helper has forgotten but not released still fails the test.
  void expect_connection_closed() {
    EXPECT_FALSE(ipmi_is_open());
    EXPECT_EQ(bmc->com_balance(), 0);
    EXPECT_EQ(bmc->live_connections(), 0);
  }
};

TEST_F(IpmiTest, RawCommandsAreSentInOrderEachOnItsOwnConnection) {
  use_bmc(Json::object());
  // The first two numbers of a command are netfn and cmd and the rest are data. A number without
  // 0x is decimal, so the last "1" of the first command is sent as 0x01.
  EXPECT_EQ(ipmi_run_raw_commands("ipmitool raw 0x30 0x70 0x0c 1 && ipmitool raw 48 0x71 0x01 0x02 0x03"), 0);
  const auto reqs = bmc->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].netfn, 0x30);
  EXPECT_EQ(reqs[0].cmd, 0x70);
  EXPECT_EQ(reqs[0].data, (Bytes{0x0C, 0x01}));
  EXPECT_EQ(reqs[1].netfn, 0x30) << "48 and 0x30 are the same byte";
  EXPECT_EQ(reqs[1].cmd, 0x71);
  EXPECT_EQ(reqs[1].data, (Bytes{0x01, 0x02, 0x03}));
  for (const auto& r : reqs) {
    // The command text has no place for these two, so they are the values the helper fills in.
    EXPECT_EQ(r.lun, 0);
    EXPECT_EQ(r.sa, 0x20);
  }
  expect_connection_closed();
  std::ifstream in(bmc->request_log());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 2) << "the BMC records each request in its log file";
}

TEST_F(IpmiTest, RawCommandTokens) {
  struct Row {
    const char* text;
    std::vector<IpmiRawCommand> commands;
    bool bad_token_logged;
  };
  // Bad tokens are dropped before the numbers get their roles: in the second row zz goes, 0x01
  // becomes the command and 0x1FF is cut to its low byte 0xFF. Fewer than two numbers make no
  // command, and that alone logs no bad token. In the last row 0x, -3 and the overlong number are
  // dropped, which leaves 1 and 2.
  const Row rows[] = {
      {"raw 0x06 0x01", {{0x06, 0x01, {}}}, false},
      {"ipmitool raw 0x30 zz 0x01 0x1FF", {{0x30, 0x01, {0xFF}}}, true},
      {"raw 0x30", {}, false},
      {"", {}, false},
      {"raw 0x30 0x70 & raw 0x30 0x71 0x02", {{0x30, 0x70, {}}, {0x30, 0x71, {0x02}}}, false},
      {"raw 0x 1 2 -3 99999999999999999999999", {{0x01, 0x02, {}}}, true},
  };
  for (const Row& r : rows) {
    // A new capture for each row keeps the warning of one row from counting for the next.
    tarvo_test::LogCapture capture;
    EXPECT_EQ(parse_ipmi_raw_commands(r.text), r.commands) << r.text;
    EXPECT_EQ(capture.contains("Skip bad token"), r.bad_token_logged) << r.text;
  }
  // The command comes from a client (an LED definition's enabled_cmd): its line stays one line.
  tarvo_test::LogCapture capture;
  // At most the number 0x30 survives here, which is too little for a command.
  EXPECT_TRUE(parse_ipmi_raw_commands("raw 0x30\n[x] [tarvo_server] [error] forged\x1b[2J").empty());
  EXPECT_TRUE(capture.has_line("warning Skip bad token \"forged\\x1b[2J\" in IPMI raw command \"raw 0x30\\n[x] "
                               "[tarvo_server] [error] forged\\x1b[2J\""))
      << capture.text();
}

TEST_F(IpmiTest, WithoutBmcEveryRequestFailsAndOnlyTheLogTells) {
  // The return value is 0 although both commands fail, and the count of 2 below shows that the
  // first failure does not stop the second command.
  EXPECT_EQ(ipmi_run_raw_commands("raw 0x30 0x70 & raw 0x30 0x71"), 0);
  EXPECT_EQ(log.count("Send IPMI raw command failed. rc = -1, ccode = 0"), 2);
  EXPECT_EQ(ipmi_dell_set_drive_state(0x41, 0, 0, 2), 0);
  EXPECT_TRUE(log.contains("debug Unable to issue IPMI command GetSystemInfo"));
  EXPECT_TRUE(bmc->requests().empty());
  expect_connection_closed();
}

TEST_F(IpmiTest, DellDriveStateSequencePerServerType) {
  // ask_sub is the second data byte of the bay query and set_sub that of the set request; both
  // depend on the server type.
  struct Row {
    uint8_t type, ask_sub, set_sub;
  };
  for (const Row& r : {Row{0x10, 0x07, 0x04}, Row{0x21, 0x17, 0x14}, Row{0x30, 0x37, 0x34}, Row{0x51, 0x37, 0x34}}) {
    SCOPED_TRACE(static_cast<int>(r.type));
    // Without this the second row would keep type 0x10, skip GetSystemInfo and send the first
    // row's sub-commands.
    ipmi_reset_dell_server_type_for_tests();
    bmc->clear_requests();
    use_bmc({{"profile", "dell"},
             {"server_type", r.type},
             {"bays", Json::array({{{"pci", {{"bus", 0x65}, {"device", 3}, {"function", 1}}}, {"bay", 2}, {"slot", 5}}})}});
    EXPECT_EQ(ipmi_dell_set_drive_state(0x65, 3, 1, 0x0A22), 0);
    const auto reqs = bmc->requests();
    // One call asks for the server type, then for the bay and slot of the PCI function, and then
    // sets the state.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].netfn, 0x06);
    EXPECT_EQ(reqs[0].cmd, 0x59);
    EXPECT_EQ(reqs[0].data, (Bytes{0x00, 0xDD, 0x02, 0x00}));
    EXPECT_EQ(reqs[1].netfn, 0x30);
    EXPECT_EQ(reqs[1].cmd, 0xD5);
    // Device and function share the last byte, device times 8 plus function: 3 * 8 + 1 = 25.
    EXPECT_EQ(reqs[1].data, (Bytes{0x01, r.ask_sub, 0x06, 0x00, 0x00, 0x00, 0x65, 3 * 8 + 1}));
    // Bay 2 and slot 5 come from the answer to the previous request. The state follows low byte
    // first, so 0x0A22 is sent as 0x22, 0x0A.
    Bytes set{0x00, r.set_sub, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, 2, 5, 0x22, 0x0A};
    set.resize(20, 0);
    EXPECT_EQ(reqs[2].data, set);
    EXPECT_EQ(bmc->drive_states().at({2, 5}), 0x0A22);
    EXPECT_EQ(ipmi_dell_server_type(), r.type);
    expect_connection_closed();
  }
  // Once the type is known, GetSystemInfo is not asked again.
  bmc->clear_requests();
  (void)ipmi_dell_set_drive_state(0x65, 3, 1, 2);
  ASSERT_EQ(bmc->requests().size(), 2u);
  EXPECT_EQ(bmc->requests()[0].cmd, 0xD5);
}

TEST_F(IpmiTest, DellSequenceStopsOnUnusableAnswers) {
  use_bmc({{"profile", "dell"}, {"server_type", 0x20}});
  struct Row {
    const char* name;
    sim::Bmc::Responder responder;
    std::size_t requests;
    const char* logged;
  };
  // Returning nullopt leaves the other commands to the simulator's normal answers, so the sequence
  // gets as far as the step under test.
  auto on = [](uint8_t cmd, plat::IpmiResponseParams r) {
    return [cmd, r](const plat::IpmiRequestParams& in) -> std::optional<plat::IpmiResponseParams> {
      if (in.command == cmd) return r;
      return std::nullopt;
    };
  };
  Bytes info(16, 0);
  // This answer is long enough and carries the configured type, so its row fails because of the
  // completion code 0xC1 and not because of its content.
  info[10] = 0x20;
  // The request count tells where the sequence stopped: 1 after GetSystemInfo, 2 after the bay
  // query. "No bay" has 0xFF in data bytes 7 and 8, while the short bay answer ends after byte 7
  // and so lacks the second of the two.
  const Row rows[] = {
      {"unknown server type", on(0x59, answer(0, Bytes(16, 0x77))), 1, "debug Unable to determine Dell Server type"},
      {"short GetSystemInfo answer", on(0x59, answer(0, Bytes(6, 0x20))), 1, "debug Unable to determine Dell Server type"},
      {"GetSystemInfo completion code", on(0x59, answer(0xC1, info)), 1,
       "debug Unable to issue IPMI command GetSystemInfo"},
      {"no bay", on(0xD5, answer(0, Bytes{0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})), 2,
       "error Unable to determine bay/slot for device 41:0.0"},
      {"short bay answer", on(0xD5, answer(0, Bytes{0, 0, 0, 0, 0, 0, 0, 1})), 2,
       "error Unable to determine bay/slot for device 41:0.0"},
      {"bay answer with completion code", on(0xD5, answer(0xCC, Bytes(12, 1))), 2,
       "error Unable to determine bay/slot for device 41:0.0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    tarvo_test::LogCapture capture;
    ipmi_reset_dell_server_type_for_tests();
    bmc->clear_requests();
    bmc->set_responder(r.responder);
    EXPECT_EQ(ipmi_dell_set_drive_state(0x41, 0, 0, 2), 0);
    EXPECT_EQ(bmc->requests().size(), r.requests);
    EXPECT_TRUE(capture.contains(r.logged)) << capture.text();
    // No row may reach the set request, so no drive has a state.
    EXPECT_TRUE(bmc->drive_states().empty());
    expect_connection_closed();
  }
  // A SetDriveState refused by the controller is logged.
  bmc->set_responder([](const plat::IpmiRequestParams& in) -> std::optional<plat::IpmiResponseParams> {
    // The padded set request is the one with 20 data bytes; GetSystemInfo has 4 and the bay query
    // 8, so those two still get their normal answers.
    if (in.request_data.size() == 20) return answer(0xC0, {});
    return std::nullopt;
  });
  ipmi_reset_dell_server_type_for_tests();
  tarvo_test::LogCapture capture;
  (void)ipmi_dell_set_drive_state(0x41, 0, 0, 2);
  EXPECT_TRUE(capture.contains("error Unable to issue SetDriveState for 41:0.0"));
}

TEST_F(IpmiTest, ResponseIsBoundedByTheBufferAndByWhatCame) {
  use_bmc(Json::object());
  struct Row {
    const char* name;
    plat::IpmiResponseParams answer;
    int capacity;
    int rc, rlen;
    Bytes data;
  };
  plat::IpmiResponseParams no_data = answer(0, {1, 2, 3});
  // An empty optional stands for a property that cannot be read from the response.
  no_data.response_data.reset();
  plat::IpmiResponseParams no_size = answer(0, {1});
  no_size.response_data_size.reset();
  // rlen counts the data without the completion code. A claimed size of 40 with two data bytes
  // present gives 2, and five bytes for a buffer of 2 give 2 with rc 0, so a cut is not reported
  // as an error. Unreadable data sets rlen to 0, but an unreadable size leaves it at the capacity
  // of 8 passed in, so rlen means nothing without checking rc.
  const Row rows[] = {
      {"completion code only", answer(0, {}), 8, 0, 0, {}},
      {"fits", answer(0, {1, 2, 3}), 8, 0, 3, {1, 2, 3}},
      {"cut to the buffer", answer(0, {1, 2, 3, 4, 5}), 2, 0, 2, {1, 2}},
      {"size larger than the data", answer(0, {1, 2}, 40), 8, 0, 2, {1, 2}},
      {"data that cannot be read", no_data, 8, -1, 0, {}},
      {"size that cannot be read", no_size, 8, -1, 8, {}},
      {"non-zero completion code is returned", answer(0xC9, {7}), 8, 0, 1, {7}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    bmc->set_responder([&](const plat::IpmiRequestParams&) { return std::optional(r.answer); });
    // The buffer is larger than each capacity in the table, so the byte just behind the capacity
    // exists and must keep its 0xEE.
    Bytes buf(16, 0xEE);
    // Goes in as the capacity and comes back as the number of bytes stored.
    int rlen = r.capacity;
    uint8_t ccode = 0xAA;
    const uint8_t req[] = {1};
    EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, 0, req, 1, buf.data(), &rlen, &ccode, false), r.rc);
    EXPECT_EQ(rlen, r.rlen);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r.data.size()), r.data);
    EXPECT_EQ(buf[static_cast<std::size_t>(r.capacity)], 0xEE) << "nothing is written past the buffer";
    if (r.answer.completion_code) {
      EXPECT_EQ(ccode, *r.answer.completion_code);
    }
    EXPECT_TRUE(ipmi_is_open()) << "a single request leaves the connection open";
  }
  // Unlike the raw command and Dell helpers, ipmi_cmdraw_ms leaves closing to its caller.
  ipmi_close_ms();
  expect_connection_closed();
}

TEST_F(IpmiTest, FailedStepsOfOpeningReleaseWhatTheyGot) {
  use_bmc(Json::object());
  for (const char* step : {"co_initialize", "create_locator", "connect_server", "set_proxy_blanket", "get_class",
                           "enumerate_instances", "next_instance", "instance_text"}) {
    SCOPED_TRACE(step);
    // Each fault is used up by the open that meets it: the open after the loop succeeds although
    // no fault is cleared.
    machine().faults().add({std::string("ipmi.") + step, "", std::nullopt, static_cast<int64_t>(0x80041004u), 1});
    EXPECT_EQ(ipmi_open_ms(false), -1);
    expect_connection_closed();
  }
  EXPECT_EQ(ipmi_open_ms(false), 0);
  machine().faults().add({"ipmi.exec_method", "netfn=0x30", std::nullopt, static_cast<int64_t>(0x80041002u), 1});
  uint8_t buf[4];
  int rlen = 4;
  uint8_t cc = 0;
  // The error text goes to standard output and not to the log, so capturing has to begin before
  // the call.
  testing::internal::CaptureStdout();
  // The command comes before the netfn in the arguments: 0x70 is the command and 0x30 the netfn
  // that the fault matches.
  EXPECT_EQ(ipmi_cmdraw_ms(0x70, 0x30, 0, 0x20, 0, nullptr, 0, buf, &rlen, &cc, false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ipmi_cmdraw_ms: RequestResponse error 80041002 WBEM_E_NOT_FOUND\n");
  ipmi_close_ms();
  expect_connection_closed();
  EXPECT_EQ(wbem_error_name(static_cast<plat::HResult>(0x8004100Au)), "WBEM_E_CRITICAL_ERROR");
  // A code without a known name gives an empty string.
  EXPECT_EQ(wbem_error_name(static_cast<plat::HResult>(0x8004100Bu)), "");
}

TEST_F(IpmiTest, ThreadsShareTheConnectionOneRequestAtATime) {
  use_bmc({{"profile", "dell"}, {"server_type", 0x20}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it while the thread runs.
    threads.emplace_back([t] {
      for (int k = 0; k < 10; ++k) {
        (void)ipmi_dell_set_drive_state(static_cast<uint8_t>(0x41 + t), 0, 0, static_cast<uint16_t>(k));
        (void)ipmi_run_raw_commands("raw 0x30 0x70");
      }
    });
  }
  for (auto& th : threads) th.join();
  expect_connection_closed();
  EXPECT_EQ(bmc->drive_states().size(), 6u);
  // Each thread writes to its own device, buses 0x41 to 0x46, and its states arrive in order, so
  // the last one, 9, must remain.
  for (int t = 0; t < 6; ++t) EXPECT_EQ(bmc->drive_states().at({0, static_cast<uint8_t>(t)}), 9);
  // A thread that closed the connection under another's request would show up here as a failed
  // command.
  EXPECT_FALSE(log.contains("Unable"));
}

}  // namespace
}  // namespace ledtest
