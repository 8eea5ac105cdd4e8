#pragma once

// A small fake of the management service for client tests: both gRPC services on 127.0.0.1 on a
// free port, every call answered by a handler the test sets (UNIMPLEMENTED without one), Ping
// answered with the correct handshake unless told otherwise. Calls are recorded with their
// requests and the deadline time they had left on arrival.
//
//   tvtest::FakeTarvoService fake;
//   fake.on<tvapi::VersionRequest, tvapi::VersionReply>("Version", [](const auto&, auto* rep) {
//     rep->set_server_version("2.1.0-1");
//     return grpc::Status::OK;
//   });
//   auto r = tvtest::RunTarvoctl({"version", "--daemon-port", fake.port_text()});
//   EXPECT_EQ(fake.call_count("Version"), 1);

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvoapi_private_service.grpc.pb.h"
#include "tarvoapi_public_service.grpc.pb.h"

namespace tvtest {

class FakeTarvoService {
 public:
  using Handler = std::function<grpc::Status(const google::protobuf::Message&, google::protobuf::Message*)>;

  struct Call {
    std::string method;
    std::string request;                        // serialised request
    std::chrono::milliseconds deadline_left{};  // time left to the client's deadline on arrival
  };

  FakeTarvoService();
  ~FakeTarvoService();
  FakeTarvoService(const FakeTarvoService&) = delete;
  FakeTarvoService& operator=(const FakeTarvoService&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  // The handler of one call, by its method name ("PhysicalDriveList").
  template <class Req, class Rep>
  void on(const std::string& method, std::function<grpc::Status(const Req&, Rep*)> h) {
    set_handler(method, [h](const google::protobuf::Message& req, google::protobuf::Message* rep) {
      return h(static_cast<const Req&>(req), static_cast<Rep*>(rep));
    });
  }
  // Shorthand: answer a call with a fixed reply (or a fixed status).
  template <class Req, class Rep>
  void reply(const std::string& method, const Rep& r) {
    on<Req, Rep>(method, [r](const Req&, Rep* out) {
      *out = r;
      return grpc::Status::OK;
    });
  }
  // `code` is a number: tests also send codes beyond grpc::StatusCode's enumerators, which a
  // StatusCode variable cannot hold.
  void fail(const std::string& method, int code, const std::string& message);

  // How Ping answers: the reply's seed for a request's seed (default: seed ^ handshake constant).
  void set_ping_answer(std::function<uint32_t(uint32_t)> answer);

  std::vector<Call> calls() const;
  int call_count(const std::string& method) const;
  // The last request of a method, parsed; a default message when there was none.
  template <class Req>
  Req last_request(const std::string& method) const {
    Req r;
    for (const auto& c : calls())
      if (c.method == method) r.ParseFromString(c.request);
    return r;
  }

  // Used by the service objects.
  grpc::Status dispatch(grpc::ServerContext* ctx, const std::string& method, const google::protobuf::Message& req,
                        google::protobuf::Message* rep);

 private:
  class Public;
  class Private;
  void set_handler(const std::string& method, Handler h);

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::function<uint32_t(uint32_t)> ping_answer_;
  std::vector<Call> calls_;
  std::unique_ptr<Public> public_;
  std::unique_ptr<Private> private_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tvtest
