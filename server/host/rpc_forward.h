#pragma once

// The one forwarding mechanism of the unary RPC service objects (public and private).
//
// A service object holds a weak reference to the core. Every call that reaches the core goes
// through serve(): it takes a shared reference for the length of the call, answers status 14
// "server is closing" once the core is gone, and otherwise hands the core, the call context, the
// request and the reply to the call's forwarder under the guard of the call's policy, and answers
// what they answer unchanged.
//
// Each row of a call table names its policy, which guarded_as() applies before the core method runs:
//   gated   the service lock is taken and held until the method returns, then the core's gate is
//           passed (status 14 with the core's text while a reboot is pending or the service is not
//           ready, the reply left empty);
//   locked  the service lock only;
//   free    neither.
// The core methods themselves take neither the lock nor the gate. Code that calls a management
// method of the core directly (tests) goes through guarded() with the call's policy, policy_of().
//
// The lock a row's policy takes is carried to the core method where clang's thread-safety analysis
// sees it: the guard hands the forwarder its Hold, and the forwarder, before it calls the core
// method, tells the analysis what that Hold holds. Only a gated or locked Hold holds the service
// lock, so a row whose policy is free over a core method that needs the lock (TARVO_REQUIRES) is
// refused by the lock check (tests/locks).
//
// TARVO_CORE_METHOD(Name) is the forwarder that, handed the guard's Hold, the core, the context, the
// request and the reply (and any extra arguments), calls the core method `Name` with the context,
// the request and the reply (and the extra arguments). Every core method has the one shape
// (context, const Request&, Reply*), answering something a grpc::Status is made from. It binds
// strictly: over a core without the method, or with a method of another shape, the forwarder
// cannot be called and the service object does not compile. Only the rows of the call tables that
// say NOT_IMPLEMENTED answer status 12 "This method is not implemented yet".

#include <concepts>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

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

// What a guard holds over the core while a call of the policy P runs: for gated and locked, the
// service lock (core.service_lock()), taken at construction and let go at destruction; for free,
// nothing. held(core) tells the analysis that the caller holds what the Hold holds, and is what a
// forwarder calls before the core method.
template <Policy P, class Core>
class TARVO_SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(Core& core) TARVO_ACQUIRE(core.service_lock()) : lock_(core.service_lock()) { lock_.lock(); }
  ~Hold() TARVO_RELEASE() { lock_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void held(Core& core) const TARVO_ASSERT_CAPABILITY(core.service_lock()) {}

 private:
  std::remove_reference_t<decltype(std::declval<Core&>().service_lock())>& lock_;
};
template <class Core>
class Hold<Policy::free, Core> {
 public:
  explicit Hold(Core&) {}
  void held(Core&) const {}
};

// The one guard of the management calls: `body(hold)` run under the policy P over the core's
// service lock (core.service_lock()) and gate (core.check_gate()), `hold` the Hold of P.
template <Policy P, class Core, class Body>
grpc::Status guarded_as(Core& core, Body&& body) {
  Hold<P, Core> hold(core);
  if constexpr (P == Policy::gated) {
    if (grpc::Status gate = core.check_gate(); !gate.ok()) return gate;
  }
  return body(std::as_const(hold));
}

// The same guard under a policy known only at run time (code that calls a core method directly,
// with policy_of()): `body()` run under `policy`.
template <class Core, class Body>
grpc::Status guarded(Core& core, Policy policy, Body&& body) {
  const auto run = [&](const auto&) { return body(); };
  switch (policy) {
    case Policy::gated:
      return guarded_as<Policy::gated>(core, run);
    case Policy::locked:
      return guarded_as<Policy::locked>(core, run);
    case Policy::free:
      break;
  }
  return guarded_as<Policy::free>(core, run);
}

template <Policy P, class Core, class Request, class Reply, class Forwarder>
grpc::Status serve(const std::weak_ptr<Core>& weak, grpc::ServerContext* ctx, const Request& req, Reply& rep,
                   const Forwarder& forward) {
  if constexpr (std::is_same_v<Forwarder, NotImplemented>) {
    return not_implemented();
  } else {
    const std::shared_ptr<Core> core = weak.lock();
    if (!core) return closing();
    return guarded_as<P>(*core, [&](const auto& hold) { return forward(hold, *core, ctx, req, rep); });
  }
}

// One row of a call table as data: the gRPC method's name and its policy.
struct CallRow {
  std::string_view method;
  Policy policy;
};

}  // namespace rpc_forward

#define TARVO_CORE_METHOD(Name)                                                                  \
  [](const auto& th_, auto& tc_, grpc::ServerContext* tx_, const auto& tq_, auto& tp_,           \
     auto&&... te_) -> grpc::Status                                                               \
    requires requires { { tc_.Name(tx_, tq_, &tp_, te_...) } -> std::convertible_to<grpc::Status>; } \
  {                                                                                               \
    th_.held(tc_);                                                                                \
    return tc_.Name(tx_, tq_, &tp_, te_...);                                                      \
  }

// One unary call of a service object whose weak core reference is the member `core_`: the gRPC
// method `Method` serving `Request` with `Reply` under the policy `Pol` (gated, locked or free) through
// `Forwarder` (a TARVO_CORE_METHOD, a forwarder of the same shape that hands its Hold on to one, or
// rpc_forward::NotImplemented{}).
#define TARVO_RPC_UNARY(Method, Request, Reply, Pol, Forwarder)                                         \
  grpc::Status Method(grpc::ServerContext* ctx, const tvapi::Request* req, tvapi::Reply* rep) override { \
    return rpc_forward::serve<rpc_forward::Policy::Pol>(core_, ctx, *req, *rep, Forwarder);              \
  }

// A row of a call table as a CallRow (the forwarder is not looked at).
#define TARVO_RPC_ROW(Method, Request, Reply, Pol, Forwarder) \
  ::rpc_forward::CallRow{#Method, ::rpc_forward::Policy::Pol},
