#include "sim/world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "sim/world_edit.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// flock on the world's lock file, held for the life of the object. Each holder opens its own
// descriptor, so threads of one process exclude each other as processes do.
class FileLock {
 public:
  FileLock(const fs::path& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw WorldError("sim: cannot open lock file " + path.string() + ": " + errno_text(errno));
    int rc;
    do {
      rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd_);
      throw WorldError("sim: cannot lock " + path.string() + ": " + errno_text(err));
    }
  }
  ~FileLock() { ::close(fd_); }  // closing the descriptor releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Calls fn(name, size) for every object of the world that declares a media file.
template <class Fn>
void for_each_media(const Json& j, Fn&& fn) {
  if (j.is_object()) {
    auto m = j.find("media");
    auto s = j.find("size_bytes");
    // A size set in code may be a signed number; one read from the file is unsigned.
    const bool sized = s != j.end() && (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0));
    if (m != j.end() && m->is_string() && sized) fn(m->get<std::string>(), s->get<std::uint64_t>());
    for (const auto& [k, v] : j.items()) {
      if (v.is_structured()) for_each_media(v, fn);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) for_each_media(v, fn);
  }
}

// Makes `j` what parsing its text gives: whole numbers of zero and above are read back unsigned,
// numbers that cannot be written (not finite) as null.
void as_read_back(Json& j) {
  if (j.is_structured()) {
    for (auto& v : j) as_read_back(v);
  } else if (j.is_number_integer() && !j.is_number_unsigned()) {
    if (const auto n = j.get<std::int64_t>(); n >= 0) j = static_cast<std::uint64_t>(n);
  } else if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    j = nullptr;
  }
}

// The world pinned on this thread, and the store it belongs to.
struct PinnedWorld {
  const WorldStore* store = nullptr;
  std::shared_ptr<const Json> world;
};
thread_local PinnedWorld pinned;

// What tells one world file from another: a change renames a new file into place.
FileKey file_key(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000ull + st.st_ctim.tv_nsec};
}

void fail(const std::string& source, const std::string& what) {
  throw WorldError("sim: world file " + source + ": " + what);
}

void check_array_of_objects(const Json& world, const char* key, const std::string& source) {
  auto it = world.find(key);
  if (it == world.end()) return;
  if (!it->is_array()) fail(source, std::string("\"") + key + "\" must be an array");
  for (const auto& e : *it) {
    if (!e.is_object()) fail(source, std::string("every entry of \"") + key + "\" must be an object");
  }
}

}  // namespace

fs::path default_world_dir() {
  if (const char* d = std::getenv("TARVO_SIM_DIR"); d && *d) return fs::path(d);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "tarvo-sim";
}

namespace {
void validate_world_parts(const Json& world, const std::string& source);
}  // namespace

namespace {

constexpr int kMaxWorldDepth = 64;

// The nesting depth of a document, counted without recursion (a hostile file may nest deeply).
int depth_of(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (d > kMaxWorldDepth) return d;
    if (j->is_structured()) {
      for (const auto& v : *j) {
        if (v.is_structured()) todo.emplace_back(&v, d + 1);
      }
    }
  }
  return deepest;
}

enum class FieldType { text, whole, flag };

// The types of the fields the machine reads from its devices.
struct FieldRule {
  const char* key;
  FieldType type;
};
constexpr FieldRule kDeviceFields[] = {
    {"model", FieldType::text},        {"serial", FieldType::text},     {"firmware", FieldType::text},
    {"subnqn", FieldType::text},       {"driver", FieldType::text},     {"media", FieldType::text},
    {"vendor", FieldType::text},       {"product", FieldType::text},    {"nguid", FieldType::text},
    {"eui64", FieldType::text},        {"wwid", FieldType::text},       {"bus", FieldType::text},
    {"size_bytes", FieldType::whole},  {"lba_size", FieldType::whole},  {"nsid", FieldType::whole},
    {"disk_number", FieldType::whole}, {"numa_node", FieldType::whole}, {"vendor_id", FieldType::whole},
    {"device_id", FieldType::whole},   {"offset", FieldType::whole},    {"length", FieldType::whole},
    {"failed", FieldType::flag},       {"system", FieldType::flag},     {"not_ready", FieldType::flag},
};

void check_fields(const Json& obj, const std::string& where, const std::string& source) {
  if (!obj.is_object()) return;
  for (const auto& rule : kDeviceFields) {
    auto it = obj.find(rule.key);
    if (it == obj.end() || it->is_null()) continue;
    const bool ok = rule.type == FieldType::text    ? it->is_string()
                    : rule.type == FieldType::whole ? (it->is_number_unsigned() || it->is_number_integer())
                                                    : it->is_boolean();
    if (!ok) {
      fail(source, where + ": \"" + rule.key + "\" must be " +
                       (rule.type == FieldType::text ? "a text" : rule.type == FieldType::whole ? "a whole number" : "true or false"));
    }
  }
}

