// The metadata header and configuration copy as read back from a drive.
#include <cstring>

#include "fuzz_common.h"
#include "tvshared/metadata_header.h"

// Serves the input as a small in-memory device to the metadata copy reader, then decodes the same
// leading bytes directly as a header. Rejected copies are fine; a copy reported ok must agree with
// its own header.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (tarvo_fuzz::making_seeds()) {
    const std::string config = "seed configuration bytes";
    tvshared::MetadataHeader header = tvshared::make_metadata_header(1700000000, 0x1122334455667788ull,
                                                                     0x99aabbccddeeff00ull, config);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    std::string block(4096, '\0');
    std::memcpy(block.data(), config.data(), config.size());
    tarvo_fuzz::write_seed("copy.bin", bytes + block);
    // Without the block, the configuration bytes are read from the zeros that follow the input.
    tarvo_fuzz::write_seed("header-only.bin", bytes);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The device is the input followed by zeros; reads past a small device fail as a drive's would.
  const uint64_t device_size = size + (1u << 20);
  tvshared::MetadataReader read = [&](uint64_t offset, void* buffer, std::size_t length) -> int {
    // Testing the offset first keeps the subtraction from wrapping: with 100 input bytes the
    // device ends at 1048676, so 10 bytes at 1048670 fail.
    if (offset > device_size || length > device_size - offset) return -5;
    std::memset(buffer, 0, length);
    // Bytes past the input stay zero from the memset.
    if (offset < size) std::memcpy(buffer, data + offset, std::min<uint64_t>(length, size - offset));
    return 0;
  };
  tvshared::MetadataCopy copy;
  const auto status = tvshared::read_metadata_copy(read, 0, &copy);
  if (status == tvshared::MetadataCopyStatus::ok && copy.config.size() != copy.header.config_size) __builtin_trap();
  (void)tvshared::metadata_copy_status_text(status);
  if (size >= tvshared::kMetadataHeaderSize) {
    // Zero padding gives the header decoder a full 4096 bytes even for shorter inputs.
    std::string rec(4096, '\0');
    std::memcpy(rec.data(), data, std::min<size_t>(size, rec.size()));
    auto header = tvshared::metadata_header_from_bytes(rec.data());
    (void)tvshared::metadata_header_crc_ok(header);
    (void)tvshared::uuid_words_text(header.uuid_low, header.uuid_high);
  }
  return 0;
}
