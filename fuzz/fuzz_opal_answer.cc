// Answers of a self-encrypting drive to a session start and to a method call.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "hw/sed/opal_data.h"

namespace {

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// A ComPacket around `payload`, its three length fields filled in.
std::string compacket(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(56 + payload.size(), 0);
  std::copy(payload.begin(), payload.end(), b.begin() + 56);
  put_be32(b, 16, uint32_t(b.size() - 20));
  put_be32(b, 20 + 16, uint32_t(b.size() - 44));
  put_be32(b, 44 + 8, uint32_t(payload.size()));
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  if (tarvo_fuzz::making_seeds()) {
    // SyncSession: call token, invoking UID, method UID, [host session 1, SP session 0x1001], end, status [0 0 0].
    const std::vector<uint8_t> sync = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03,
                                       0xF0, 0x01, 0x82, 0x10, 0x01, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    tarvo_fuzz::write_seed("sync-session.bin", compacket(sync));
    // A method answer: results [ [ name 3 = 0x01 ] ], end of data, status [0 0 0].
    const std::vector<uint8_t> method = {0xF0, 0xF0, 0xF2, 0x03, 0x01, 0xF3, 0xF1, 0xF1,
                                         0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    tarvo_fuzz::write_seed("method.bin", compacket(method));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  COpalSessionResp session(data, size);
  std::string error;
  (void)session.SpSessionId(1, &error);
  (void)session.status();
  COpalMethodResp method(data, size);
  (void)method.status();
  (void)method.results().Size();
  return 0;
}
