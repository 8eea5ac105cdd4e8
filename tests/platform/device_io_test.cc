/*
 * Drives the simulated device I/O as a caller sees it: paths are opened to handles, which are then
 * read, written, seeked and sent control codes. The machine picks a component by path prefix, the
 * component hands back a file object, and calls on the handle end up in that object. A control may
 * finish inside the call or later from another thread, once a promise held by the component is set
 * or the request is cancelled. Injected faults and a throwing component show that callers still
 * get plain error codes.
 */
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "sim/media_file.h"
#include "tarvo_test/temp_dir.h"

namespace {

using tarvo_test::TempDir;

using namespace std::chrono_literals;

// Answers control 1 at once (echoing the input), control 2 later from a thread of its own
// (until cancelled), and reads/writes on a media file.
class EchoFile : public sim::MediaFile {
 public:
  EchoFile(const std::filesystem::path& p, std::shared_future<void> gate) : MediaFile(p, 1 << 20, true), gate_(gate) {}
  void ioctl(std::shared_ptr<sim::IoctlRequest> r) override {
    if (r->code == 1) {
      // The shorter buffer sets the count: 4 input bytes and 8 output bytes give 4, and the rest
      // of the output is not written.
      const std::size_t n = std::min(r->input.size(), r->output.size());
      std::memcpy(r->output.data(), r->input.data(), n);
      r->complete(sim::IoResult::success(static_cast<std::uint32_t>(n)));
    } else if (r->code == 2) {
      // The lambda holds its own reference to the request and its own copy of the gate, so the
      // detached thread does not depend on this file object still being there.
      std::thread([r, gate = gate_] {
        while (gate.wait_for(1ms) != std::future_status::ready && !r->cancelled()) {
        }
        // Cancellation is looked at before success, so a request cancelled just as the gate opens
        // still ends as aborted. Returning here keeps it from being completed twice.
        if (r->cancelled()) return r->complete(sim::IoResult::failure(plat::kErrorOperationAborted));
        r->output[0] = 0x5A;
        r->complete(sim::IoResult::success(1));
      }).detach();
    } else {
      MediaFile::ioctl(r);
    }
  }

 private:
  std::shared_future<void> gate_;
};

class EchoComponent : public sim::DeviceComponent {
 public:
  explicit EchoComponent(std::filesystem::path media) : media_(std::move(media)), gate_(release.get_future().share()) {}
  std::shared_ptr<sim::DeviceFile> open(std::string_view path, const plat::OpenArgs&, plat::WinError& error) override {
    if (path.find("missing") != std::string_view::npos) {
      error = plat::kErrorFileNotFound;
      return nullptr;
    }
    return std::make_shared<EchoFile>(media_, gate_);
  }
  // Must stay declared above gate_: members are initialised in declaration order, and gate_ is
  // made from this promise's future.
  std::promise<void> release;

 private:
  std::filesystem::path media_;
  std::shared_future<void> gate_;
};

// Sits under a longer prefix that also begins with \\.\Echo. Its refusal shows which component was
// asked, since EchoComponent would have opened that path.
class Refuser : public sim::DeviceComponent {
 public:
  std::shared_ptr<sim::DeviceFile> open(std::string_view, const plat::OpenArgs&, plat::WinError& error) override {
    error = plat::kErrorAccessDenied;
    return nullptr;
  }
};

// dir comes first so that the directory exists before the machine opens on it and is removed only
// after m has been released. io refers into the machine that m holds.
struct Io : ::testing::Test {
  TempDir dir;
  std::shared_ptr<sim::Machine> m = sim::Machine::open(dir.path());
  sim::DeviceIoSim& io = m->device_io();
  std::shared_ptr<EchoComponent> echo;

