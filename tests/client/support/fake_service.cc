/*
 * Hosts both gRPC services inside the test process and funnels their calls into dispatch(), which
 * records each one and then chooses the answer by method name. Server threads run dispatch() while
 * the test thread sets handlers and reads the record, so mu_ guards handlers_, ping_answer_ and
 * calls_. The server uses the two service objects without owning them, so they have to outlive it.
 */
#include "tvtest/fake_service.h"

#include <stdexcept>

#include "internal/tvapi/api_calls.h"
#include "internal/tvapi/client.h"

namespace tvtest {

class FakeTarvoService::Public final : public tvapi::TarvoAPIPublic::Service {
 public:
  explicit Public(FakeTarvoService& owner) : owner_(owner) {}
// Expands to one override per call in the list; #name turns the method name into the string that
// handlers are looked up by. Both service classes use it, so it is undefined only after the
// second.
#define TVTEST_FAKE_CALL(name, req, rep)                                                            \
  grpc::Status name(grpc::ServerContext* ctx, const tvapi::req* request, tvapi::rep* reply) override { \
    return owner_.dispatch(ctx, #name, *request, reply);                                             \
  }
  TVAPI_PUBLIC_CALLS(TVTEST_FAKE_CALL)

 private:
  FakeTarvoService& owner_;
};

class FakeTarvoService::Private final : public tvapi::TarvoAPIPrivate::Service {
 public:
  explicit Private(FakeTarvoService& owner) : owner_(owner) {}
  TVAPI_PRIVATE_CALLS(TVTEST_FAKE_CALL)
#undef TVTEST_FAKE_CALL

 private:
  FakeTarvoService& owner_;
};

FakeTarvoService::FakeTarvoService()
    : ping_answer_([](uint32_t seed) { return seed ^ tvapi::kPingHandshake; }),
      public_(std::make_unique<Public>(*this)),
      private_(std::make_unique<Private>(*this)) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart() writes to port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(public_.get());
  builder.RegisterService(private_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the fake service could not listen on 127.0.0.1");
}

FakeTarvoService::~FakeTarvoService() {
  // Calls still running after one second are cancelled, so Wait() is not held up by a client that
  // stays connected.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

void FakeTarvoService::set_handler(const std::string& method, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[method] = std::move(h);
}

void FakeTarvoService::fail(const std::string& method, int code, const std::string& message) {
  set_handler(method, [code, message](const google::protobuf::Message&, google::protobuf::Message*) {
    return grpc::Status(static_cast<grpc::StatusCode>(code), message);
  });
}

void FakeTarvoService::set_ping_answer(std::function<uint32_t(uint32_t)> answer) {
  std::lock_guard lock(mu_);
  ping_answer_ = std::move(answer);
}

std::vector<FakeTarvoService::Call> FakeTarvoService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeTarvoService::call_count(const std::string& method) const {
  int n = 0;
  for (const auto& c : calls())
    if (c.method == method) ++n;
  return n;
}

grpc::Status FakeTarvoService::dispatch(grpc::ServerContext* ctx, const std::string& method,
                                        const google::protobuf::Message& req, google::protobuf::Message* rep) {
  Handler handler;
  std::function<uint32_t(uint32_t)> ping;
  {
    // Handler and ping answer are copied under the lock and called after its release, so a handler
    // may itself use calls() or set_handler() without deadlock.
    std::lock_guard lock(mu_);
    calls_.push_back({method, req.SerializeAsString(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(ctx->deadline() - std::chrono::system_clock::now())});
    auto it = handlers_.find(method);
    if (it != handlers_.end()) handler = it->second;
    ping = ping_answer_;
  }
  // A handler set for "Ping" comes before the built-in ping answer.
  if (handler) return handler(req, rep);
  if (method == "Ping") {
    static_cast<tvapi::PingReply*>(rep)->set_seed(ping(static_cast<const tvapi::PingRequest&>(req).seed()));
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, method + " is not answered by this fake");
}

}  // namespace tvtest
