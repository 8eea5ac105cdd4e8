// The LED and self-encrypting-drive settings calls, and the event-log calls.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/strings.h"
#include "core/config_bounds.h"
#include "core/service.h"
#include "hw/drives/physical_drive.h"
#include "hw/led/led_manager.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/display_text.h"

namespace {

grpc::Status unknown_type(int type) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "Unknown config type: " + std::to_string(type));
}

// Keys are stored only under a drive identifier as the drives give them (and as the client's
// `edit config sed` takes them): the GUIDs come back in ConfigDescribe, onto the administrator's
// terminal.
grpc::Status check_sed_guids(const tvapi::SedConfig& sed) {
  for (const auto& [guid, key] : sed.key_map()) {
    if (!tvshared::is_drive_identifier(guid)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("Invalid GUID {}: a drive identifier begins with \"nqn.\", \"t10.\" or "
                                      "\"naa.\" and holds at most {} bytes of text without control characters",
                                      log_text(guid), tvshared::kMaxDriveIdLength));
    }
  }
  return grpc::Status::OK;
}

}  // namespace

// ---- LED and SED settings ------------------------------------------------------------------------

grpc::Status TarvoService::ConfigEdit(grpc::ServerContext*, const tvapi::ConfigEditRequest& req,
                                      tvapi::ConfigEditReply*) {
  switch (req.type()) {
    case tvapi::CT_LED: {
      // A request without a definition applies and stores the empty one (the empty default of the
      // member). Slots the definition in force names stay acceptable after their port has gone.
      if (!led_manager_) return grpc::Status(grpc::StatusCode::INTERNAL, "LED manager is not available");
      if (std::string why = config_bounds::led_config_out_of_bounds(req.led_conf()); !why.empty())
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid LED config: " + why);
      std::string why;
      if (led_manager_->check_received_led_config(req.led_conf(), why, config_->message().led_conf()) != 0)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid LED config: " + why);
      led_manager_->set_led_config(req.led_conf());
      config_->set_led_config(req.led_conf());
      return save_and_notify("The LED config was stored");
    }
    case tvapi::CT_SED: {
      const tvapi::SedConfig& sed = req.sed_conf();  // the empty default for another member
      if (grpc::Status refused = check_sed_guids(sed); !refused.ok()) return refused;
      if (std::string why = config_bounds::sed_config_out_of_bounds(sed, config_->message().sed_conf()); !why.empty())
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid SED config: " + why);
      // All keys of the request or none: a refused key puts the earlier ones back.
      const tvapi::SedConfig before = config_->message().sed_conf();
      for (const auto& [guid, key] : sed.key_map())
        for (const auto& [range, text] : key.range_key())
          if (config_->set_sed_key(guid, range, text) != 0) {
            config_->restore_sed_config(before);
            // The key itself never goes into a log line or an answer.
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "Invalid SED key for " + guid + " range " + std::to_string(range));
          }
      return save_and_notify("The SED keys were stored");
    }
    default:
      return unknown_type(req.type());
  }
}

grpc::Status TarvoService::ConfigDescribe(grpc::ServerContext*, const tvapi::ConfigDescribeRequest& req,
                                          tvapi::ConfigDescribeReply* reply) {
  switch (req.type()) {
    case tvapi::CT_LED:
      if (!led_manager_ || !led_manager_->configured())
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "LED config does not exist");
      *reply->mutable_led_conf() = config_->message().led_conf();
      return grpc::Status::OK;
    case tvapi::CT_SED: {
      // In ascending order, so that answers do not depend on the map's layout.
      std::set<std::string> guids;
      for (const auto& [guid, key] : config_->message().sed_conf().key_map()) guids.insert(guid);
      for (const auto& guid : guids) reply->mutable_sed_reply()->add_guids(guid);
      return grpc::Status::OK;
    }
    default:
      return unknown_type(req.type());
  }
}

grpc::Status TarvoService::ConfigDelete(grpc::ServerContext*, const tvapi::ConfigDeleteRequest& req,
                                        tvapi::ConfigDeleteReply*) {
  switch (req.type()) {
    case tvapi::CT_LED:
      if (led_manager_) led_manager_->clear_led_config();
      config_->clear_led_config();
      return save_and_notify("The LED config was deleted");
    case tvapi::CT_SED: {
      const tvapi::SedDeleteRequest& del = req.sed_req();
      if (del.flags() == 1) {
        config_->clear_sed_keys();
      } else {
        if (!config_->has_sed_key(del.guid(), 0))
          return grpc::Status(grpc::StatusCode::NOT_FOUND, log_text(del.guid()) + " not found in SED key map");
        (void)config_->delete_sed_key(del.guid(), 0);  // has_sed_key said it is there
      }
      return save_and_notify("The SED keys were deleted");
    }
    default:
      return unknown_type(req.type());
  }
}

// ---- the event log -------------------------------------------------------------------------------

grpc::Status TarvoService::EventList(grpc::ServerContext*, const tvapi::EventListRequest& req,
                                     tvapi::EventListReply* reply) {
  static constexpr const char* kText = "Failed to retrieve events from Event DB";
  std::vector<EventRecord> records;
  if (!event_db_ || event_db_->list_events(req.starttime(), req.endtime(), req.severity(), records) != 0) {
    service_logger()->error(kText);
    return grpc::Status(grpc::StatusCode::INTERNAL, kText);
  }
  for (const EventRecord& r : records) {
    tvapi::EventInfo* e = reply->add_event_list();
    e->set_id(r.id);
    e->set_epoch(r.epoch);
    e->set_severity(static_cast<tvapi::EventSeverity>(r.severity));
    e->set_message_version(r.message_version);
    e->set_event_type(uint64_t(int64_t(r.event_type)));
    for (const auto& [k, v] : r.event_keys) (*e->mutable_event_keys())[k] = v;
  }
  return grpc::Status::OK;
}

grpc::Status TarvoService::EventDelete(grpc::ServerContext*, const tvapi::EventDeleteRequest& req, tvapi::Void*) {
  static constexpr const char* kText = "Failed to purge events from Event DB";
  if (!event_db_ || event_db_->purge_events(req.epoch(), req.entries()) < 0) {
    service_logger()->error(kText);
    return grpc::Status(grpc::StatusCode::INTERNAL, kText);
  }
  return grpc::Status::OK;
}

grpc::Status TarvoService::EventJson(grpc::ServerContext*, const tvapi::EventJsonRequest&,
                                     tvapi::EventJsonReply* reply) {
  // After a start-up that failed the service holds no database.
  if (!event_db_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  for (const auto& [name, entity] : event_db_->entities()) (*reply->mutable_eventjson_map())[name] = entity;
  return grpc::Status::OK;
}