  void SetUp() override {
    m->world().ensure_media("echo.img", 1 << 20);
    echo = std::make_shared<EchoComponent>(m->world().media_path("echo.img"));
    io.add_component("\\\\.\\Echo", echo);
    io.add_component("\\\\.\\EchoLocked", std::make_shared<Refuser>());
  }
  plat::Handle open(const std::string& path, std::uint32_t flags = plat::kFileAttributeNormal) {
    plat::OpenArgs a;
    a.flags = flags;
    plat::WinError e = 0;
    return io.open(path, a, e);
  }
};

TEST_F(Io, OpensGoToTheLongestMatchingPrefix) {
  struct Case {
    const char* path;
    plat::WinError error;
  };
  const Case cases[] = {
      {"\\\\.\\echo0", 0},                         // letter case ignored
      {"\\\\.\\EchoLocked0", plat::kErrorAccessDenied},  // longest prefix first
      {"\\\\.\\Echo-missing", plat::kErrorFileNotFound},
      {"\\\\.\\Nobody", plat::kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    // Starts at a value no row expects, so the rows with 0 also prove that a successful open
    // writes the error.
    plat::WinError e = 99;
    const plat::Handle h = io.open(c.path, plat::OpenArgs{}, e);
    EXPECT_EQ(e, c.error) << c.path;
    EXPECT_EQ(h != plat::kInvalidHandle, c.error == 0) << c.path;
    if (h != plat::kInvalidHandle) {
      EXPECT_TRUE(io.close(h));
    }
  }
  EXPECT_EQ(io.open_handles(), 0u);
  EXPECT_FALSE(io.close(12345));
}

TEST_F(Io, ReadWriteSeekAndSynchronousControls) {
  const plat::Handle h = open("\\\\.\\Echo0");
  ASSERT_NE(h, plat::kInvalidHandle);
  plat::WinError e = 0;
  std::uint64_t pos = 0;
  std::uint32_t n = 0;
  ASSERT_TRUE(io.seek(h, 4096, plat::SeekFrom::begin, pos, e));
  const std::uint8_t data[3] = {1, 2, 3};
  ASSERT_TRUE(io.write(h, data, n, e));
  EXPECT_EQ(n, 3u);
  // The write moved the position from 4096 to 4099, so going back 3 lands on the first byte
  // written.
  ASSERT_TRUE(io.seek(h, -3, plat::SeekFrom::current, pos, e));
  EXPECT_EQ(pos, 4096u);
  std::uint8_t back[3] = {};
  ASSERT_TRUE(io.read(h, back, n, e));
  EXPECT_EQ(std::memcmp(back, data, 3), 0);
  ASSERT_TRUE(io.seek(h, 0, plat::SeekFrom::end, pos, e));
  EXPECT_EQ(pos, 1u << 20);
  EXPECT_FALSE(io.seek(h, -1, plat::SeekFrom::begin, pos, e));
  EXPECT_EQ(e, plat::kErrorNegativeSeek);

  const std::uint8_t in[4] = {9, 8, 7, 6};
  std::uint8_t out[8] = {};
  ASSERT_TRUE(io.ioctl(h, 1, in, out, n, e));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out[3], 6);
  EXPECT_FALSE(io.ioctl(h, 77, in, out, n, e));
  EXPECT_EQ(e, plat::kErrorInvalidFunction);
  io.close(h);
}

// A handle opened for pending controls, with control 2 started and still running.
struct Pending : Io {
  plat::Handle h = plat::kInvalidHandle;
  std::uint8_t out[1] = {};
  plat::Overlapped ov;
  std::uint32_t n = 0;
  plat::WinError e = 0;

