// The l10n event catalogue.
#include "fuzz_common.h"
#include "store/event_catalogue.h"

// Feeds arbitrary bytes to the event catalogue parser and ignores both result and error text, so a
// run fails only if the parser itself breaks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  tarvo_fuzz::write_seed("builtin.json", builtin_event_catalogue_json(2));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EventCatalogue catalogue;
  std::string error;
  parse_event_catalogue(std::string_view(reinterpret_cast<const char*>(data), size), catalogue, error);
  return 0;
}
