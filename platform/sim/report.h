#pragma once

#include <exception>

namespace sim {
// Tells on standard error that the simulated machine could not answer (a broken world.json, for
// example); the same message twice in a row is told once. The call then fails with a Windows error.
void report_sim_error(const std::exception& e);
}  // namespace sim
