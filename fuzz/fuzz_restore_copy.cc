// The client's restore reader: one disk's metadata area as `restore config` reads it (header,
// checks, the copy and its decoding) and the candidate line it shows for a copy it found.
//
// Input: a flags byte (bit 0: the disk's CRCs are put right first, so that the bytes behind them
// are reached), the local zone's offset in quarter hours (signed byte), then the disk's bytes
// from the area's start. Reads past the input end as a disk's read past its end does.
#include <cstring>
#include <fstream>
#include <iostream>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_common.h"
#include "internal/subcmd/restore/copy_reader.h"
#include "plat/errors.h"
#include "plat/platform.h"
#include "sim/clock.h"
#include "sim/machine.h"
#include "tvshared/metadata_header.h"

namespace {

std::shared_ptr<sim::VirtualClock> g_clock;
std::shared_ptr<sim::Machine> g_machine;

// Header CRC and copy CRC made to match the bytes, as a disk written by the service has them.
void put_crcs_right(std::string& disk) {
  if (disk.size() < tvshared::kMetadataHeaderSize) return;
  tvshared::MetadataHeader h = tvshared::metadata_header_from_bytes(disk.data());
  const uint64_t have = disk.size() - tvshared::kMetadataHeaderSize;
  const uint64_t n = std::min<uint64_t>(h.config_size, have);
  h.config_crc = tvshared::metadata_crc32(disk.data() + tvshared::kMetadataHeaderSize, n);
  h.header_crc = tvshared::metadata_header_crc(h);
  std::memcpy(disk.data(), &h, sizeof h);
}

void write_seeds() {
  tvapi::TarvoConfig config;
  config.set_config_epoch(7);
  config.set_uuid_low(0x0807060504030201ull);
  config.set_uuid_high(0x100f0e0d0c0b0a09ull);
  for (int i = 0; i < 2; ++i) {
    auto& pd = (*config.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_dg_id(-1);
    pd.set_guid("nqn.2023-06.io.simdisk:nvme:SIM" + std::to_string(i));
  }
  const std::string bytes = config.SerializeAsString();
  const tvshared::MetadataHeader h =
      tvshared::make_metadata_header(1700000000, config.uuid_low(), config.uuid_high(), bytes);
  std::string disk(reinterpret_cast<const char*>(&h), sizeof h);
  disk += bytes;
  disk.append(4096 - bytes.size() % 4096, '\xff');
  tarvo_fuzz::write_seed("copy.bin", std::string("\x00\x20", 2) + disk);         // UTC+8
  tarvo_fuzz::write_seed("copy-fixed-crc.bin", std::string("\x01\xEC", 2) + disk);  // UTC-5
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  // A machine without drives: the reader only needs its clock and zone.
  const auto dir = tarvo_fuzz::scratch_dir() / "machine";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "world.json") << R"({"schema": 1, "nvme_controllers": [], "disks": [],
    "miniport": {"present": false}})";
  g_clock = std::make_shared<sim::VirtualClock>();
  g_machine = sim::Machine::open(dir, sim::MachineOptions{g_clock});
  plat::set_platform(g_machine->platform());
  if (tarvo_fuzz::making_seeds()) write_seeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool fix_crcs = data[0] & 1;
  const int32_t offset = static_cast<int8_t>(data[1]) * 900;
  g_clock->set_zone({offset, offset, false, offset == 0 ? "UTC" : "LZ"});
  std::string disk(reinterpret_cast<const char*>(data + 2), size - 2);
  if (fix_crcs) put_crcs_right(disk);

  size_t at = 0;
  const restore::ReadExactly read = [&](std::string& buffer) -> plat::WinError {
    if (buffer.size() > disk.size() - at) return plat::kErrorHandleEof;
    std::memcpy(buffer.data(), disk.data() + at, buffer.size());
    at += buffer.size();
    return 0;
  };
  std::cerr.setstate(std::ios::failbit);  // the skip reasons
  auto copy = restore::read_config_copy("\\\\.\\PhysicalDrive1", read);
  std::cerr.clear();
  if (copy) {
    if (copy->Uuid.size() != 36) __builtin_trap();
    (void)restore::candidate_line(0, *copy);
    std::string again;
    (void)copy->Config.SerializeToString(&again);
  }
  return 0;
}
