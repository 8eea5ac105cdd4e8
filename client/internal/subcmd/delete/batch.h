#pragma once

// What the batch deletes share: the failed items of a reply and the per-item printer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "tarvoapi_public.pb.h"

namespace del {

std::vector<tvoutput::FailedIdStatus> ToFailedIds(const google::protobuf::RepeatedPtrField<tvapi::FailedIDStatus>& failed);

// One success line per deleted ID, then one failure line per failed item; item names from `name`.
void PrintBatch(const tvcmd::Command& cmd, const std::vector<uint32_t>& deleted,
                const std::vector<tvoutput::FailedIdStatus>& failed, const std::function<std::string(uint32_t)>& name);

}  // namespace del
