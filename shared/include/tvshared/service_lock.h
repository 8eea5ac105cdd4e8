#pragma once

// The lock by which a running service is known on this machine, whatever port it serves: every
// tarvo_server process holds its standard-output log ("<product>/logs/tarvo_server.stdout.log")
// under an exclusive flock from its first moment to its exit. The client's restore, which must not
// move drives under a running service, asks for the lock too.

#include <string>

namespace tvshared {

// Takes the lock on the open log for the running process: false when another process holds it.
bool take_service_lock(int fd);

// True when a running process holds the lock of the log at `path`. A missing or unreadable log
// is no running service (every service process creates the log before anything else).
bool service_lock_held(const std::string& path);

}  // namespace tvshared
