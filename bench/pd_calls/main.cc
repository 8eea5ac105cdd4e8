// Physical-drive call benchmark on a simulated machine with 32 NVMe controllers (real clock):
//   1. one PhysicalDriveCreate call naming all 32 controllers;
//   2. one configuration save with the 32 drives taking their copies, beside its floor doing the
//      save's work: the configuration file written, synced, renamed over and its folder synced,
//      then the same header and copy bytes written unsynced into the same media files at the
//      same offsets in the save's two waves (every other drive, one thread each, header then copy).
// Usage: bench_pd_calls [folder]  (default: a new folder under the current one). Prints figures
// only; nothing is asserted.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "common/logger.h"
#include "common/startup.h"
#include "core/service.h"
#include "host/rpc_forward.h"
#include "hw/driver/tarvo_handle.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/cc_manager.h"
#include "sim/machine.h"
#include "sim/world_edit.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/resource_notifier.h"
#include "tarvoapi_private.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDrives = 32;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool write_at(const std::string& path, const void* data, size_t length, off_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, data, length, offset) == static_cast<ssize_t>(length);
  ::close(fd);
  return ok;
}

// The configuration file as the save writes it: a new file written and synced, renamed over the
// old one, and the folder synced.
bool write_file_atomically(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  const int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return false;
  ok = ::fsync(dir) == 0 && ok;
  ::close(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::current_path() / ("bench-pd-calls-" + std::to_string(::getpid()));
  fs::create_directories(root / "world");
  fs::create_directories(root / "pf" / "Corvalspire" / "conf");
  fs::create_directories(root / "pf" / "Corvalspire" / "logs");
  ::setenv("TARVO_PROGRAM_FILES", (root / "pf").c_str(), 1);
  spdlog::drop_all();
  set_service_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  int rc = 0;
  {
    sim::ScopedMachine machine(root / "world");
    machine->world().update([](sim::Json& w) {
      const size_t have = w["nvme_controllers"].size();
      for (size_t i = have; i < size_t(kDrives); ++i) sim::add_nvme_controller(w, {});
      return true;
    });

    fill_nvme_qp_table_ones();
    auto handle = open_tarvo_handle();
    auto config = TarvoConfig::instance();
    auto notifier = ResourceUpdateNotifier::instance();
    if (!handle || !config || !notifier) {
      std::fprintf(stderr, "the simulated machine did not come up\n");
      return 1;
    }
    auto service = std::make_shared<TarvoService>(handle, config, notifier, TarvoEventDB::instance(),
                                                  CCManager::instance(), 16);
    if (service->init() != 0) {
      std::fprintf(stderr, "start-up failed\n");
      return 1;
    }

    // 1. Creating 32 drives in one call.
    tvapi::PhysicalDriveCreateRequest req;
    std::vector<std::string> media;
    {
      auto world = machine->world().snapshot();
      for (const auto& c : (*world)["nvme_controllers"]) {
        if (req.nvme_devs_size() == kDrives) break;
        req.add_nvme_devs(c["subnqn"].get<std::string>());
        media.push_back(machine->world().media_path(c["namespaces"][0]["media"].get<std::string>()).string());
      }
    }
    tvapi::PhysicalDriveCreateReply reply;
    auto t0 = Clock::now();
    (void)rpc_forward::guarded(*service, rpc_forward::Policy::gated,
                               [&] { return service->PhysicalDriveCreate(nullptr, req, &reply); });
    const double create_ms = ms_since(t0);
    int created = 0;
    for (const auto& r : reply.pds()) created += r.code() == 0;
    std::printf("create %d drives in one call: %.1f ms (%d created)\n", kDrives, create_ms, created);

    // 2. One save with 32 member copies, and its floor.
    double save_ms = 0;
    std::string bytes;
    std::vector<std::pair<std::string, uint64_t>> targets;  // media file, area offset
    {
      std::lock_guard l(service->service_lock());
      t0 = Clock::now();
      if (config->save(&service->pd_map()) != 0) std::fprintf(stderr, "save failed\n");
      save_ms = ms_since(t0);
      config->message().SerializeToString(&bytes);
      size_t i = 0;
      for (const auto& [guid, pd] : service->pd_map()) {
        (void)guid;
        if (i < media.size()) targets.emplace_back(media[i++], pd->data_sectors() * 512);
      }
    }
    std::vector<char> header(4096, 0x5a);
    const std::string conf_path = config->path() + ".floor";
    t0 = Clock::now();
    bool ok = write_file_atomically(conf_path, bytes);
    {
      // The save's two waves: every other drive, header then copy each, unsynced like the
      // driver's internal writes; the second wave begins when the first has ended.
      std::vector<int> results(targets.size(), 1);
      for (size_t first = 0; first < 2; ++first) {
        std::vector<std::thread> wave;
        for (size_t k = first; k < targets.size(); k += 2) {
          wave.emplace_back([&, k] {
            const auto& [path, at] = targets[k];
            results[k] = write_at(path, header.data(), header.size(), static_cast<off_t>(at)) &&
                         write_at(path, bytes.data(), bytes.size(), static_cast<off_t>(at + 4096));
          });
        }
        for (auto& t : wave) t.join();
      }
      for (int r : results) ok = ok && r;
    }
    const double floor_ms = ms_since(t0);
    std::printf("save with %zu member copies: %.1f ms; floor (the file written, synced and renamed, then the same two "
                "waves of header and copy per drive): %.1f ms%s; ratio %.2f\n",
                targets.size(), save_ms, floor_ms, ok ? "" : " (some writes failed)",
                floor_ms > 0 ? save_ms / floor_ms : 0.0);
    std::printf("configuration: %zu bytes\n", bytes.size());
    fs::remove(conf_path);

    // The figures are printed; how the stop went changes none of them.
    (void)service->shutdown();
    (void)service->stop_threads_forced();
    service.reset();
    shutdown_cleaner().run_all();
  }
  if (argc <= 1) fs::remove_all(root);
  return rc;
}
