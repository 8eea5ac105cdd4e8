#pragma once

// The event sink of drives and groups made by a test, over the process-wide event database and
// notifier, as the service core makes its own: the test reads what they record from the database.

#include <memory>

#include "store/event_db.h"
#include "store/model_events.h"
#include "store/resource_notifier.h"

namespace tarvo_test {

inline std::shared_ptr<ModelEventSink> process_event_sink() {
  return make_model_event_sink(TarvoEventDB::instance(), ResourceUpdateNotifier::instance());
}

}  // namespace tarvo_test
