#include "hw/drives/pd_links.h"

// The LED manager is a module of its own; until it is part of the build a drive shows nothing.

namespace pdlink {

void led_update(const std::shared_ptr<TarvoLedManager>&, const LedView&) {}
void led_release(const std::shared_ptr<TarvoLedManager>&, const LedView&) {}
int led_slot_id(const std::shared_ptr<TarvoLedManager>&, uint64_t) { return -1; }

}  // namespace pdlink
