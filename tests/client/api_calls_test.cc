// The client's list of calls against the services' own definitions: a method the list lacks could
// not be called by tarvoctl, a row without a method would call nothing, and each row's request
// and reply are the method's own.

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "internal/tvapi/api_calls.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"

namespace {

using Call = std::tuple<std::string, std::string, std::string>;  // method, request, reply

#define TVAPI_ROW(Method, Req, Rep) \
  Call{#Method, tvapi::Req::descriptor()->full_name(), tvapi::Rep::descriptor()->full_name()},

TEST(ApiCallsTest, TheClientListsEveryMethodOfBothServicesWithItsOwnMessages) {
  const struct {
    const char* service;
    std::vector<Call> rows;
  } services[] = {
      {"tvapi.TarvoAPIPublic", {TVAPI_PUBLIC_CALLS(TVAPI_ROW)}},
      {"tvapi.TarvoAPIPrivate", {TVAPI_PRIVATE_CALLS(TVAPI_ROW)}},
  };
  for (auto s : services) {
    SCOPED_TRACE(s.service);
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(s.service);
    ASSERT_NE(service, nullptr);
    std::vector<Call> methods;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name() << " streams";
      methods.emplace_back(m->name(), m->input_type()->full_name(), m->output_type()->full_name());
    }
    std::sort(methods.begin(), methods.end());
    std::sort(s.rows.begin(), s.rows.end());
    std::vector<std::string> not_listed, listed_wrongly;
    for (const Call& m : methods)
      if (!std::binary_search(s.rows.begin(), s.rows.end(), m)) not_listed.push_back(std::get<0>(m));
    for (const Call& r : s.rows)
      if (!std::binary_search(methods.begin(), methods.end(), r)) listed_wrongly.push_back(std::get<0>(r));
    EXPECT_EQ(not_listed, std::vector<std::string>{}) << "methods the client does not list as defined";
    EXPECT_EQ(listed_wrongly, std::vector<std::string>{}) << "rows without a method of that shape";
    if (not_listed.empty() && listed_wrongly.empty()) {
      EXPECT_EQ(s.rows.size(), methods.size()) << "a method listed twice";
    }
  }
}

}  // namespace