// Every device entry and what it holds (namespaces, extents, ...) down to two levels.
void check_device_fields(const Json& world, const std::string& source) {
  for (const char* list : {"nvme_controllers", "disks", "volumes", "gpus"}) {
    auto it = world.find(list);
    if (it == world.end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      const std::string where = std::string("an entry of \"") + list + "\"";
      check_fields(e, where, source);
      if (!e.is_object()) continue;
      for (const auto& [k, v] : e.items()) {
        if (!v.is_array()) continue;
        for (const auto& sub : v) check_fields(sub, where + " (\"" + k + "\")", source);
      }
    }
  }
}

}  // namespace

void validate_world(const Json& world, const std::string& source) {
  if (!world.is_object()) fail(source, "the document must be a JSON object");
  if (depth_of(world) > kMaxWorldDepth) fail(source, "nested deeper than " + std::to_string(kMaxWorldDepth) + " levels");
  try {
    check_device_fields(world, source);
    validate_world_parts(world, source);
  } catch (const Json::exception& e) {
    fail(source, std::string("a field has the wrong type: ") + e.what());
  }
}

namespace {
void validate_world_parts(const Json& world, const std::string& source) {
  auto schema = world.find("schema");
  if (schema == world.end() || !schema->is_number_integer()) fail(source, "\"schema\" (a number) is missing");
  if (schema->get<std::int64_t>() != kWorldSchema) {
    fail(source, "schema " + std::to_string(schema->get<std::int64_t>()) + " is not supported (expected " +
                     std::to_string(kWorldSchema) + ")");
  }
  if (auto rev = world.find("revision"); rev != world.end() && (!rev->is_number_integer() || rev->get<std::int64_t>() < 0)) {
    fail(source, "\"revision\" must be a number of changes (0 or more)");
  }
  for (const char* key : {"nvme_controllers", "disks", "volumes", "gpus", "faults"}) check_array_of_objects(world, key, source);
  for (const char* key : {"registry", "wmi", "cpu", "machine", "miniport", "drivers", "process"}) {
    auto it = world.find(key);
    if (it != world.end() && !it->is_object()) fail(source, std::string("\"") + key + "\" must be an object");
  }
  if (auto it = world.find("nvme_controllers"); it != world.end()) {
    std::set<std::int64_t> ids;
    for (const auto& c : *it) {
      auto id = c.find("id");
      if (id == c.end() || !id->is_number_integer()) fail(source, "an NVMe controller has no numeric \"id\"");
      if (!ids.insert(id->get<std::int64_t>()).second) fail(source, "NVMe controller id " + std::to_string(id->get<std::int64_t>()) + " appears twice");
      const std::string driver = c.value("driver", std::string(kDriverStornvme));
      if (driver != kDriverStornvme && driver != kDriverTarvo) {
        fail(source, "NVMe controller " + std::to_string(id->get<std::int64_t>()) + ": driver must be \"stornvme\" or \"tarvo\"");
      }
      if (auto ns = c.find("namespaces"); ns != c.end() && !ns->is_array()) fail(source, "\"namespaces\" must be an array");
    }
  }
  for_each_media(world, [&](const std::string& name, std::uint64_t) {
    if (!is_plain_name(name)) fail(source, "media name \"" + name + "\" must be a plain file name");
  });
}

}  // namespace

Json parse_world(const std::string& text, const std::string& source) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      blank = false;
      break;
    }
  }
  if (blank) fail(source, "the file is empty");
  Json world;
  try {
    world = Json::parse(text);
  } catch (const Json::exception& e) {
    // Also numbers beyond what a double holds (1e400).
    fail(source, std::string("not valid JSON: ") + e.what());
  }
  validate_world(world, source);
  return world;
}

WorldStore::WorldStore(fs::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw WorldError("sim: cannot create world directory " + dir_.string() + ": " + ec.message());
  FileLock lock(dir_ / "world.lock", true);
  if (fs::exists(world_path(), ec)) {
    auto world = read_locked();
    ensure_all_media(*world);
    return;
  }
  // No world yet: only an empty directory gets the default machine.
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "world.lock") continue;
    if (name.rfind("world.json.tmp", 0) == 0) continue;  // left by an interrupted write
    if (name == "media" && entry.is_directory() && fs::is_empty(entry.path())) continue;
    throw WorldError("sim: world file " + world_path().string() + " is missing (the directory is not empty)");
  }
  if (ec) throw WorldError("sim: cannot read world directory " + dir_.string() + ": " + ec.message());
  Json world = default_world();
  ensure_all_media(world);
  write_locked(world);
}

