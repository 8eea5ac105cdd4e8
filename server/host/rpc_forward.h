#pragma once

// The one forwarding mechanism of the unary RPC service objects (public and private).
//
// A service object holds a weak reference to the core. Every call that reaches the core goes
// through serve(): it takes a shared reference for the length of the call, answers status 14
// "server is closing" once the core is gone, and otherwise hands the core, the call context, the
// request and the reply to the call's forwarder, whose status it answers unchanged.
//
// TARVO_CORE_METHOD(Name) is the forwarder that calls the core method `Name` with the context, the
// request and the reply (and any extra arguments). It accepts the shapes a core method may have:
// (context, const Request*, Reply*), (context, const Request&, Reply*) or
// (context, const Request&, Reply&), answering something a grpc::Status is made from. It binds
// strictly: over a core without the method, or with a method of another shape, the forwarder
// cannot be called and the service object does not compile. Only the rows of the call tables that
// say NOT_IMPLEMENTED answer status 12 "This method is not implemented yet".

#include <concepts>
#include <memory>
#include <string_view>
#include <type_traits>

#include <grpcpp/grpcpp.h>

namespace rpc_forward {

inline constexpr const char* kClosingText = "server is closing";
inline constexpr const char* kNotImplementedText = "This method is not implemented yet";

inline grpc::Status closing() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, kClosingText); }
inline grpc::Status not_implemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplementedText);
}

// The calls that answer "not implemented" at once, without looking at the core.
struct NotImplemented {};

template <class Core, class Request, class Reply, class Forwarder>
grpc::Status serve(const std::weak_ptr<Core>& weak, grpc::ServerContext* ctx, const Request& req, Reply& rep,
                   const Forwarder& forward) {
  if constexpr (std::is_same_v<Forwarder, NotImplemented>) {
    return not_implemented();
  } else {
    const std::shared_ptr<Core> core = weak.lock();
    if (!core) return closing();
    return forward(*core, ctx, req, rep);
  }
}

}  // namespace rpc_forward

#define TARVO_CORE_METHOD(Name)                                                                          \
  [](auto& tc_, grpc::ServerContext* tx_, const auto& tq_, auto& tp_, auto&&... te_) -> grpc::Status     \
    requires(                                                                                            \
        requires { { tc_.Name(tx_, &tq_, &tp_, te_...) } -> std::convertible_to<grpc::Status>; } ||      \
        requires { { tc_.Name(tx_, tq_, &tp_, te_...) } -> std::convertible_to<grpc::Status>; } ||       \
        requires { { tc_.Name(tx_, tq_, tp_, te_...) } -> std::convertible_to<grpc::Status>; })          \
  {                                                                                                      \
    if constexpr (requires { { tc_.Name(tx_, &tq_, &tp_, te_...) } -> std::convertible_to<grpc::Status>; }) \
      return tc_.Name(tx_, &tq_, &tp_, te_...);                                                          \
    else if constexpr (requires { { tc_.Name(tx_, tq_, &tp_, te_...) } -> std::convertible_to<grpc::Status>; }) \
      return tc_.Name(tx_, tq_, &tp_, te_...);                                                           \
    else                                                                                                 \
      return tc_.Name(tx_, tq_, tp_, te_...);                                                            \
  }

// One unary call of a service object whose weak core reference is the member `core_`: the gRPC
// method `Method` serving `Request` with `Reply` through `Forwarder` (a TARVO_CORE_METHOD, a
// forwarder of the same shape, or rpc_forward::NotImplemented{}).
#define TARVO_RPC_UNARY(Method, Request, Reply, Forwarder)                                              \
  grpc::Status Method(grpc::ServerContext* ctx, const tvapi::Request* req, tvapi::Reply* rep) override { \
    return rpc_forward::serve(core_, ctx, *req, *rep, Forwarder);                                        \
  }
