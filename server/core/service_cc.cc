// The consistency-check calls: the schedule, policy and exclusions of the consistency-check manager,
// and the manual start and stop of a check.

#include <set>

#include "common/logger.h"
#include "common/errors.h"
#include "core/config_bounds.h"
#include "core/service.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/model_limits.h"

namespace {

// Passes requests to cc_manager_ and answers UNAVAILABLE while there is none. A change reaches the
// manager first and save_and_notify second, so a failed save is the answer to a change that
// already holds in memory. Starting and stopping a check also kick the GPU thread after the save,
// whatever its result. Lists of group IDs become sets on the way, so their order and repeats carry
// no meaning.
std::set<uint32_t> id_set(const google::protobuf::RepeatedField<uint32_t>& ids) {
  return std::set<uint32_t>(ids.begin(), ids.end());
}

grpc::Status no_manager() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, TarvoService::kNotActivatedText); }

}  // namespace

grpc::Status TarvoService::CCDescribe(grpc::ServerContext*, const tvapi::Void&, tvapi::CCDescribeReply* reply) {
  if (!cc_manager_) return no_manager();
  reply->set_schedule_mode(static_cast<tvapi::CCScheduleMode>(cc_manager_->schedule_mode()));
  reply->set_schedule_base_epoch(cc_manager_->base_epoch());
  reply->set_cc_policy(static_cast<tvapi::CCPolicy>(cc_manager_->policy()));
  for (uint32_t id : cc_manager_->excluded_dgs()) reply->add_excluded_dgs(id);
  reply->set_next_schedule_epoch(cc_manager_->next_schedule_time());
  // Indexing the map creates the entry under key 0. The reference makes the loop below complete
  // the reply's own copy of the task.
  tvapi::CCTask& task = (*reply->mutable_cur_tasks())[0];
  task = cc_manager_->task();
  // Sub-tasks get their UUID from dg_map_ on every call. One whose group is not in the map keeps
  // the UUID field as the manager returned it.
  for (auto& sub : *task.mutable_sub_tasks()) {
    auto it = dg_map_.find(int(sub.dg_id()));
    if (it != dg_map_.end() && it->second) sub.set_dg_uuid(it->second->uuid());
  }
  return grpc::Status::OK;
}

grpc::Status TarvoService::CCSetScheduleMode(grpc::ServerContext*, const tvapi::CCSetScheduleModeRequest& req,
                                             tvapi::Void*) {
  if (!cc_manager_) return no_manager();
  cc_manager_->set_schedule_mode(req.mode(), int64_t(req.base_epoch()));
  return save_and_notify("The consistency-check schedule was set");
}

grpc::Status TarvoService::CCSetPolicy(grpc::ServerContext*, const tvapi::CCSetPolicyRequest& req, tvapi::Void*) {
  if (!cc_manager_) return no_manager();
  cc_manager_->set_policy(req.policy());
  return save_and_notify("The consistency-check policy was set");
}

grpc::Status TarvoService::CCSetExcludedDGs(grpc::ServerContext*, const tvapi::CCSetExcludedDGsRequest& req,
                                            tvapi::Void*) {
  if (!cc_manager_) return no_manager();
  // The bounds are checked before the manager is touched, so a refused list leaves the exclusions
  // in force as they were.
  if (std::string why = config_bounds::excluded_dgs_out_of_bounds(req.dg_ids(), tvshared::kMaxDgs); !why.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why);
  cc_manager_->set_excluded_dgs(id_set(req.dg_ids()));
  return save_and_notify("The groups excluded from consistency checks were set");
}

grpc::Status TarvoService::CCStartManualTask(grpc::ServerContext*, const tvapi::CCStartManualTaskRequest& req,
                                             tvapi::Void*) {
  if (!cc_manager_) return no_manager();
  CCGroups groups(dg_map_);
  const int rc = cc_manager_->start_task(id_set(req.dg_ids()), req.policy(), groups);
  // Tested ahead of the general negative check, so that a running task is answered with
  // ALREADY_EXISTS and not with the text about unsuitable groups.
  if (rc == kErrBusy) {
    static constexpr const char* kText = "Failed to start manual CC: Another CC task is running.";
    service_logger()->error(kText);
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, kText);
  }
  if (rc < 0) {
    static constexpr const char* kText = "Failed to start manual CC: No suitable DGs for CC.";
    service_logger()->error(kText);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, kText);
  }
  // The status is held back until the GPU thread has been kicked: the check has started even if
  // saving it failed.
  const grpc::Status saved = save_and_notify("The manual consistency check was started");
  kick_gpu_thread(false);
  return saved;
}

grpc::Status TarvoService::CCStopCurrentTask(grpc::ServerContext*, const tvapi::Void&, tvapi::Void*) {
  if (!cc_manager_) return no_manager();
  // A negative result is answered as nothing running, and then nothing is saved and the GPU thread
  // is not kicked.
  if (cc_manager_->stop_current_task(ipc_, gpu_.get()) < 0) {
    static constexpr const char* kText = "Failed to stop current CC: No running CC task.";
    service_logger()->error(kText);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, kText);
  }
  const grpc::Status saved = save_and_notify("The current consistency check was stopped");
  kick_gpu_thread(false);
  return saved;
}