  // The base set-up registers the path opened here, so it runs first. If a fatal check fails,
  // GoogleTest skips the test body, which relies on a running request.
  void SetUp() override {
    Io::SetUp();
    h = open("\\\\.\\Echo0", plat::kFileFlagOverlapped);
    ASSERT_NE(h, plat::kInvalidHandle);
    // A false return with the pending error means started, not failed; the nonzero token marks ov
    // as tied to an unfinished request.
    ASSERT_FALSE(io.ioctl_overlapped(h, 2, {}, out, ov, n, e));
    ASSERT_EQ(e, plat::kErrorIoPending);
    ASSERT_NE(ov.token, 0u);
  }
};

TEST_F(Pending, ControlsCompleteLaterAndCanBeWaitedForWithABound) {
  // The gate is still shut, so neither wait can succeed, but the errors differ: a bound of 0 is a
  // poll and says incomplete, while 20 ms running out says timeout.
  EXPECT_FALSE(io.get_overlapped_result(h, ov, n, 0ms, e));
  EXPECT_EQ(e, plat::kErrorIoIncomplete);
  EXPECT_FALSE(io.get_overlapped_result(h, ov, n, 20ms, e));
  EXPECT_EQ(e, plat::kWaitTimeout);
  echo->release.set_value();
  ASSERT_TRUE(io.get_overlapped_result(h, ov, n, std::nullopt, e));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(ov.token, 0u);

  // Completing at once on an overlapped handle is a plain success.
  const std::uint8_t in[1] = {4};
  EXPECT_TRUE(io.ioctl_overlapped(h, 1, in, out, ov, n, e));
  EXPECT_EQ(ov.token, 0u);
  io.close(h);
}

TEST_F(Pending, CancelEndsAPendingControlAndFaultsFailCalls) {
  // The gate stays shut in this test. The unbounded wait below ends because the worker sees the
  // cancel flag after its current 1 ms wait and completes as aborted.
  ASSERT_TRUE(io.cancel_io(h, ov, e));
  EXPECT_FALSE(io.get_overlapped_result(h, ov, n, std::nullopt, e));
  EXPECT_EQ(e, plat::kErrorOperationAborted);

  // Hits control 1 once. The lower-case target has to match a handle opened as \\.\Echo0, and with
  // a count of 1 the second identical call reaches the component again.
  sim::Fault ioctl_fault;
  ioctl_fault.call = "device_io.ioctl";
  ioctl_fault.target = "echo";
  ioctl_fault.code = 1;
  ioctl_fault.error = plat::kErrorIoDevice;
  ioctl_fault.count = 1;
  m->faults().add(ioctl_fault);
  sim::Fault open_fault;
  open_fault.call = "device_io.open";
  open_fault.target = "\\\\.\\ECHO9";
  open_fault.error = plat::kErrorSharingViolation;
  m->faults().add(open_fault);
  const std::uint8_t in[1] = {1};
  EXPECT_FALSE(io.ioctl(h, 1, in, out, n, e));
  EXPECT_EQ(e, plat::kErrorIoDevice);
  EXPECT_TRUE(io.ioctl(h, 1, in, out, n, e));  // count used up
  EXPECT_EQ(open("\\\\.\\Echo9"), plat::kInvalidHandle);
  EXPECT_NE(open("\\\\.\\Echo8"), plat::kInvalidHandle);
}

}  // namespace

namespace {

// A device whose every call throws, as a component with a bug would.
class ThrowingFile : public sim::DeviceFile {
 public:
  void ioctl(std::shared_ptr<sim::IoctlRequest>) override { throw std::runtime_error("test: ioctl broke"); }
  sim::IoResult read(std::uint64_t, std::span<std::uint8_t>) override { throw std::runtime_error("test: read broke"); }
  sim::IoResult write(std::uint64_t, std::span<const std::uint8_t>) override { throw std::runtime_error("test: write broke"); }
  sim::IoResult flush() override { throw std::runtime_error("test: flush broke"); }
  std::optional<std::uint64_t> length() override { throw std::runtime_error("test: length broke"); }
  bool numa_node(std::uint16_t&, plat::WinError&) override { throw std::runtime_error("test: numa broke"); }
};

class ThrowingComponent : public sim::DeviceComponent {
 public:
  std::shared_ptr<sim::DeviceFile> open(std::string_view, const plat::OpenArgs&, plat::WinError&) override {
    return std::make_shared<ThrowingFile>();
  }
};

TEST_F(Io, AComponentThatThrowsAnswersAGeneralFailure) {
  io.add_component("\\\\.\\Broken", std::make_shared<ThrowingComponent>());
  const plat::Handle h = open("\\\\.\\Broken0");
  ASSERT_NE(h, plat::kInvalidHandle);
  std::uint8_t buf[4] = {};
  std::uint32_t n = 0;
  std::uint64_t pos = 0;
  std::uint16_t node = 0;
  // The seek goes from the end because that needs the file's length, and length() throws.
  const std::pair<const char*, std::function<bool(plat::WinError&)>> calls[] = {
      {"ioctl", [&](plat::WinError& e) { return io.ioctl(h, 1, {}, buf, n, e); }},
      {"read", [&](plat::WinError& e) { return io.read(h, buf, n, e); }},
      {"write", [&](plat::WinError& e) { return io.write(h, buf, n, e); }},
      {"flush", [&](plat::WinError& e) { return io.flush(h, e); }},
      {"seek from the end", [&](plat::WinError& e) { return io.seek(h, 0, plat::SeekFrom::end, pos, e); }},
      {"numa_node", [&](plat::WinError& e) { return io.numa_node(h, node, e); }},
  };
  for (const auto& [name, call] : calls) {
    plat::WinError e = 0;
    EXPECT_FALSE(call(e)) << name;
    EXPECT_EQ(e, plat::kErrorGenFailure) << name;
  }
  // The handle outlasts the six failures and still closes normally.
  EXPECT_TRUE(io.close(h));
}

}  // namespace
