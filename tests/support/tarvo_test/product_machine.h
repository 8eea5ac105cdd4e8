#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/driver/tarvo_handle.h"
#include "sim/miniport.h"
#include "store/event_db.h"
#include "tarvo_test/test_machine.h"

namespace tarvo_test {

// The product on a simulated machine of one test: the test machine with a product root (so that
// state changes land in a real event database) and, once started, the machine with the product's
// miniport and a driver handle opened as the service opens it. Needs tarvo_sim, tarvo_hw_driver
// and tarvo_store.
class ProductMachine : public TestMachine {
 public:
  explicit ProductMachine(const std::string& prefix,
                          sim::VirtualClock::Mode mode = sim::VirtualClock::Mode::auto_advance)
      : TestMachine(prefix, ProductRoot::yes, mode) {}
  ~ProductMachine() { stop_machine(); }

  // Starts the machine on the world in sim_dir() (the default world when none was written) and
  // opens the miniport; true when both are there.
  bool start_machine() {
    TestMachine::start_machine();
    mp = sim::Miniport::of(machine());
    handle = open_tarvo_handle();
    return mp && handle;
  }
  // Closes the handle, ends the machine and lets the product root's event database go.
  void stop_machine() {
    handle.reset();
    mp.reset();
    TestMachine::stop_machine();
    TarvoEventDB::reset_instance();
  }

  // The events recorded so far, oldest first.
  std::vector<EventRecord> events() {
    std::vector<EventRecord> rows;
    if (auto db = TarvoEventDB::instance()) {
      EXPECT_EQ(db->list_events(0, ~0ull >> 1, 0, rows), 0);
    }
    return rows;
  }

 protected:
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<TarvoHandle> handle;
  // Stands in for the control page that the GPU engine would map.
  alignas(64) std::array<unsigned char, 4096> ipc_bytes{};
};

}  // namespace tarvo_test
