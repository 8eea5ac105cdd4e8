#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/entry.h"

namespace {
// Standard output goes into the stdout log before anything else runs.
const bool kRedirected = (redirect_stdout_to_log(), true);
constexpr int kMallocArenas = 4;
}  // namespace

int main(int argc, char** argv) {
  (void)kRedirected;
  // The C library gives each thread that allocates under contention an arena of its own (up to
  // eight per core) and keeps what is freed there: every load of many clients left the service
  // holding more. A few arenas serve the gRPC threads as well; MALLOC_ARENA_MAX still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, kMallocArenas);
  std::vector<std::string> args(argv + 1, argv + argc);
  return server_main(args);
}
