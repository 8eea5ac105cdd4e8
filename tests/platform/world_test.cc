/*
 * Drives a JSON world that lives in a directory, through its store and through the plain functions
 * that edit it. A store test opens a WorldStore on a temporary directory, hands update() a
 * callback that edits the JSON in place and answers whether there is something to write, then
 * checks snapshot(), world.json, the media files or a second store on the same directory. Stores
 * meet in that directory and not in memory, so a second store can play another process. The last
 * two tests use no store and edit a default world directly, where results such as driver events
 * are read from the JSON itself.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/world.h"
#include "sim/world_edit.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/temp_dir.h"

namespace {

using tarvo_test::TempDir;

using sim::Json;
using sim::WorldError;
using sim::WorldStore;

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// and callers can rename or read it at once. An existing file is truncated and rewritten in place.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Constructing the store is enough to create both the world and its media files: no update() comes
// before the checks.
TEST(World, EmptyDirectoryGetsTheDefaultMachine) {
  TempDir dir;
  WorldStore store(dir.path());
  auto w = store.snapshot();
  EXPECT_EQ((*w)["schema"], 1);

  const auto& ctrls = (*w)["nvme_controllers"];
  ASSERT_EQ(ctrls.size(), 8u);
  for (const auto& c : ctrls) {
    EXPECT_EQ(c["driver"], "stornvme");
    EXPECT_FALSE(c["failed"].get<bool>());
    const std::uint64_t size = c["namespaces"][0]["size_bytes"];
    EXPECT_GE(size, 100 * sim::kGiB);
    EXPECT_LE(size, 1000 * sim::kGiB);
    // Sparse: the media file has its full length but next to no blocks.
    struct stat st {};
    // Asserted, because after a failed stat the zeroed struct would make the size and block checks
    // below meaningless.
    ASSERT_EQ(::stat(store.media_path(c["namespaces"][0]["media"]).c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    // st_blocks counts units of 512 bytes, so fewer than 64 means less than 32 KiB on disk for a
    // file of at least 100 GiB.
    EXPECT_LT(st.st_blocks, 64);
  }
  ASSERT_EQ((*w)["disks"].size(), 1u);
  EXPECT_TRUE((*w)["disks"][0]["system"].get<bool>());
  EXPECT_EQ((*w)["volumes"][0]["mount_points"][0], "C:\\");
  // A volume's extent refers to its disk by the disk's id, not by its position in the list.
  EXPECT_EQ((*w)["volumes"][0]["extents"][0]["disk"], (*w)["disks"][0]["id"]);
  EXPECT_TRUE((*w)["miniport"]["present"].get<bool>());
  EXPECT_EQ((*w)["gpus"].size(), 1u);
  EXPECT_TRUE((*w)["bmc"].is_null());
}

// Follows a change from store a through the directory to store b, then a change from b back to a,
// which already holds a world of its own in memory.
TEST(World, ChangesAreWrittenAndSeenByAnotherStore) {
  TempDir dir;
  WorldStore a(dir.path());
  const auto rev0 = (*a.snapshot())["revision"].get<std::uint64_t>();
  // No controller gets a negative id here, so the check for 8 also fails if the callback did not
  // run.
  std::int64_t id = -1;
  // Both edits share one callback and so cost one revision. The callback's answer is that of
  // set_nvme_failed(), so a true result also says that controller 2 was found.
  ASSERT_TRUE(a.update([&](Json& w) {
    sim::NvmeControllerSpec spec;
    spec.size_bytes = 10 * sim::kGiB;
    spec.model = "Test Model";
    id = sim::add_nvme_controller(w, spec);
    return sim::set_nvme_failed(w, 2, true);
  }));
  EXPECT_EQ(id, 8);
  EXPECT_FALSE(a.update([](Json&) { return false; }));  // nothing to write: revision stays

  WorldStore b(dir.path());
  auto w = b.snapshot();
  // One more than at the start: the two edits above were one write, and the callback that returned
  // false added none.
  EXPECT_EQ((*w)["revision"].get<std::uint64_t>(), rev0 + 1);
  const Json* added = sim::find_nvme_controller(*w, 8);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ((*added)["model"], "Test Model");
  EXPECT_TRUE((*sim::find_nvme_controller(*w, 2))["failed"].get<bool>());
  // The media name comes from the new id, 8 giving nvme8n1.img, and update() has already made the
  // file at the size in the spec.
  EXPECT_EQ(std::filesystem::file_size(b.media_path("nvme8n1.img")), 10 * sim::kGiB);

  EXPECT_TRUE(b.update([](Json& w) { return sim::remove_nvme_controller(w, 8); }));
  EXPECT_EQ(sim::find_nvme_controller(*a.snapshot(), 8), nullptr);
  // Id 1 is taken, so the edit throws inside the callback, and the exception has to come out of
  // update() to the caller.
  EXPECT_THROW(a.update([](Json& w) {
    sim::NvmeControllerSpec spec;
    spec.id = 1;
    sim::add_nvme_controller(w, spec);
    return true;
  }), WorldError);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // Searched for anywhere in the name, since a temporary name can go on after ".tmp".
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// JSON text does not keep every C++ value as it was. After update() the store must hold what a
// parse of its file gives, not what the callback built, or the writing process would work on a
// different world from one that reads the file.
TEST(World, TheWorldAfterAChangeIsTheOneTheFileReadsBackAs) {
  TempDir dir;
  WorldStore store(dir.path());
  ASSERT_TRUE(store.update([](Json& w) {
    w["machine"]["numa_nodes"] = 2;  // signed in memory, unsigned once read
    // Infinity has no JSON form and is written as null; the negative number and the fraction come
    // back unchanged.
    w["test"] = {{"negative", -3}, {"not_finite", std::numeric_limits<double>::infinity()}, {"half", 0.5}};
    w["nvme_controllers"][0]["namespaces"][0]["size_bytes"] = 600 * sim::kGiB;  // a media file that grows
    return true;
  }));
  const auto kept = store.snapshot();
  std::ifstream in(dir / "world.json");
  const Json read = Json::parse(in);
  EXPECT_EQ(*kept, read);
  // The type needs its own check, because the JSON library compares a signed 2 and an unsigned 2
  // as equal and the comparison above would pass either way.
  EXPECT_TRUE((*kept)["machine"]["numa_nodes"].is_number_unsigned());
  EXPECT_TRUE((*kept)["test"]["not_finite"].is_null());
  EXPECT_EQ(std::filesystem::file_size(store.media_path((*kept)["nvme_controllers"][0]["namespaces"][0]["media"])),
            600 * sim::kGiB);
}

// The world is taken from memory while its file looks unchanged; a file written by someone else
// is read again on the next look, whether it was rewritten in place or replaced by another file.
TEST(World, AFileChangedFromOutsideIsSeenByTheNextLook) {
  // The ways differ in what the file system shows. Writing in place keeps the inode, a rename
  // brings in another one, and removing then writing may be given the freed inode number again, so
  // an inode comparison alone would not be enough.
  const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&, const std::string&)>>> ways = {
      {"rewritten in place", [](const std::filesystem::path& p, const std::string& text) { write_text(p, text); }},
      {"replaced by a rename",
       [](const std::filesystem::path& p, const std::string& text) {
         // The new text is complete in a sibling file first; a rename within one directory then
         // swaps it in whole.
         write_text(p.string() + ".new", text);
         std::filesystem::rename(p.string() + ".new", p);
       }},
      {"removed and written again",
       [](const std::filesystem::path& p, const std::string& text) {
         std::filesystem::remove(p);
         write_text(p, text);
       }},
  };
  for (const auto& [how, change] : ways) {
    SCOPED_TRACE(how);
    TempDir dir;
    WorldStore store(dir.path());
    // A copy, so that it can be edited without touching the world the store keeps in memory.
    Json w = *store.snapshot();
    ASSERT_EQ(*store.snapshot(), w);  // taken from memory now
    w["machine"]["label"] = std::string("changed from outside, ") + how;
    // The edited copy still carries the old revision number, so the store has to notice the change
    // from the file and cannot rely on a higher revision.
    change(store.world_path(), w.dump(2));
    EXPECT_EQ((*store.snapshot())["machine"]["label"], w["machine"]["label"]);
  }
}

// While a Pin on a store lives, the thread that made it keeps seeing one world, which moves on
// with that store's own updates. The value is written as 1, 2, 3 and 4 in turn: the 2 and the 4
// come from b and stay hidden from a's pinned thread, the 3 comes from a and shows at once.
TEST(World, APinnedCallSeesOneWorldAndItsOwnChanges) {
  TempDir dir;
  WorldStore a(dir.path());
  WorldStore b(dir.path());  // as another process would
  auto set = [](WorldStore& s, int v) {
    s.update([v](Json& w) {
      w["test"]["value"] = v;
      return true;
    });
  };
  set(a, 1);
  {
    WorldStore::Pin pin(a);
    EXPECT_EQ((*a.snapshot())["test"]["value"], 1);
    set(b, 2);
    EXPECT_EQ((*a.snapshot())["test"]["value"], 1) << "one world for the whole call";
    set(a, 3);
    EXPECT_EQ((*a.snapshot())["test"]["value"], 3) << "its own change";
    // The file holds 3 at this moment too, so the unpinned thread gets the same answer as the
    // pinned one.
    std::thread([&] { EXPECT_EQ((*a.snapshot())["test"]["value"], 3); }).join();  // other threads read the file
    // Pins can nest on one thread. Both end at the closing brace, and then the 4 written by b
    // comes into view.
    WorldStore::Pin inner(a);
    set(b, 4);
    EXPECT_EQ((*a.snapshot())["test"]["value"], 3);
  }
  EXPECT_EQ((*a.snapshot())["test"]["value"], 4);
}

// Three writers, a forked child and two threads, each add 1 forty times to a shared counter and to
// a key of their own. A lost change would leave shared_count below 120, and the separate keys
// would show whose it was.
TEST(World, ConcurrentChangesFromTwoProcessesAndTwoThreadsAreAllKept) {
  TempDir dir;
  { WorldStore init(dir.path()); }
  constexpr int kEach = 40;
  auto bump = [&](const char* own_key) {
    // Each writer opens a store of its own, so the counts must come out right with no WorldStore
    // object in common.
    WorldStore s(dir.path());
    for (int i = 0; i < kEach; ++i) {
      s.update([&](Json& w) {
        // Reading and adding happen inside the callback. With the count taken from an earlier
        // snapshot, two writers could both turn 5 into 6. The default of 0 covers the first round,
        // when the key does not exist.
        w["shared_count"] = w.value("shared_count", 0) + 1;
        w[own_key] = w.value(own_key, 0) + 1;
        return true;
      });
    }
  };
  // Forked before the threads start: the child gets a copy of the forking thread alone, and a lock
  // held by some other thread at that moment would stay locked in it.
  const pid_t child = ::fork();
  if (child == 0) {
    // Test failures recorded in the child would not reach the parent, so the result travels as an
    // exit code. The child leaves with _exit, which skips the rest of the test and the exit
    // handlers inherited from the parent.
    bool ok = true;
    try {
      bump("child");
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  std::thread t1([&] { bump("thread1"); });
  std::thread t2([&] { bump("thread2"); });
  // Both threads are joined before the first ASSERT, which returns on failure; destroying a
  // joinable std::thread would end the process.
  t1.join();
  t2.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The store is a temporary that is gone after this statement; the snapshot outlives it.
  auto w = WorldStore(dir.path()).snapshot();
  EXPECT_EQ((*w)["shared_count"], 3 * kEach);
  EXPECT_EQ((*w)["child"], kEach);
  EXPECT_EQ((*w)["thread1"], kEach);
  EXPECT_EQ((*w)["thread2"], kEach);
}

// Each case prepares a fresh directory and opens a store on it. The constructor must throw a
// WorldError that holds both the full path of world.json and a few words on the cause; an
// exception of another type passes the catch and fails the test.
TEST(World, BadWorldFileGivesAnErrorNamingTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    // A fragment of the expected message, so the rest of the wording can change without touching
    // the test.
    const char* says;
  };
  // The first case marks the border with the empty directory that gets a default machine: a single
  // unrelated file makes the directory a used one, and a missing world is then an error instead of
  // being quietly replaced by a new machine.
  const Case cases[] = {
      {"missing in a used directory", [](auto& d) { write_text(d / "notes.txt", "x"); }, "missing"},
      {"empty", [](auto& d) { write_text(d / "world.json", ""); }, "empty"},
      {"blank", [](auto& d) { write_text(d / "world.json", " \n\t\n"); }, "empty"},
      {"not json", [](auto& d) { write_text(d / "world.json", "{\"schema\": 1,"); }, "not valid JSON"},
      {"not an object", [](auto& d) { write_text(d / "world.json", "[1,2]"); }, "JSON object"},
      {"no schema", [](auto& d) { write_text(d / "world.json", "{}"); }, "schema"},
      {"other schema", [](auto& d) { write_text(d / "world.json", "{\"schema\": 7}"); }, "not supported"},
      {"controllers not a list", [](auto& d) { write_text(d / "world.json", R"({"schema":1,"nvme_controllers":{}})"); }, "array"},
      {"duplicate id", [](auto& d) { write_text(d / "world.json", R"({"schema":1,"nvme_controllers":[{"id":1},{"id":1}]})"); }, "twice"},
      {"revision not a count", [](auto& d) { write_text(d / "world.json", R"({"schema":1,"revision":"7"})"); }, "revision"},
      {"media outside", [](auto& d) { write_text(d / "world.json", R"({"schema":1,"disks":[{"media":"../x","size_bytes":1}]})"); }, "plain file name"},
      {"unreadable", [](auto& d) { std::filesystem::create_directory(d / "world.json"); }, "cannot read"},
      // Hostile content: refused as a bad world file, never a crash or a stray exception.
      {"deep nesting", [](auto& d) {
         // The brackets balance, so this is valid JSON and its depth is the one reason to refuse
         // it.
         write_text(d / "world.json", R"({"schema":1,"x":)" + std::string(25000, '[') + std::string(25000, ']') + "}");
       }, "nested deeper"},
      {"number beyond a double", [](auto& d) { write_text(d / "world.json", R"({"schema":1,"x":1e400})"); }, "not valid JSON"},
      {"size not a whole number", [](auto& d) {
         // 1e80 fits a double, unlike the 1e400 above, so it parses; but it is far beyond the
         // 64-bit range of about 1.8e19 and has to be caught before it is converted to an integer.
         write_text(d / "world.json", R"({"schema":1,"disks":[{"id":"d","media":"d.img","size_bytes":1e80}]})");
       }, "whole number"},
      {"extent offset not a whole number", [](auto& d) {
         write_text(d / "world.json", R"({"schema":1,"volumes":[{"extents":[{"offset":1e80}]}]})");
       }, "whole number"},
      {"driver not a text", [](auto& d) {
         // The type has to be checked before the value is read as a string: the JSON library would
         // throw its own type error there, which the catch below does not take.
         write_text(d / "world.json", R"({"schema":1,"nvme_controllers":[{"id":1,"driver":false}]})");
       }, "must be a text"},
      {"disk vendor not a text", [](auto& d) {
         write_text(d / "world.json", R"({"schema":1,"disks":[{"id":"d","vendor":true}]})");
       }, "must be a text"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path());
    try {
      WorldStore store(dir.path());
      // Recorded without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const WorldError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find((dir.path() / "world.json").string()), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
    }
  }
  // A world broken after the start is reported by the next read, naming the file.
  TempDir dir;
  WorldStore store(dir.path());
  // The store opened on a good default world; emptying the file afterwards moves the error from
  // the constructor to snapshot().
  write_text(dir / "world.json", "");
  try {
    store.snapshot();
    ADD_FAILURE() << "no error";
  } catch (const WorldError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "world.json").string()), std::string::npos);
  }
}

// Changes asked for while another is being written go into the file together, and each still
// answers for itself: one that throws or leaves an invalid world fails alone, the others are kept.
TEST(World, ChangesAskedTogetherAreWrittenAtOnceAndEachFailsAlone) {
  // How a change ends. `keep`, `throws` and `invalid` all write their key first, so a key that is
  // missing afterwards shows that the failed change was undone; `nothing` answers false before it
  // touches the world.
  enum class Kind { keep, throws, invalid, nothing };
  struct Round {
    // One entry per change, in the order of `kinds`: "changed", "unchanged", "invalid", or the
    // text of the exception that the callback threw.
    std::vector<std::string> outcome;
    std::uint64_t writes = 0;  // besides the first change's
    Json world;
  };
  // The changes of `kinds`, each from a thread of its own, asked for while a first change is
  // being written.
  auto gathered = [](const std::vector<Kind>& kinds) {
    TempDir dir;
    WorldStore store(dir.path());
    const auto rev0 = store.snapshot()->value("revision", std::uint64_t{0});
    std::mutex mu;
    std::condition_variable cv;
    // Both flags are guarded by `mu`.
    bool first_running = false, go = false;
    // The first change stops inside its callback until `go` is set, which keeps update() busy
    // while the others line up behind it. It returns true without editing anything and still
    // counts as one write.
    std::thread first([&] {
      store.update([&](Json&) {
        std::unique_lock l(mu);
        first_running = true;
        cv.notify_all();
        cv.wait(l, [&] { return go; });
        return true;
      });
    });
    {
      // Without this wait, one of the later changes could get in ahead of the first and nothing
      // would gather.
      std::unique_lock l(mu);
      cv.wait(l, [&] { return first_running; });
    }
    Round round;
    // Sized before the threads start. Each thread then writes its own element and the vector does
    // not move, so no lock is needed.
    round.outcome.resize(kinds.size());
    std::atomic<std::size_t> arrived{0};
    std::vector<std::thread> others;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // The index is captured by copy, because the loop moves on while the threads run.
      others.emplace_back([&, i] {
        const std::string key = "k" + std::to_string(i);
        // Counted before the call, since update() blocks. The count says that a thread is about to
        // ask, not that it is waiting yet, hence the short sleep further down.
        ++arrived;
        try {
          const bool r = store.update([&](Json& w) {
            if (kinds[i] == Kind::nothing) return false;
            w["test"][key] = i;
            if (kinds[i] == Kind::throws) throw std::runtime_error("refused");
            // The callback still returns true, so the failure comes from update() checking the
            // edited world.
            if (kinds[i] == Kind::invalid) w["nvme_controllers"] = "not a list";
            return true;
          });
          round.outcome[i] = r ? "changed" : "unchanged";
        } catch (const WorldError&) {
          // Caught ahead of the general handler, to tell a world refused as invalid from the
          // callback's own exception, whose text becomes the outcome.
          round.outcome[i] = "invalid";
        } catch (const std::exception& e) {
          round.outcome[i] = e.what();
        }
      });
    }
    // An EXPECT, so that a failure still goes on to release and join the threads.
    EXPECT_TRUE(tarvo_test::eventually([&] { return arrived == kinds.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into their wait behind the first
    {
      // Set under the lock, so the flag cannot change between the first change's test of it and
      // its going to sleep, which would lose the wake-up.
      std::lock_guard l(mu);
      go = true;
    }
    cv.notify_all();
    first.join();
    for (auto& t : others) t.join();
    round.world = *WorldStore(dir.path()).snapshot();
    // One write belongs to the first change. With a starting revision of 1, the first change makes
    // it 2 and five changes written together make it 3, so this gives 3 - 1 - 1 = 1.
    round.writes = round.world.value("revision", std::uint64_t{0}) - rev0 - 1;
    return round;
  };

  const Round all_good = gathered(std::vector<Kind>(5, Kind::keep));
  EXPECT_EQ(all_good.outcome, std::vector<std::string>(5, "changed"));
  EXPECT_EQ(all_good.world["test"].size(), 5u);
  // Five separate writes would give 5. Anything lower passes, so a thread that comes late and
  // misses the first batch does not fail the test.
  EXPECT_LT(all_good.writes, 5u) << "the changes that gathered went in together";

  // The throwing change sits between two good ones, so its failure must spare both the change
  // before it and the one after.
  const std::vector<Kind> mixed = {Kind::keep, Kind::throws, Kind::keep, Kind::invalid, Kind::nothing};
  const Round some_bad = gathered(mixed);
  EXPECT_EQ(some_bad.outcome, (std::vector<std::string>{"changed", "refused", "changed", "invalid", "unchanged"}));
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    // Just k0 and k2 may be present, although the throwing and the invalid change had also written
    // their keys.
    EXPECT_EQ(some_bad.world["test"].contains("k" + std::to_string(i)), mixed[i] == Kind::keep) << i;
  }
  EXPECT_TRUE(some_bad.world["nvme_controllers"].is_array());
}

TEST(World, ALeftoverOfAWriterKilledMidChangeGoesWithTheNextChange) {
  TempDir dir;
  WorldStore store(dir.path());
  // Written after the store was opened, so it is update() that has to clear it away. The text is
  // cut off in the middle of a string and would not parse as a world.
  write_text(dir / "world.json.tmp.99999.0", "{\"half");
  store.update([](sim::Json& w) {
    w["machine"]["numa_nodes"] = 2;
    return true;
  });
  EXPECT_FALSE(std::filesystem::exists(dir / "world.json.tmp.99999.0"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// The world and its media exist before the store is opened, so the constructor does the work.
// short.img grows from 13 bytes to 1 MiB with its start intact; long.img is 8192 bytes where the
// world says 4096, and stays as it is because cutting it would lose data.
TEST(World, MediaFilesAreExtendedSparselyAndNeverShortened) {
  TempDir dir;
  std::filesystem::create_directories(dir / "media");
  write_text(dir / "media" / "short.img", "precious data");
  write_text(dir / "media" / "long.img", std::string(8192, 'L'));
  Json w = {{"schema", 1},
            {"disks", Json::array({{{"id", "a"}, {"media", "short.img"}, {"size_bytes", 1 << 20}},
                                   {{"id", "b"}, {"media", "long.img"}, {"size_bytes", 4096}}})}};
  write_text(dir / "world.json", w.dump());
  WorldStore store(dir.path());

  EXPECT_EQ(std::filesystem::file_size(dir / "media" / "short.img"), 1u << 20);
  std::ifstream in(dir / "media" / "short.img", std::ios::binary);
  std::string head(13, '\0');
  in.read(head.data(), 13);
  EXPECT_EQ(head, "precious data");
  EXPECT_EQ(std::filesystem::file_size(dir / "media" / "long.img"), 8192u);
}

// The three changes fail at different points: when the media file is made, when the edited world
// is checked, and inside the callback. Each time both the world in memory and the file on disk
// must be as before.
TEST(World, AChangeThatFailsLeavesTheWorldAsItWas) {
  TempDir dir;
  WorldStore store(dir.path());
  // The dump includes the revision, so a failed change must not use one up either.
  const std::string before = (*store.snapshot()).dump();
  // A media file that cannot be made (a folder stands in its place), and a change that breaks the schema.
  std::filesystem::create_directories(store.media_path("blocked.img"));
  const std::function<bool(Json&)> changes[] = {
      [](Json& w) {
        // This world is valid in itself and fails over its media file. Had world.json been
        // replaced by then, the next store would fail on the same entry.
        w["disks"].push_back({{"id", "d1"}, {"media", "blocked.img"}, {"size_bytes", 1 << 20}});
        return true;
      },
      [](Json& w) {
        w["nvme_controllers"] = "none";
        return true;
      },
      [](Json& w) -> bool {
        // Edited before the throw, so the key would show up in the dump if the callback's world
        // were kept. The lambda spells out its return type because, with no return statement, it
        // would be void and not fit the bool function.
        w["half"] = true;
        throw std::runtime_error("test: the change gives up");
      },
  };
  for (const auto& change : changes) {
    // The type is left open, since the callback's own runtime_error passes through here as well as
    // the store's errors.
    EXPECT_ANY_THROW(store.update(change));
    EXPECT_EQ((*store.snapshot()).dump(), before);
    EXPECT_NO_THROW(WorldStore{dir.path()});  // the next process still opens the machine
  }
}

// Unplugging and plugging back: the controller keeps its entry; one on the product's driver makes
// that driver report the drive gone and back, one on the operating system's driver does not. A
// removal for good reports the drive gone the same way.
TEST(World, UnplugPlugAndRemoveRaiseTheProductDriversEventsForItsOwnDrives) {
  Json w = sim::default_world();
  (*sim::find_nvme_controller(w, 1))["driver"] = "tarvo";
  // Read before the unplug, after which find_nvme_controller() gives null for this id.
  const std::string nqn = (*sim::find_nvme_controller(w, 1))["subnqn"];

  ASSERT_TRUE(sim::unplug_nvme_controller(w, 1));
  EXPECT_EQ(sim::find_nvme_controller(w, 1), nullptr);
  EXPECT_EQ(w["driver_events"], Json::array({{{"code", 1}, {"nqn", nqn}}}));
  ASSERT_TRUE(sim::plug_nvme_controller(w, 1));
  ASSERT_NE(sim::find_nvme_controller(w, 1), nullptr);
  // Events are appended in order: code 1 for the drive gone, then code 0 for the same NQN coming
  // back.
  EXPECT_EQ(w["driver_events"], Json::array({{{"code", 1}, {"nqn", nqn}}, {{"code", 0}, {"nqn", nqn}}}));

  // Erased, so that the absence of the key proves that controller 2 raised nothing.
  w.erase("driver_events");
  ASSERT_TRUE(sim::unplug_nvme_controller(w, 2));  // on "stornvme"
  ASSERT_TRUE(sim::plug_nvme_controller(w, 2));
  EXPECT_FALSE(w.contains("driver_events"));
  EXPECT_FALSE(sim::unplug_nvme_controller(w, 42));
  EXPECT_FALSE(sim::plug_nvme_controller(w, 42));

  ASSERT_TRUE(sim::remove_nvme_controller(w, 2));
  EXPECT_FALSE(w.contains("driver_events"));
  // An event again for controller 1, which also shows that its driver setting came through the
  // unplug and plug.
  ASSERT_TRUE(sim::remove_nvme_controller(w, 1));
  EXPECT_EQ(sim::find_nvme_controller(w, 1), nullptr);
  EXPECT_EQ(w["driver_events"], Json::array({{{"code", 1}, {"nqn", nqn}}}));
}

// A drive put in where one was removed is a new drive: a serial and NQN of its own, not those of
// the drive that left (a service would take it for that one); a serial asked for is taken as given.
TEST(World, ADriveAddedInARemovedOnesPlaceIsANewDrive) {
  Json w = sim::default_world();
  std::set<std::string> seen;
  // Starts with the serials of all the default drives, so a new serial must differ from those of
  // its neighbours as well.
  for (const auto& c : w["nvme_controllers"]) seen.insert(c["serial"].get<std::string>());
  // A copy, because the entry is about to be removed from the world.
  const Json first = *sim::find_nvme_controller(w, 1);
  sim::NvmeControllerSpec spec;
  spec.id = 1;
  spec.size_bytes = 8 * sim::kGiB;
  std::set<std::string> media{first["namespaces"][0]["media"].get<std::string>()};
  std::set<std::string> nguids{first["namespaces"][0]["nguid"].get<std::string>()};
  std::set<std::string> eui64s{first["namespaces"][0]["eui64"].get<std::string>()};
  // Several rounds, because a new drive must differ from the ones added and removed in earlier
  // rounds too, not just from the first. insert().second is false for a value that was seen
  // before.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(sim::remove_nvme_controller(w, 1));
    ASSERT_EQ(sim::add_nvme_controller(w, spec), 1);
    const Json& added = *sim::find_nvme_controller(w, 1);
    const std::string serial = added["serial"];
    EXPECT_TRUE(seen.insert(serial).second) << serial << " was handed out before";
    EXPECT_NE(added["subnqn"], first["subnqn"]);
    // The NQN is a fixed prefix followed by the serial, so a new serial brings a new NQN with it.
    EXPECT_EQ(added["subnqn"], "nqn.2023-06.io.simdisk:nvme:" + serial);
    // Empty media of its own (the removed drive's file keeps that drive's data) and namespace
    // identifiers of its own.
    const Json& ns = added["namespaces"][0];
    EXPECT_TRUE(media.insert(ns["media"].get<std::string>()).second) << ns["media"];
    EXPECT_TRUE(nguids.insert(ns["nguid"].get<std::string>()).second) << ns["nguid"];
    EXPECT_TRUE(eui64s.insert(ns["eui64"].get<std::string>()).second) << ns["eui64"];
  }
  // An unplugged drive keeps its serial for its return.
  const Json third = *sim::find_nvme_controller(w, 3);
  ASSERT_TRUE(sim::unplug_nvme_controller(w, 3));
  ASSERT_TRUE(sim::plug_nvme_controller(w, 3));
  EXPECT_EQ((*sim::find_nvme_controller(w, 3))["serial"], third["serial"]);
  // A serial asked for is the drive's, NQN and all.
  ASSERT_TRUE(sim::remove_nvme_controller(w, 1));
  // Giving the first drive's serial must bring back its NQN as well, since the one is built from
  // the other.
  spec.serial = first["serial"].get<std::string>();
  ASSERT_EQ(sim::add_nvme_controller(w, spec), 1);
  EXPECT_EQ((*sim::find_nvme_controller(w, 1))["subnqn"], first["subnqn"]);
}

}  // namespace
