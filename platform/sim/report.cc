/*
 * Prints an exception's message to standard error, keeping the last one under a lock to suppress
 * immediate repeats.
 */
#include "sim/report.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace sim {

void report_sim_error(const std::exception& e) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard g(mu);
  if (last == e.what()) return;
  last = e.what();
  std::fprintf(stderr, "%s\n", e.what());
}

}  // namespace sim
