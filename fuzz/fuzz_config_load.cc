// The configuration file: parsed, checked and upgraded by the store's load.
#include <google/protobuf/stubs/logging.h>

#include "fuzz_common.h"
#include "store/config_store.h"
#include "tarvoapi_private.pb.h"

// libFuzzer calls this once before the first input. Protobuf's log handler is replaced with an
// empty one because malformed input would otherwise print parse errors.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  if (tarvo_fuzz::making_seeds()) {
    const auto path = (tarvo_fuzz::scratch_dir() / "seed.bin").string();
    // A file left here would be loaded instead of taking the first-start path.
    std::filesystem::remove(path);
    auto store = TarvoConfig::load(path);  // a first start writes the first configuration
    if (store) {
      tarvo_fuzz::write_seed("first.bin", tarvo_fuzz::read_all(path));
      const bool added = store->add_pd("{seed-guid-0}", tvapi::PhysicalDriveType(1), 0, -1, 0, 0, 0) >= 0 &&
                         store->add_pd("{seed-guid-1}", tvapi::PhysicalDriveType(1), 0, -1, 0, 0, 0) >= 0;
      if (added && store->save() == 0) tarvo_fuzz::write_seed("two-drives.bin", tarvo_fuzz::read_all(path));
      // Serialized directly instead of through save(), so the seed carries version 1 exactly as
      // set here.
      store->mutable_message().set_config_ver(1);
      std::string old;
      if (store->message().SerializeToString(&old)) tarvo_fuzz::write_seed("old-layout.bin", old);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input overwrites the same scratch file.
  const std::string path = tarvo_fuzz::write_scratch("tarvo.conf", data, size);
  auto store = TarvoConfig::load(path);
  // A refused input gives no store; otherwise computing the size walks the loaded message's
  // fields.
  if (store) (void)store->message().ByteSizeLong();
  return 0;
}
