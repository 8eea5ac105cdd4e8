// A call table whose rows go through the RPC guard (host/rpc_forward.h): one free row over a method
// that needs no lock, one locked and one gated row over methods that need the service lock, and one
// free row over a method that needs it. The last is what the check must refuse.
#include <memory>

#include "common/annotated_mutex.h"
#include "host/rpc_forward.h"

namespace tvapi {
struct Request {};
struct Reply {};
}  // namespace tvapi

class Core {
 public:
  AnnotatedMutex& service_lock() TARVO_RETURN_CAPABILITY(lock_) { return lock_; }
  grpc::Status check_gate() const TARVO_REQUIRES(lock_) { return grpc::Status::OK; }

  grpc::Status Ping(grpc::ServerContext*, const tvapi::Request&, tvapi::Reply*) { return grpc::Status::OK; }
  grpc::Status List(grpc::ServerContext*, const tvapi::Request&, tvapi::Reply*) TARVO_REQUIRES(lock_) {
    return grpc::Status::OK;
  }
  grpc::Status Edit(grpc::ServerContext*, const tvapi::Request&, tvapi::Reply*) TARVO_REQUIRES(lock_) {
    ++changes_;
    return grpc::Status::OK;
  }
  grpc::Status Delete(grpc::ServerContext*, const tvapi::Request&, tvapi::Reply*) TARVO_REQUIRES(lock_) {
    ++changes_;
    return grpc::Status::OK;
  }

 private:
  mutable AnnotatedMutex lock_;
  int changes_ TARVO_GUARDED_BY(lock_) = 0;
};

class ServiceBase {
 public:
  virtual ~ServiceBase() = default;
  virtual grpc::Status Ping(grpc::ServerContext*, const tvapi::Request*, tvapi::Reply*) = 0;
  virtual grpc::Status List(grpc::ServerContext*, const tvapi::Request*, tvapi::Reply*) = 0;
  virtual grpc::Status Edit(grpc::ServerContext*, const tvapi::Request*, tvapi::Reply*) = 0;
  virtual grpc::Status Delete(grpc::ServerContext*, const tvapi::Request*, tvapi::Reply*) = 0;
};

#define CALLS(CALL, CORE)                             \
  CALL(Ping, Request, Reply, free, CORE(Ping))        \
  CALL(List, Request, Reply, locked, CORE(List))      \
  CALL(Edit, Request, Reply, gated, CORE(Edit))       \
  CALL(Delete, Request, Reply, free, CORE(Delete))

class Service : public ServiceBase {
 public:
  explicit Service(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  CALLS(TARVO_RPC_UNARY, TARVO_CORE_METHOD)

 private:
  const std::weak_ptr<Core> core_;
};

int main() {
  auto core = std::make_shared<Core>();
  Service service(core);
  tvapi::Request req;
  tvapi::Reply rep;
  return service.Delete(nullptr, &req, &rep).ok() ? 0 : 1;
}
