/*
 * Checks where the product's files are placed, how files are read and replaced, and how zeros are
 * written into files and disks. Replacing a file is tested for its result, for a write that fails
 * half-way, for concurrent writers and for the order of its system calls. That order is seen
 * through replacements of fsync, fdatasync and rename, which append to a shared list while
 * file_calls_of runs a function. Tests that need the platform use a simulated machine with a
 * virtual clock; the others work on real files in a temporary folder.
 */
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/paths.h"
#include "sim/machine.h"
#include "sim/media_file.h"
#include "tarvo_test/temp_dir.h"

// This binary's own fsync, fdatasync and rename stand in front of the C library's: while a test
// records, each call is noted ("flush <file>", "rename <from> <to>") before it is passed on.
namespace file_calls {
// Guards the pointer below and the list it points to, since the replaced calls may come from
// several threads.
std::mutex mutex;
// Null except while file_calls_of runs; it then points to that function's local list and does not
// own it.
std::vector<std::string>* recording = nullptr;

// Asks the kernel for the path behind a descriptor at the moment of the call, so a temporary file
// is noted under the name it has before its rename. readlink adds no closing NUL, hence the
// explicit length; on failure the name is the number, such as "fd7".
std::string fd_name(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n < 0 ? "fd" + std::to_string(fd) : std::string(buf, static_cast<std::size_t>(n));
}

void note(const std::string& call) {
  std::lock_guard l(mutex);
  if (recording) recording->push_back(call);
}

// Looks up the next definition of the name after this binary, which is the C library's. Calling
// the function by name from its replacement would recurse without end.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace file_calls

extern "C" int fsync(int fd) {
  static const auto real = file_calls::next<int (*)(int)>("fsync");
  file_calls::note("flush " + file_calls::fd_name(fd));
  return real(fd);
}

// Noted with the same word as fsync, so the tests accept either way of flushing a file.
extern "C" int fdatasync(int fd) {
  static const auto real = file_calls::next<int (*)(int)>("fdatasync");
  file_calls::note("flush " + file_calls::fd_name(fd));
  return real(fd);
}

// __THROW repeats the exception specification of the C library's declaration; without it the two
// declarations would conflict.
extern "C" int rename(const char* from, const char* to) __THROW {
  static const auto real = file_calls::next<int (*)(const char*, const char*)>("rename");
  file_calls::note(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace {

using tarvo_test::TempDir;

// The file calls that f makes.
template <class F>
std::vector<std::string> file_calls_of(F f) {
  std::vector<std::string> calls;
  {
    std::lock_guard l(file_calls::mutex);
    file_calls::recording = &calls;
  }
  // Runs with the lock released, because note() takes the same non-recursive mutex and would
  // deadlock.
  f();
  std::lock_guard l(file_calls::mutex);
  // Must be reset before the list goes out of this function's hands, or a later call would write
  // through a stale pointer.
  file_calls::recording = nullptr;
  return calls;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file when put
// returns. Earlier content is truncated.
void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A simulated machine with a virtual clock installed as the process-wide platform.
struct OnSim : ::testing::Test {
  TempDir dir;
  std::shared_ptr<sim::VirtualClock> clock = std::make_shared<sim::VirtualClock>();
  // Declared last because it uses both the folder and the clock; the test keeps its own reference
  // to the clock to read the elapsed time.
  sim::ScopedMachine machine{dir / "world", sim::MachineOptions{clock}};
};

using Paths = OnSim;
TEST_F(Paths, EveryGetterNamesItsFileBelowTheProgramFilesFolder) {
  ::setenv("TARVO_PROGRAM_FILES", "/srv/pf", 1);
  // The getters run while this table is built, so the variable must be set before it.
  const std::pair<std::string, std::string> cases[] = {
      {get_program_dir(), "/srv/pf/Corvalspire/"},
      {get_conf_path(), "/srv/pf/Corvalspire/conf/tarvo.conf"},
      {get_server_conf_path(), "/srv/pf/Corvalspire/conf/tarvoserver.conf"},
      {get_event_db_path(), "/srv/pf/Corvalspire/conf/event.db"},
      {get_log_dir(), "/srv/pf/Corvalspire/logs/"},
      {get_log_path(), "/srv/pf/Corvalspire/logs/tarvo_server.log"},
      {get_stdout_log_path(), "/srv/pf/Corvalspire/logs/tarvo_server.stdout.log"},
      {get_led_conf_dir(), "/srv/pf/Corvalspire/led_conf/"},
      {get_led_vendor_path(), "/srv/pf/Corvalspire/led_conf/vendor.yaml"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  ::setenv("TARVO_PROGRAM_FILES", "/other", 1);  // asked again on every call
  EXPECT_EQ(get_conf_path(), "/other/Corvalspire/conf/tarvo.conf");
  ::unsetenv("TARVO_PROGRAM_FILES");
  EXPECT_EQ(get_conf_path(), "/opt/Corvalspire/conf/tarvo.conf");

  // With the folder lookup failing, the getter must not fall back to the default below /opt.
  sim::Fault f;
  f.call = "system.program_files_dir";
  f.error = plat::kErrorPathNotFound;
  machine->faults().add(f);
  EXPECT_EQ(get_conf_path(), "");  // nothing named rather than a file in some other place
}

TEST_F(OnSim, SleepsRunOnThePlatformClock) {
  sleep_seconds(20);
  sleep_ms(250);
  // 20 s and 250 ms add up to 20250 ms of virtual time.
  EXPECT_EQ(clock->elapsed(), std::chrono::milliseconds(20250));
}

TEST(ReadFile, Cases) {
  TempDir dir;
  put(dir / "empty", "");
  put(dir / "blank", "\r\n\n \t\n");
  put(dir / "text", "line one\nline two \t\r\n");
  struct Case {
    const char* name;
    bool trim;
    int rc;
    std::string out;
  };
  // Trimming takes spaces, tabs and line ends off the end of the text only; the line break between
  // the two lines stays. A missing file leaves the output untouched, an empty one clears it.
  const Case cases[] = {
      {"missing", false, -2, "unchanged"},
      {"empty", false, 0, ""},
      {"blank", true, 0, ""},
      {"blank", false, 0, "\r\n\n \t\n"},
      {"text", true, 0, "line one\nline two"},
      {"text", false, 0, "line one\nline two \t\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(read_file((dir / c.name).string(), out, c.trim), c.rc) << c.name;
    EXPECT_EQ(out, c.out) << c.name << " trim=" << c.trim;
  }
  // 12305 bytes, so the content spans several 4096-byte blocks and ends part-way through one.
  std::string big(3 * 4096 + 17, 'b');
  put(dir / "big", big);
  std::string out;
  ASSERT_EQ(read_file((dir / "big").string(), out, false), 0);
  EXPECT_EQ(out, big);
}

TEST(WriteFile, ReplacesTheContentKeepingPermissions) {
  TempDir dir;
  const std::string path = (dir / "state.conf").string();
  ASSERT_EQ(write_file(path, "first"), 0);
  EXPECT_EQ(slurp(path), "first");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The length is given because the text holds a NUL: 3 + 1 + 3 bytes, and none may be lost after
  // it.
  ASSERT_EQ(write_file(path, std::string("sec\0ond", 7)), 0);
  EXPECT_EQ(slurp(path), std::string("sec\0ond", 7));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new content arrives as a new file renamed over the old one, so the mode set above survives
  // only if it is carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temp file left

  EXPECT_EQ(write_file((dir / "no" / "such" / "dir").string(), "x"), -3);  // path not found
}

TEST(WriteFile, AFailedWriteLeavesTheOldContentWhole) {
  TempDir dir;
  const std::string path = (dir / "tarvo.conf").string();
  const std::string old(10000, 'o');
  put(path, old);
  // In a child whose file-size limit makes every write beyond 100 bytes fail.
  const pid_t child = ::fork();
  // The limit cannot be lifted again by an ordinary process, so it is set in a child and the test
  // process keeps its own. The child reports through its exit status, 0 when write_file returned
  // an error, and leaves by _exit so that it does not run the parent's cleanup.
  if (child == 0) {
    // The default action of this signal would kill the child; ignored, the write fails with an
    // error that write_file can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const int rc = write_file(path, std::string(5000, 'n'));
    ::_exit(rc < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "write_file did not report the failure";
  EXPECT_EQ(slurp(path), old);
  // The half-written temporary file must be gone as well, leaving just the old file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A power loss right after the write shows the old or the new content, never an empty file: the
// temporary file's data reaches the disk before it is renamed over the file, and the folder's
// entry after the rename.
TEST(WriteFile, FlushesTheDataBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  // The noted names come from /proc with symbolic links resolved, so the expected paths must be
  // resolved too.
  const std::filesystem::path folder = std::filesystem::canonical(dir.path());
  const std::string path = (folder / "tarvo.conf").string();
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over an old file" : "a new file");
    // The ASSERT returns from the lambda only, so recording is switched off even when the write
    // fails.
    const auto calls = file_calls_of([&] { ASSERT_EQ(write_file(path, existed ? "second" : "first"), 0); });
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const std::string rename_prefix = "rename " + path + ".tmp.";
    ASSERT_EQ(calls[1].rfind(rename_prefix, 0), 0u) << calls[1];
    // Cuts the temporary name out of "rename <tmp> <path>": 7 is the length of "rename ", and the
    // tail is a space and the path. With the path /t/c and the name /t/c.tmp.9.0 the call has 24
    // characters, and 24 - 7 - 4 - 1 leaves the 12 of the name.
    const std::string tmp = calls[1].substr(7, calls[1].size() - 7 - path.size() - 1);
    EXPECT_EQ(calls[1], "rename " + tmp + " " + path);
    EXPECT_EQ(calls[0], "flush " + tmp);
    EXPECT_EQ(calls[2], "flush " + folder.string());
  }
  EXPECT_EQ(slurp(path), "second");
}

// Two writers of one file at once: each write is whole (never the other's half-written file), and
// no temporary file stays. A leftover of a writer killed half-way goes with the next write.
TEST(WriteFile, TwoWritersAtOnceAndALeftoverOfADeadOne) {
  TempDir dir;
  const std::string path = (dir / "state.conf").string();
  // The sizes differ as well as the letters, so a mixture or a cut copy equals neither string.
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& data) {
    for (int i = 0; i < 100; ++i) {
      if (write_file(path, data) != 0) ++failures;
    }
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string now = slurp(path);
  EXPECT_TRUE(now == a || now == b) << now.size();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a process id that no longer runs
  // The name follows the pattern of the temporary files, with the writer's process id after
  // ".tmp."; the id belongs to a child that has already been reaped.
  const std::string leftover = path + ".tmp." + std::to_string(child) + ".0";
  put(leftover, "half");
  ASSERT_EQ(write_file(path, "next"), 0);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteZerosAt, WritesZerosWithoutTruncating) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string before;  // "" : no file
    std::uint64_t offset, length;
    std::string after;
  };
  // The expected sizes follow from offset and length: 512 + 10 gives 522 for the new file, 512 +
  // 10 + 7670 keeps the 8192 of the inner write, and past the end 100 old bytes are followed by a
  // gap of 100 and 5000 written zeros. A length of 0 changes nothing.
  const Case cases[] = {
      {"new 4096", "", 0, 4096, std::string(4096, '\0')},
      {"new 512+10", "", 512, 10, std::string(522, '\0')},
      {"inside", std::string(8192, 'x'), 512, 10, std::string(512, 'x') + std::string(10, '\0') + std::string(7670, 'x')},
      {"past end", std::string(100, 'x'), 200, 5000, std::string(100, 'x') + std::string(5100, '\0')},
      {"nothing", std::string(50, 'x'), 10, 0, std::string(50, 'x')},
  };
  for (const auto& c : cases) {
    const auto p = dir / c.name;
    if (!c.before.empty()) put(p, c.before);
    EXPECT_EQ(write_zeros_at(p.string(), c.offset, c.length), 0) << c.name;
    EXPECT_EQ(slurp(p), c.after) << c.name;
  }
  EXPECT_LT(write_zeros_at((dir / "no" / "dir" / "x").string(), 0, 4096), 0);
}

// A disk of the simulated machine answering "\\.\PhysicalDrive9" from a media file.
class TestDisk : public sim::DeviceComponent {
 public:
  explicit TestDisk(std::filesystem::path media) : media_(std::move(media)) {}
  std::shared_ptr<sim::DeviceFile> open(std::string_view path, const plat::OpenArgs& args, plat::WinError& error) override {
    // Like a real device, the disk can be opened but not created: another disposition fails as if
    // the path did not exist.
    if (path != "\\\\.\\PhysicalDrive9" || args.disposition != plat::kOpenExisting) {
      error = plat::kErrorFileNotFound;
      return nullptr;
    }
    return std::make_shared<sim::MediaFile>(media_, 1 << 20, true);
  }

 private:
  std::filesystem::path media_;
};

TEST_F(OnSim, WriteZerosAtOnADiskGoesThroughTheDeviceAndKeepsTheRest) {
  machine->world().ensure_media("pd9.img", 1 << 20);
  const auto media = machine->world().media_path("pd9.img");
  // Replaces the prepared media with just 8192 bytes, shorter than the 1 MiB the disk reports, so
  // a write that resized the file would show in the size check below.
  put(media, std::string(8192, 'd'));
  machine->device_io().add_component("\\\\.\\PhysicalDrive9", std::make_shared<TestDisk>(media));

  ASSERT_EQ(write_zeros_at("\\\\.\\PhysicalDrive9", 0, 4096), 0);
  const std::string after = slurp(media);
  ASSERT_EQ(after.size(), 8192u);
  EXPECT_EQ(after, std::string(4096, '\0') + std::string(4096, 'd'));
  EXPECT_EQ(machine->device_io().open_handles(), 0u);

  // No component answers for this path, so the open fails with file not found, returned as -2.
  EXPECT_EQ(write_zeros_at("\\\\.\\PhysicalDrive77", 0, 4096), -2);
  // The offset equals the size of the disk, so the write starts at the first byte past its end;
  // the device's error comes back negated.
  EXPECT_EQ(write_zeros_at("\\\\.\\PhysicalDrive9", 1 << 20, 4096), -static_cast<int>(plat::kErrorSectorNotFound));
}

}  // namespace
