/*
 * Turns the failed items of a delete reply into output records and prints a batch item by item,
 * successes before failures, with the caller supplying each item's name.
 */
#include "internal/subcmd/delete/batch.h"

namespace del {

std::vector<tvoutput::FailedIdStatus> ToFailedIds(const google::protobuf::RepeatedPtrField<tvapi::FailedIDStatus>& failed) {
  std::vector<tvoutput::FailedIdStatus> out;
  // The braces fill the record by position: ID, code, message.
  for (const auto& f : failed) out.push_back({f.id(), f.code(), f.error_message()});
  return out;
}

void PrintBatch(const tvcmd::Command& cmd, const std::vector<uint32_t>& deleted,
                const std::vector<tvoutput::FailedIdStatus>& failed, const std::function<std::string(uint32_t)>& name) {
  for (const uint32_t id : deleted) tvoutput::PrintCommandResultText(cmd, common::Error(), name(id));
  for (const auto& f : failed)
    tvoutput::PrintCommandResultText(cmd, common::Error::status(f.ErrorCode, f.ErrorMessage), name(f.Id));
}

}  // namespace del
