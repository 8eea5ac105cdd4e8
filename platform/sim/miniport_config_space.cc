// PCI configuration spaces as the miniport reads and writes them, and the journal of writes.

#include "sim/miniport_impl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace sim {

using namespace miniport_detail;

PciConfigSpaceSim* Miniport::Impl::config_locked(std::uint64_t location, const std::shared_ptr<const Json>& world) {
  if (pci_world != world) {
    pci_functions = miniport_pci_functions(*world);
    pci_world = world;
    pci_checked.clear();
  }
  auto f = pci_functions.find(location);
  if (f == pci_functions.end()) {
    config.erase(location);
    return nullptr;
  }
  auto it = config.find(location);
  // A space already compared with this world is answered as it stands.
  if (it != config.end() && pci_checked.count(location) != 0) return &it->second;
  PciConfigSpaceSim fresh = build_pci_config(f->second);
  if (it == config.end() || it->second.signature != fresh.signature) {
    it = config.insert_or_assign(location, std::move(fresh)).first;
  }
  pci_checked.insert(location);
  return &it->second;
}

namespace {

// Every configuration-space write also goes to "<world dir>/pci_config.log", one JSON line each,
// so that what the slots' registers were asked is visible outside the process (as the BMC's
// ipmi.log is). Past 1 MiB the file becomes pci_config.log.1 (replacing an older one).
void journal_pci_write(const std::filesystem::path& world_dir, const PciConfigWrite& rec) {
  constexpr off_t kJournalLimit = 1 << 20;
  const auto path = world_dir / "pci_config.log";
  char bdf[32];
  std::snprintf(bdf, sizeof bdf, "%04x:%02x:%02x.%x", unsigned(rec.location >> 24), unsigned(rec.location >> 16) & 0xFF,
                unsigned(rec.location >> 8) & 0xFF, unsigned(rec.location) & 0xFF);
  const std::string text = Json{{"bdf", bdf},          {"offset", rec.offset}, {"width", rec.width},
                                {"value", rec.value},  {"before", rec.before}, {"after", rec.after}}
                               .dump() +
                           "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= kJournalLimit) {
    std::error_code ec;
    std::filesystem::rename(path, path.string() + ".1", ec);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
  }
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

IoResult Miniport::Impl::pci_config(bool write, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() != sizeof(mp::PciConfig)) return IoResult::failure(plat::kErrorInvalidParameter);
  if (!write && out.size() < 4) return IoResult::failure(plat::kErrorInsufficientBuffer);
  const mp::PciConfig r = load<mp::PciConfig>(in);
  const std::uint64_t w = r.width;
  if ((w != 1 && w != 2 && w != 4) || r.offset > 4096 - w || r.offset % w != 0 ||
      (r.location >> 41) != 0) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  const std::uint32_t mask = w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1;
  if (write ? (r.value & ~mask) != 0 : r.value != 0) return IoResult::failure(plat::kErrorInvalidParameter);

  const auto world_ptr = machine.world().snapshot();
  std::lock_guard g(mu);
  PciConfigSpaceSim* s = config_locked(r.location, world_ptr);
  auto current = [&] {
    std::uint32_t v = mask;
    if (s && !s->all_ones) {
      v = 0;
      for (std::uint32_t k = 0; k < w; ++k) v |= std::uint32_t(s->bytes[r.offset + k]) << (8 * k);
    }
    return v;
  };
  if (write) {
    PciConfigWrite rec{r.location, r.offset, static_cast<std::uint32_t>(w), r.value, current(), 0};
    // Writes to a function that is not there, or to read-only bits, go nowhere (as on the bus).
    if (s && !s->all_ones) {
      for (std::uint32_t k = 0; k < w; ++k) {
        const std::uint8_t v = static_cast<std::uint8_t>(r.value >> (8 * k));
        std::uint8_t& b = s->bytes[r.offset + k];
        const std::uint8_t m = s->writable[r.offset + k];
        b = static_cast<std::uint8_t>((b & ~m) | (v & m));
      }
    }
    rec.after = current();
    config_writes.push_back(rec);
    while (config_writes.size() > kEnvelopeLogLimit) config_writes.pop_front();
    journal_pci_write(machine.world().dir(), rec);
    return IoResult::success();
  }
  store(out, current());
  return IoResult::success(4);
}

}  // namespace sim
