#pragma once

// The events of an object whose making is not yet decided. A drive or group being created records
// its state changes as it comes up, and a creation that fails afterwards (the device comes up
// missing, the driver refuses the group, a replacement is undone) must leave no event naming an
// object that was never made. The service hands such an object this sink over its own: the events
// wait until the caller keeps them (recorded in order, and later ones go straight through) or
// drops them (with anything recorded later). Change notices to the clients are not held.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/model_events.h"

class HeldEventSink : public ModelEventSink {
 public:
  explicit HeldEventSink(std::shared_ptr<ModelEventSink> target) : target_(std::move(target)) {}

  bool record_event(uint64_t code, const std::map<std::string, std::string>& keys) override;
  void changed(const std::vector<tvapi::ResourceType>& kinds) override;

  // The object stands: what it recorded is recorded now, and what it records later at once.
  void keep();
  // The object was not made: what it recorded, and will record, is dropped.
  void drop();

  // The held sink of an object made with one, or null.
  static std::shared_ptr<HeldEventSink> of(const std::shared_ptr<ModelEventSink>& sink) {
    return std::dynamic_pointer_cast<HeldEventSink>(sink);
  }

 private:
  enum class Mode { holding, passing, dropping };
  std::shared_ptr<ModelEventSink> target_;
  std::mutex mu_;
  Mode mode_ = Mode::holding;                                                // mu_
  std::vector<std::pair<uint64_t, std::map<std::string, std::string>>> held_;  // mu_
};
