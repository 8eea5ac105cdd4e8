// test (hidden): the service's request counters from the private management service.

#include <fmt/format.h>

#include <iostream>

#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/tvutils.h"
#include "tarvoapi_private.pb.h"

namespace test {

struct TestResult {
  int32_t TotalGpuSubCnt = 0;
  int32_t InflightGpuSubCnt = 0;
  int32_t TotalCpuSubCnt = 0;
  int32_t InflightCpuSubCnt = 0;
};
TVOUTPUT_RESULT_FIELDS(TestResult, TotalGpuSubCnt, InflightGpuSubCnt, TotalCpuSubCnt, InflightCpuSubCnt)

void PrintTestResult(const tvcmd::Command&, const TestResult& r) {
  std::cout << fmt::format("{:<30}{}\n", "total gpu request:", r.TotalGpuSubCnt)
            << fmt::format("{:<30}{}\n", "total cpu request:", r.TotalCpuSubCnt)
            << fmt::format("{:<30}{}\n", "inflight gpu request:", r.InflightGpuSubCnt)
            << fmt::format("{:<30}{}\n", "inflight cpu request:", r.InflightCpuSubCnt);
}

namespace {

common::Error run_test(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  tvapi::TestReply reply;
  if (common::Error e = tvapi::StatusError(step.client->Test(step.deadline, tvapi::TestRequest(), &reply))) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  TestResult result;
  result.TotalGpuSubCnt = reply.total_gpu_request();
  result.InflightGpuSubCnt = reply.inflight_gpu_request();
  result.TotalCpuSubCnt = reply.total_cpu_request();
  result.InflightCpuSubCnt = reply.inflight_cpu_request();
  tvoutput::OutputCommandResult(cmd, common::Error(), result, PrintTestResult);
  return {};
}

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "test";
  cmd.hidden = true;
  cmd.short_help = "Print the test information";
  cmd.long_help = "Print the test information";
  cmd.persistent_pre_run = tvutils::CommonCheck;
  cmd.run = run_test;
});

}  // namespace
}  // namespace test
