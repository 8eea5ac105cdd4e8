#pragma once

// The one forwarding mechanism of the unary RPC service objects (public and private).
//
// A service object holds a weak reference to the core. Every call that reaches the core goes
// through serve(): it takes a shared reference for the length of the call, answers status 14
// "server is closing" once the core is gone, and otherwise hands the core, the call context, the
// request and the reply to the call's forwarder under the guard of the call's policy, and answers
// what they answer unchanged.
//
// Each row of a call table names its policy, which guarded() applies before the core method runs:
//   gated   the service lock is taken and held until the method returns, then the core's gate is
//           passed (status 14 with the core's text while a reboot is pending or the service is not
//           ready, the reply left empty);
//   locked  the service lock only;
//   free    neither.
// The core methods themselves take neither the lock nor the gate. Code that calls a management
// method of the core directly (tests) goes through guarded() with the call's policy, policy_of().
//
// TARVO_CORE_METHOD(Name) is the forwarder that calls the core method `Name` with the context, the
// request and the reply (and any extra arguments). Every core method has the one shape
// (context, const Request&, Reply*), answering something a grpc::Status is made from. It binds
// strictly: over a core without the method, or with a method of another shape, the forwarder
// cannot be called and the service object does not compile. Only the rows of the call tables that
// say NOT_IMPLEMENTED answer status 12 "This method is not implemented yet".

#include <concepts>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include <grpcpp/grpcpp.h>

#include "common/annotated_mutex.h"

namespace rpc_forward {

inline constexpr const char* kClosingText = "server is closing";
inline constexpr const char* kNotImplementedText = "This method is not implemented yet";

inline grpc::Status closing() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, kClosingText); }
inline grpc::Status not_implemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplementedText);
}

// The calls that answer "not implemented" at once, without looking at the core.
struct NotImplemented {};

enum class Policy { gated, locked, free };

// The one guard of the management calls: `body` run under `policy` over the core's service lock
// (core.service_lock()) and gate (core.check_gate()).
// The analysis of the lock annotations does not follow the lock into `body` (a lambda), nor
// std::lock_guard over the core's lock type, so the guard and the forwarders are left out of it:
// the call tables are what says which lock a call runs under.
template <class Core, class Body>
grpc::Status guarded(Core& core, Policy policy, Body&& body) TARVO_NO_THREAD_SAFETY_ANALYSIS {
  if (policy == Policy::free) return body();
  std::lock_guard guard(core.service_lock());
  if (policy == Policy::gated) {
    if (grpc::Status gate = core.check_gate(); !gate.ok()) return gate;
  }
  return body();
}

template <Policy P, class Core, class Request, class Reply, class Forwarder>
grpc::Status serve(const std::weak_ptr<Core>& weak, grpc::ServerContext* ctx, const Request& req, Reply& rep,
                   const Forwarder& forward) {
  if constexpr (std::is_same_v<Forwarder, NotImplemented>) {
    return not_implemented();
  } else {
    const std::shared_ptr<Core> core = weak.lock();
    if (!core) return closing();
    return guarded(*core, P, [&] { return forward(*core, ctx, req, rep); });
  }
}

// One row of a call table as data: the gRPC method's name and its policy.
struct CallRow {
  std::string_view method;
  Policy policy;
};

}  // namespace rpc_forward

#define TARVO_CORE_METHOD(Name)                                                                  \
  [](auto& tc_, grpc::ServerContext* tx_, const auto& tq_, auto& tp_,                            \
     auto&&... te_) TARVO_NO_THREAD_SAFETY_ANALYSIS -> grpc::Status                              \
    requires requires { { tc_.Name(tx_, tq_, &tp_, te_...) } -> std::convertible_to<grpc::Status>; } \
  { return tc_.Name(tx_, tq_, &tp_, te_...); }

// One unary call of a service object whose weak core reference is the member `core_`: the gRPC
// method `Method` serving `Request` with `Reply` under the policy `Pol` (gated, locked or free) through
// `Forwarder` (a TARVO_CORE_METHOD, a forwarder of the same shape, or rpc_forward::NotImplemented{}).
#define TARVO_RPC_UNARY(Method, Request, Reply, Pol, Forwarder)                                         \
  grpc::Status Method(grpc::ServerContext* ctx, const tvapi::Request* req, tvapi::Reply* rep) override { \
    return rpc_forward::serve<rpc_forward::Policy::Pol>(core_, ctx, *req, *rep, Forwarder);              \
  }

// A row of a call table as a CallRow (the forwarder is not looked at).
#define TARVO_RPC_ROW(Method, Request, Reply, Pol, Forwarder) \
  ::rpc_forward::CallRow{#Method, ::rpc_forward::Policy::Pol},
