#pragma once

// A stand-in for the service core with every management-call method, for the tests of the RPC
// service objects: each method records which core method was reached with what request, and
// answers a status of its own (code 9 and the method's name) so that the tests can tell the core's
// answer passed through unchanged. The methods use the three call shapes the objects accept.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tarvoapi_async.pb.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"

namespace hosttest {

// A gate a fake call waits at until the test opens it (what a create holding the service lock is).
class Gate {
 public:
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
  }
  // Real time: the calls are on gRPC's threads, nothing here runs on the system's clock.
  bool wait_waiting(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

struct CoreCall {
  std::string method;
  std::string request_type;
  std::string request;  // serialised
  bool force_clean = false;
  bool locked = false;  // the service lock was held
};

// The fake's service lock: a mutex that tells whether it is held.
class TrackedLock {
 public:
  void lock() {
    mu_.lock();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    mu_.unlock();
  }
  bool held() const { return held_; }

 private:
  std::mutex mu_;
  std::atomic<bool> held_{false};
};

class FakeCore {
 public:
  static grpc::Status answer_of(const std::string& method) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "core " + method);
  }

  std::vector<CoreCall> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

  // What the call guard uses: the service lock, and the gate, open unless the test closes it
  // with the status it is to answer.
  TrackedLock& service_lock() { return lock_; }
  grpc::Status check_gate() const {
    std::lock_guard<std::mutex> g(mu_);
    return gate_answer_;
  }
  void close_gate(grpc::Status answer) {
    std::lock_guard<std::mutex> g(mu_);
    gate_answer_ = std::move(answer);
  }

  Gate create_gate;     // PhysicalDriveCreate waits here
  Gate snapshot_gate;   // ManagedResources waits here
  std::atomic<bool> vd_create_ok{true};  // set by the test, read on gRPC's threads

#define FAKE_CALL(Name, Req, Rep)                                                           \
  grpc::Status Name(grpc::ServerContext*, const tvapi::Req& q, tvapi::Rep*) { return record(#Name, q); }

  FAKE_CALL(Version, VersionRequest, VersionReply)
  FAKE_CALL(ServiceStatus, ServiceStatusRequest, ServiceStatusReply)
  FAKE_CALL(ConfigEdit, ConfigEditRequest, ConfigEditReply)
  FAKE_CALL(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply)
  FAKE_CALL(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply)
  FAKE_CALL(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply)
  FAKE_CALL(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply)
  FAKE_CALL(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply)
  FAKE_CALL(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply)
  FAKE_CALL(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply)
  FAKE_CALL(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply)
  FAKE_CALL(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply)
  FAKE_CALL(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply)
  FAKE_CALL(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply)
  FAKE_CALL(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply)
  FAKE_CALL(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply)
  FAKE_CALL(DriveGroupList, DriveGroupListRequest, DriveGroupListReply)
  FAKE_CALL(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply)
  FAKE_CALL(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply)
  FAKE_CALL(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply)
  FAKE_CALL(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply)
  FAKE_CALL(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply)
  FAKE_CALL(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply)
  FAKE_CALL(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply)
  FAKE_CALL(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply)
  FAKE_CALL(EventList, EventListRequest, EventListReply)
  FAKE_CALL(EventDelete, EventDeleteRequest, Void)
  FAKE_CALL(EventJson, EventJsonRequest, EventJsonReply)
  FAKE_CALL(CCSetScheduleMode, CCSetScheduleModeRequest, Void)
  FAKE_CALL(CCSetPolicy, CCSetPolicyRequest, Void)
  FAKE_CALL(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void)
  FAKE_CALL(CCDescribe, Void, CCDescribeReply)
  FAKE_CALL(CCStartManualTask, CCStartManualTaskRequest, Void)
  FAKE_CALL(CCStopCurrentTask, Void, Void)
  FAKE_CALL(Test, TestRequest, TestReply)
  FAKE_CALL(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply)
#undef FAKE_CALL

  // Ping answers as the real one does (seed passed through) so that the liveness tests can check
  // the reply.
  grpc::Status Ping(grpc::ServerContext*, const tvapi::PingRequest& q, tvapi::PingReply* p) {
    p->set_seed(q.seed());
    return grpc::Status::OK;
  }

  grpc::Status PhysicalDriveCreate(grpc::ServerContext*, const tvapi::PhysicalDriveCreateRequest& q,
                                   tvapi::PhysicalDriveCreateReply*) {
    create_gate.pass();
    return record("PhysicalDriveCreate", q);
  }

  grpc::Status VirtualDriveCreate(grpc::ServerContext*, const tvapi::VirtualDriveCreateRequest& q,
                                  tvapi::VirtualDriveCreateReply* p, bool force_clean) {
    grpc::Status st = record("VirtualDriveCreate", q, force_clean);
    if (vd_create_ok) {
      p->set_vd_id(5);
      p->set_vd_uuid(0x1234567890ull);
      return grpc::Status::OK;
    }
    return st;
  }

  // One method for the six NVMe-over-fabrics target calls and one for the three remote-target
  // calls, as the core has them.
  template <class Q, class P>
  grpc::Status NVMeoFTargetCall(grpc::ServerContext*, const Q& q, P*) {
    return record("NVMeoFTargetCall", q);
  }
  template <class Q, class P>
  grpc::Status RemoteTargetCall(grpc::ServerContext*, const Q& q, P*) {
    return record("RemoteTargetCall", q);
  }

  void ManagedResources(tvapi::ManagedResourcesInfo* reply) {
    snapshot_gate.pass();
    reply->add_dgs()->set_dg_id(2);
  }

 private:
  grpc::Status record(const std::string& method, const google::protobuf::Message& q, bool force_clean = false) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({method, q.GetDescriptor()->name(), q.SerializeAsString(), force_clean, lock_.held()});
    return answer_of(method);
  }

  mutable std::mutex mu_;
  std::vector<CoreCall> calls_;
  grpc::Status gate_answer_;
  TrackedLock lock_;
};

}  // namespace hosttest
