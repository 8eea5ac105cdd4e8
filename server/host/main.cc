#include <string>
#include <vector>

#include "host/entry.h"

namespace {
// Standard output goes into the stdout log before anything else runs.
const bool kRedirected = (redirect_stdout_to_log(), true);
}  // namespace

int main(int argc, char** argv) {
  (void)kRedirected;
  std::vector<std::string> args(argv + 1, argv + argc);
  return server_main(args);
}
