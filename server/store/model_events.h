#pragma once

// What the drive and drive-group objects record, seen from below them: an event of the event
// catalogue and a change notice to the management clients.
//
// The store sits below the drive and drive-group classes, which never reach the process-wide event
// database or notifier themselves: the service core hands every drive and group it makes the same
// sink, over the event database and notifier it uses for its own events, so that each event has
// one visible route. A drive or group without a sink (made by a test of the class alone) records
// nothing and says so in the log.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvoapi_async.enums.h"

class TarvoEventDB;
class ResourceUpdateNotifier;

class ModelEventSink {
 public:
  virtual ~ModelEventSink() = default;
  // Records event `code` of the catalogue with its keys. False when there is nowhere to record
  // it (the caller logs what was lost); a failed write is logged by the database.
  virtual bool record_event(uint64_t code, const std::map<std::string, std::string>& keys) = 0;
  // Tells the management clients that objects of these kinds changed.
  virtual void changed(const std::vector<tvapi::ResourceType>& kinds) = 0;
};

// The sink over an event database and a notifier; either may be null, and then its half is
// dropped (record_event answers false).
std::shared_ptr<ModelEventSink> make_model_event_sink(std::shared_ptr<TarvoEventDB> events,
                                                      std::shared_ptr<ResourceUpdateNotifier> notifier);
