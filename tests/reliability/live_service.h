#pragma once

// Helpers shared by the programs that drive the real service from outside (the concurrency soak,
// the crash rounds, bench/mgmt): a network namespace of its own, a machine with many NVMe
// controllers, the model as the service reports it, and the configuration file and drive copies
// as they lie on disk, read with the store's and the restore's own readers. The product root and
// the service process are the end-to-end harness's.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/metadata_header.h"

namespace live {

namespace fs = std::filesystem;
using e2e::ProductRoot;
using e2e::Service;
using Clock = std::chrono::steady_clock;

// How long a start may take to become ready: drives are set up in parallel, but a loaded machine
// with many of them takes a while.
inline constexpr std::chrono::seconds kStartLimit{180};

// A network namespace of its own with only the loopback up, so that the service listens on
// 127.0.0.1:50056 without meeting anything else there. Needs root (or `unshare -rn` around the
// program) and the `ip` tool.
inline bool enter_own_network() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up >/dev/null 2>&1") == 0;
}

// The default machine grown to `controllers` NVMe controllers.
inline sim::Json world_with(std::size_t controllers) {
  sim::Json w = sim::default_world();
  while (w["nvme_controllers"].size() < controllers) sim::add_nvme_controller(w, {});
  return w;
}

inline std::vector<std::string> controller_nqns(const sim::Json& world) {
  std::vector<std::string> out;
  for (const auto& c : world["nvme_controllers"]) out.push_back(c["subnqn"].get<std::string>());
  return out;
}

// The start of the reliability programs: a network namespace of their own, the product installed
// into `root`, and `controllers` NVMe controllers written to its machine. 0 when done, or the
// program's exit status with the reason on stderr after `tool`: 77 without a namespace (skipped),
// 1 when the install step failed.
inline int prepare_machine(const char* tool, std::size_t controllers, std::optional<ProductRoot>& root,
                           sim::Json& world) {
  if (!enter_own_network()) {
    std::fprintf(stderr, "%s: no network namespace of its own (needs root or `unshare -rn`): skipped\n", tool);
    return 77;
  }
  root.emplace();
  if (!root->installed()) {
    std::fprintf(stderr, "%s: the install step failed\n", tool);
    return 1;
  }
  world = world_with(controllers);
  root->write_world(world);
  return 0;
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A client of the service on a connection of its own: its own subchannel, so that the reconnect
// back-off of a connection to a killed service does not carry over to the next one, and short
// back-offs, so that a service that has just started listening is reached at once.
inline std::unique_ptr<tvapi::TarvoAPIPublic::Stub> stub() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 250);
  return tvapi::TarvoAPIPublic::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:50056", grpc::InsecureChannelCredentials(), args));
}

// What list calls report.
struct Model {
  tvapi::PhysicalDriveListReply pds;
  tvapi::DriveGroupListReply dgs;
  tvapi::VirtualDriveListReply vds;
};

inline std::optional<Model> fetch_model(tvapi::TarvoAPIPublic::Stub& stub, std::string* error = nullptr) {
  Model m;
  tvapi::PhysicalDriveListRequest pq;
  pq.set_all(true);
  tvapi::DriveGroupListRequest gq;
  gq.set_all(true);
  tvapi::VirtualDriveListRequest vq;
  vq.set_all(true);
  grpc::Status s = stub.PhysicalDriveList(e2e::context(std::chrono::seconds(30)).get(), pq, &m.pds);
  if (s.ok()) s = stub.DriveGroupList(e2e::context(std::chrono::seconds(30)).get(), gq, &m.dgs);
  if (s.ok()) s = stub.VirtualDriveList(e2e::context(std::chrono::seconds(30)).get(), vq, &m.vds);
  if (!s.ok()) {
    if (error) *error = "list call answered " + std::to_string(s.error_code()) + " " + s.error_message();
    return std::nullopt;
  }
  return m;
}

inline fs::path config_path(const ProductRoot& root) { return root.product() / "conf" / "tarvo.conf"; }

// The configuration file parsed; empty when it is missing or does not parse.
inline std::optional<tvapi::TarvoConfig> read_config(const ProductRoot& root, std::string* bytes = nullptr) {
  const fs::path path = config_path(root);
  if (!fs::exists(path)) return std::nullopt;
  const std::string content = ProductRoot::read(path);
  tvapi::TarvoConfig conf;
  if (!conf.ParseFromString(content)) return std::nullopt;
  if (bytes) *bytes = content;
  return conf;
}

// One configured drive's copy, read where the restore looks for it on the drive's media file.
struct DriveCopy {
  int32_t pd_id = -1;
  std::string guid;
  bool found = false;  // the drive's controller and media file are in the world
  tvshared::MetadataCopyStatus status = tvshared::MetadataCopyStatus::read_failed;
  std::string config;  // the copy's bytes when whole
  uint64_t epoch = 0;  // the copy's epoch when whole and parsed
};

inline DriveCopy read_drive_copy(const ProductRoot& root, const sim::Json& world, int32_t pd_id,
                                 const std::string& guid) {
  DriveCopy out;
  out.pd_id = pd_id;
  out.guid = guid;
  for (const auto& c : world["nvme_controllers"]) {
    if (c.value("subnqn", std::string()) != guid || c["namespaces"].empty()) continue;
    const auto& ns = c["namespaces"][0];
    const auto offset = tvshared::restore_area_offset(ns.value("size_bytes", uint64_t{0}));
    const fs::path media = root.sim_dir() / "media" / ns.value("media", std::string());
    const int fd = ::open(media.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !offset) {
      if (fd >= 0) ::close(fd);
      return out;
    }
    out.found = true;
    tvshared::MetadataReader read = [fd](uint64_t off, void* buf, std::size_t len) -> int {
      std::memset(buf, 0, len);
      return ::pread(fd, buf, len, static_cast<off_t>(off)) < 0 ? -5 : 0;
    };
    tvshared::MetadataCopy copy;
    out.status = tvshared::read_metadata_copy(read, *offset, &copy);
    ::close(fd);
    if (out.status == tvshared::MetadataCopyStatus::ok) {
      out.config = copy.config;
      tvapi::TarvoConfig c2;
      if (c2.ParseFromString(copy.config)) out.epoch = c2.config_epoch();
    }
    return out;
  }
  return out;
}

// The copies of every drive the configuration names.
inline std::vector<DriveCopy> read_drive_copies(const ProductRoot& root, const sim::Json& world,
                                                const tvapi::TarvoConfig& conf) {
  std::vector<DriveCopy> out;
  for (const auto& [id, pd] : conf.pd_map_v3()) out.push_back(read_drive_copy(root, world, id, pd.guid()));
  return out;
}

// A copy refused by its own checks (torn or never written), as opposed to a read failure or a
// copy too large for its region.
inline bool refused_by_checksums(tvshared::MetadataCopyStatus s) {
  return s == tvshared::MetadataCopyStatus::bad_magic || s == tvshared::MetadataCopyStatus::bad_header_crc ||
         s == tvshared::MetadataCopyStatus::bad_config_crc;
}

// The last `lines` lines of the service log that say more than an I/O control's result.
inline std::string log_tail(const ProductRoot& root, std::size_t lines = 60) {
  std::vector<std::string> kept;
  std::istringstream in(root.log());
  for (std::string line; std::getline(in, line);)
    if (line.find("DeviceIoControl() err=0") == std::string::npos) kept.push_back(line);
  std::string out;
  for (std::size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) out += kept[i] + "\n";
  return out;
}

}  // namespace live
