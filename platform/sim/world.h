#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The state of the simulated machine: one directory ($TARVO_SIM_DIR) holding world.json (the
// machine) and media/ (one sparse file per namespace or disk), shared by every process that uses
// the machine (the service, the client, tarvo-sim) under flock on world.lock.
//
// Reads take the shared lock (a file already read is answered from memory); every change is a
// read-modify-write under the exclusive lock, written to a temporary file and renamed over
// world.json (not forced to disk: a killed process leaves its writes in the page cache). Each
// write adds 1 to the top-level "revision", so a reader can tell that the machine changed.
//
// The schema (schema 1) is described in world_schema.md beside this file; new keys may be added
// freely, readers ignore what they do not know.
namespace sim {

using Json = nlohmann::json;

// Any problem with the world directory or world.json; the message names the file.
class WorldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inode, size, modification and change time of a world file.
using FileKey = std::array<std::uint64_t, 4>;

class WorldStore {
 public:
  // Uses `dir`, creating it when missing. When it holds no world.json and nothing else (besides
  // the lock file and an empty media/), the built-in default machine is written. A directory with
  // other content but no world.json is an error, as is a world.json that is empty, unreadable or not
  // valid. The media files the world declares are made (sparse) or extended to their size.
  explicit WorldStore(std::filesystem::path dir);
  ~WorldStore();
  WorldStore(const WorldStore&) = delete;
  WorldStore& operator=(const WorldStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path world_path() const { return dir_ / "world.json"; }
  std::filesystem::path media_dir() const { return dir_ / "media"; }
  std::filesystem::path media_path(const std::string& name) const { return media_dir() / name; }

  // The current world, read under the shared lock (cached while the file is unchanged).
  // Throws WorldError when the file is missing, empty, unreadable or invalid.
  std::shared_ptr<const Json> snapshot() const;

  // While a Pin lives, snapshot() of this store on this thread answers the one world it first
  // read without looking at the file again: one simulated operation (an open, a control, a
  // property read) sees one world. A change this thread makes moves the pin to the world written.
  // A pin inside a pin of the same store, or of another store, does nothing.
  class Pin {
   public:
    explicit Pin(const WorldStore& store);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    bool owner_ = false;
  };

  // One change: under the exclusive lock read the world, call `change` on it and, when it returns
  // true, make the media files it declares and write it back atomically (revision + 1).
  // Returns what `change` returned, once the world it made is in the file. Exceptions from
  // `change`, and a changed world that is invalid or declares a media file that cannot be made,
  // leave world.json as it was.
  // Changes that threads of this process ask for while another is being written go in together:
  // one read, one check and one write for the lot, each change applied in the order asked, on the
  // thread of one of them. Should one of them throw or leave an invalid world, each is made again
  // on its own, so that it alone fails. A change that returns false must leave the world as it
  // found it.
  // `change` must not call snapshot() or update() (of any store on this directory), nor take a
  // lock of its caller's: the lock is held, and flock would wait for itself.
  bool update(const std::function<bool(Json& world)>& change);

  // Replaces the whole world (tests), as one change.
  void replace(Json world);

  // Writes `world` into `dir` under the exclusive lock without reading what is there (so also over
  // a broken world.json): `tarvo-sim init --force`.
  static void reset(const std::filesystem::path& dir, const Json& world);

  // Makes the media file `name` at least `size` bytes long (sparse); never shortens it.
  void ensure_media(const std::string& name, std::uint64_t size) const;

 private:
  struct NoOpen {};
  WorldStore(std::filesystem::path dir, NoOpen) : dir_(std::move(dir)), world_path_text_((dir_ / "world.json").string()) {}
  std::shared_ptr<const Json> read_locked() const;
  // One change waiting to be written, and what came of it.
  struct Pending {
    const std::function<bool(Json& world)>* change = nullptr;
    bool done = false;
    bool result = false;
    std::exception_ptr error;
    std::shared_ptr<const Json> written;  // the world written with it (null: none)
  };
  // Makes the changes of `batch` (under the exclusive lock) and fills in what came of each.
  void write_batch(const std::vector<Pending*>& batch);
  // One change on its own; the world written, or null when nothing was.
  std::shared_ptr<const Json> write_one_locked(Pending& p);
  // Writes `world`, changed from `before`, as the next revision (world lock held).
  std::shared_ptr<const Json> write_changed_locked(const Json& before, Json world);
  std::mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::vector<Pending*> waiting_;
  bool writing_ = false;
  std::shared_ptr<const Json> snapshot_of_file() const;
  void write_locked(const Json& world) const;
  // Writes a changed world and keeps it, as it reads back, as the snapshot of the file it wrote.
  std::shared_ptr<const Json> write_and_keep_locked(Json world) const;
  void ensure_all_media(const Json& world) const;
  // The media files of `world` that `before` does not declare at least as large.
  void ensure_changed_media(const Json& before, const Json& world) const;

  std::filesystem::path dir_;
  std::string world_path_text_ = (dir_ / "world.json").string();
  mutable std::mutex cache_mu_;
  // Held while a changed file is read and parsed, so that threads meeting the same change parse it once.
  mutable std::mutex parse_mu_;
  mutable std::shared_ptr<const Json> cache_;
  mutable FileKey cache_key_{};
  // A descriptor of the file `cache_` was read from or written to (-1: none). While that file
  // keeps its key and is still linked, it is still world.json: every change renames a new file
  // over it, which unlinks it. fstat of it is much cheaper than a stat of the path, and the world
  // is looked at on every simulated call. Readers fstat it under the shared side of watch_mu_ (they
  // do not wait for each other); a descriptor that is replaced is closed only after no reader can
  // still use it.
  mutable std::shared_mutex watch_mu_;
  mutable int watch_fd_ = -1;
  void watch_locked(int fd) const;
};

// The world directory of this process: $TARVO_SIM_DIR, else "<temp dir>/tarvo-sim".
std::filesystem::path default_world_dir();

// Parses and checks a world document; the message of the WorldError names `source`.
Json parse_world(const std::string& text, const std::string& source);

// Checks the parts of the schema the simulated machine relies on; throws WorldError naming `source`.
void validate_world(const Json& world, const std::string& source);

}  // namespace sim
