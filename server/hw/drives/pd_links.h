#pragma once

// What a physical drive asks of the slot LED manager, in one place: the drive classes call these
// and nothing else of it.

#include <cstdint>
#include <memory>
#include <string>

#include "hw/driver/tarvo_handle.h"
#include "tarvoapi_public.pb.h"

class TarvoLedManager;

namespace pdlink {

// ---- slot LEDs ------------------------------------------------------------------------------
// The LED view of one drive.
struct LedView {
  int64_t slot_bdf = -1;  // slot's PCI location, -1 when unknown
  int64_t pci_bdf = -1;   // the controller's own PCI location, -1 when unknown
  std::string dev_path;
  tvapi::PhysicalDriveState state = tvapi::PDS_UNKNOWN;
  bool hotspare = false;
  bool locating = false;
};
// Shows the locate pattern (`view.locating`) or the pattern of the state.
void led_update(const std::shared_ptr<TarvoLedManager>& leds, const LedView& view);
// The drive object goes away: its LED returns to normal and the manager forgets it.
void led_release(const std::shared_ptr<TarvoLedManager>& leds, const LedView& view);
// Has the manager read the slot's LED registers, then returns the slot's number (-1 when none).
int led_slot_id(const std::shared_ptr<TarvoLedManager>& leds, uint64_t slot_location);

}  // namespace pdlink
