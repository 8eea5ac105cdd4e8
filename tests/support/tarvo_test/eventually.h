#pragma once

#include <chrono>
#include <thread>

namespace tarvo_test {

// How long eventually waits by default: ample for a loaded machine or a sanitizer build, and
// never spent by a test that passes.
inline constexpr std::chrono::milliseconds kEventuallyLimit{20000};

// Waits in real time until `done` holds, looking every millisecond, at most `limit`; says whether
// it holds. For what another thread does on its own (the code under test's, gRPC's, the
// simulated GPU's); time the code waits for on the platform's clock is moved by the test, never
// waited for here.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvo_test
