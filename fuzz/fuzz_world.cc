// The simulated machine's world file.
#include "fuzz_common.h"
#include "sim/world.h"
#include "sim/world_edit.h"

// Parses arbitrary bytes as a world file and dumps what is accepted. A WorldError is a normal
// rejection; other exceptions escape and end the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::write_seed("default.json", sim::default_world().dump(2));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    sim::Json world = sim::parse_world(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    (void)world.dump();
  } catch (const sim::WorldError&) {
  }
  return 0;
}
