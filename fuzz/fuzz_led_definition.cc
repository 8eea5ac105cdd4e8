// LED definition files (YAML) as read at start.
#include "fuzz_common.h"
#include "hw/led/led_config.h"
#include "tarvoapi_public.pb.h"

// Saves each input to a scratch file, since the reader takes a path, then reads it twice into
// separate messages, once per value of the flag.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tarvo_fuzz::write_scratch("led.yaml", data, size);
  tvapi::LedConfig conf;
  (void)read_led_definition(conf, path, true);
  tvapi::LedConfig product;
  (void)read_led_definition(product, path, false);
  return 0;
}