std::shared_ptr<const Json> WorldStore::read_locked() const {
  const std::string source = world_path().string();
  const int fd = ::open(world_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) fail(source, "the file is missing");
    fail(source, "cannot read it: " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail(source, "cannot read it: " + errno_text(err));
  }
  const FileKey key = file_key(st);
  {
    std::lock_guard g(cache_mu_);
    if (cache_ && key == cache_key_) {
      ::close(fd);
      return cache_;
    }
  }
  std::lock_guard parsing(parse_mu_);
  {
    std::lock_guard g(cache_mu_);
    if (cache_ && key == cache_key_) {
      ::close(fd);
      return cache_;
    }
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail(source, "cannot read it: " + errno_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::shared_ptr<const Json> world;
  try {
    world = std::make_shared<const Json>(parse_world(text, source));
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::lock_guard g(cache_mu_);
  cache_ = world;
  cache_key_ = key;
  watch_locked(fd);
  return world;
}

void WorldStore::watch_locked(int fd) const {
  int old = -1;
  {
    // No reader is in the middle of an fstat of the old descriptor once this is held.
    std::unique_lock g(watch_mu_);
    old = watch_fd_;
    watch_fd_ = fd;
  }
  if (old >= 0) ::close(old);
}

WorldStore::~WorldStore() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

void WorldStore::write_locked(const Json& world) const {
  // Writers hold the exclusive lock, so a temporary file found now was left by one that died
  // (tarvo-sim killed mid-change): it goes.
  {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (e.path().filename().string().rfind("world.json.tmp", 0) == 0) {
        std::error_code rm;
        fs::remove(e.path(), rm);
      }
    }
  }
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = dir_ / ("world.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
  const std::string text = world.dump(2) + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw WorldError("sim: cannot write world file " + tmp.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw WorldError("sim: cannot write world file " + tmp.string() + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // No fsync: the machine's processes may be killed, the host does not lose power under them, and
  // a killed process leaves its completed writes in the page cache. A change of one controller's
  // driver waited for the host's disk each time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw WorldError("sim: cannot write world file " + tmp.string() + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), world_path().c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw WorldError("sim: cannot replace world file " + world_path().string() + ": " + errno_text(err));
  }
}

std::shared_ptr<const Json> WorldStore::write_and_keep_locked(Json world) const {
  write_locked(world);
  as_read_back(world);
  auto kept = std::make_shared<const Json>(std::move(world));
  // Writers hold the exclusive lock, so the file is still the one just renamed into place; the
  // next reader takes the world from here instead of parsing what was written.
  const int fd = ::open(world_path_text_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) return kept;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return kept;
  }
  const FileKey key = file_key(st);
  std::lock_guard g(cache_mu_);
  cache_ = kept;
  cache_key_ = key;
  watch_locked(fd);
  return kept;
}

WorldStore::Pin::Pin(const WorldStore& store) {
  if (pinned.store) return;
  pinned.store = &store;
  pinned.world.reset();
  owner_ = true;
}

WorldStore::Pin::~Pin() {
  if (!owner_) return;
  pinned.store = nullptr;
  pinned.world.reset();
}

std::shared_ptr<const Json> WorldStore::snapshot() const {
  const bool pinned_here = pinned.store == this;
  if (pinned_here && pinned.world) return pinned.world;
  auto world = snapshot_of_file();
  if (pinned_here) pinned.world = world;
  return world;
}

std::shared_ptr<const Json> WorldStore::snapshot_of_file() const {
  // Without the lock when the file is the one already read: a change renames a new file into
  // place, so a file of the same identity holds the same world (answers come many times a second).
  // The file is looked at outside the cache's mutex: the drives' tasks read the world thousands
  // of times a call and would otherwise queue behind each other's stat.
  {
    struct stat st {};
    bool watched = false;
    {
      std::shared_lock g(watch_mu_);
      watched = watch_fd_ >= 0 && ::fstat(watch_fd_, &st) == 0 && st.st_nlink > 0;
    }
    if (watched) {
      const FileKey key = file_key(st);
      std::lock_guard g(cache_mu_);
      if (cache_ && key == cache_key_) return cache_;
    }
    if (::stat(world_path_text_.c_str(), &st) == 0) {
      const FileKey key = file_key(st);
      std::lock_guard g(cache_mu_);
      if (cache_ && key == cache_key_) return cache_;
    }
  }
  FileLock lock(dir_ / "world.lock", false);
  return read_locked();
}

bool WorldStore::update(const std::function<bool(Json& world)>& change) {
  Pending me;
  me.change = &change;
  std::unique_lock l(batch_mu_);
  waiting_.push_back(&me);
  // The first waiting thread writes what has gathered once no write is under way.
  batch_cv_.wait(l, [&] { return me.done || (!writing_ && waiting_.front() == &me); });
  if (!me.done) {
    std::vector<Pending*> batch;
    batch.swap(waiting_);
    writing_ = true;
    l.unlock();
    write_batch(batch);
    l.lock();
    writing_ = false;
    batch_cv_.notify_all();
  }
  l.unlock();
  // A change this thread makes moves its pin to the world written.
  if (me.written && pinned.store == this) pinned.world = me.written;
  if (me.error) std::rethrow_exception(me.error);
  return me.result;
}

std::shared_ptr<const Json> WorldStore::write_one_locked(Pending& p) {
  const auto before = read_locked();
  Json world = *before;
  if (!(*p.change)(world)) return nullptr;
  return write_changed_locked(*before, std::move(world));
}

std::shared_ptr<const Json> WorldStore::write_changed_locked(const Json& before, Json world) {
  world["revision"] = world.value("revision", std::uint64_t{0}) + 1;
  validate_world(world, world_path().string() + " (after a change)");
  // The media files first: a world that declares a file it could not make is never written.
  // The files the world already declared were made when it was written or opened.
  ensure_changed_media(before, world);
  return write_and_keep_locked(std::move(world));
}

void WorldStore::write_batch(const std::vector<Pending*>& batch) {
  auto finish = [&](Pending& p) {
    std::lock_guard g(batch_mu_);
    p.done = true;
  };
  try {
    FileLock lock(dir_ / "world.lock", true);
    bool together = batch.size() > 1;
    if (together) {
      // All at once on one copy; anything going wrong sends each back to be made on its own.
      try {
        const auto before = read_locked();
        Json world = *before;
        bool changed = false;
        std::vector<bool> results;
        for (Pending* p : batch) {
          results.push_back((*p->change)(world));
          changed = changed || results.back();
        }
        const std::shared_ptr<const Json> written = changed ? write_changed_locked(*before, std::move(world)) : nullptr;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          batch[i]->result = results[i];
          if (results[i]) batch[i]->written = written;
        }
      } catch (...) {
        together = false;
      }
    }
    if (!together) {
      for (Pending* p : batch) {
        try {
          p->written = write_one_locked(*p);
          p->result = p->written != nullptr;
        } catch (...) {
          p->error = std::current_exception();
        }
      }
    }
  } catch (...) {
    // The lock could not be had: none of them was made.
    for (Pending* p : batch) p->error = std::current_exception();
  }
  for (Pending* p : batch) finish(*p);
}

void WorldStore::replace(Json world) {
  validate_world(world, world_path().string() + " (replacement)");
  FileLock lock(dir_ / "world.lock", true);
  std::uint64_t revision = 0;
  try {
    revision = read_locked()->value("revision", std::uint64_t{0});
  } catch (const WorldError&) {
    // replacing a broken world is what replace is for
  }
  world["revision"] = revision + 1;
  ensure_all_media(world);
  write_locked(world);
  if (pinned.store == this) pinned.world.reset();
}

void WorldStore::reset(const fs::path& dir, const Json& world) {
  validate_world(world, (dir / "world.json").string() + " (replacement)");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw WorldError("sim: cannot create world directory " + dir.string() + ": " + ec.message());
  FileLock lock(dir / "world.lock", true);
  WorldStore writer(dir, NoOpen{});
  writer.ensure_all_media(world);
  writer.write_locked(world);
}

void WorldStore::ensure_media(const std::string& name, std::uint64_t size) const {
  if (!is_plain_name(name)) throw WorldError("sim: media name \"" + name + "\" must be a plain file name");
  const fs::path path = media_path(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    // Only the first file of a machine meets a missing media directory; every change checks every file.
    std::error_code ec;
    fs::create_directories(media_dir(), ec);
    if (ec) throw WorldError("sim: cannot create media directory " + media_dir().string() + ": " + ec.message());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) throw WorldError("sim: cannot open media file " + path.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw WorldError("sim: cannot read media file " + path.string() + ": " + errno_text(err));
  }
  // Only ever grow: a shorter file is extended sparsely, a longer one is left alone.
  if (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int err = errno;
    ::close(fd);
    throw WorldError("sim: cannot extend media file " + path.string() + " to " + std::to_string(size) +
                     " bytes: " + errno_text(err));
  }
  ::close(fd);
}

void WorldStore::ensure_all_media(const Json& world) const {
  for_each_media(world, [&](const std::string& name, std::uint64_t size) { ensure_media(name, size); });
}

void WorldStore::ensure_changed_media(const Json& before, const Json& world) const {
  std::unordered_map<std::string, std::uint64_t> made;
  for_each_media(before, [&](const std::string& name, std::uint64_t size) {
    auto& s = made[name];
    s = std::max(s, size);
  });
  for_each_media(world, [&](const std::string& name, std::uint64_t size) {
    auto it = made.find(name);
    if (it == made.end() || it->second < size) ensure_media(name, size);
  });
}

}  // namespace sim
