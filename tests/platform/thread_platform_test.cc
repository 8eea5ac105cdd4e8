#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "plat/platform.h"

namespace {

// Platforms without interfaces: only who answers platform() matters here.
std::shared_ptr<plat::Platform> empty_platform() { return std::make_shared<plat::Platform>(); }

TEST(ThreadPlatform, ASwapLeavesARunningThreadOnThePlatformItStartedWith) {
  auto a = empty_platform();
  plat::ScopedPlatform on_a(a);
  const plat::Platform* const raw_a = a.get();
  std::weak_ptr<plat::Platform> weak_a = a;

  std::promise<void> swapped;
  std::shared_future<void> go = swapped.get_future().share();
  const plat::Platform* seen = nullptr;
  const plat::Platform* seen_ref = nullptr;
  const plat::Platform* nested = nullptr;
  const plat::Platform* after_nested = nullptr;
  auto c = empty_platform();
  std::thread t = plat::start_thread([&] {
    go.wait();
    seen = plat::platform_ptr().get();
    seen_ref = &plat::platform();
    {
      plat::ThreadPlatform inner(c);
      nested = plat::platform_ptr().get();
    }
    after_nested = plat::platform_if_made().get();
  });

  // The test swaps the platform and lets go of the old one while the thread runs.
  auto b = empty_platform();
  plat::set_platform(b);
  a.reset();
  EXPECT_FALSE(weak_a.expired()) << "the running thread keeps its platform alive";
  swapped.set_value();
  t.join();

  EXPECT_EQ(seen, raw_a);
  EXPECT_EQ(seen_ref, raw_a);
  EXPECT_EQ(nested, c.get());
  EXPECT_EQ(after_nested, raw_a);  // the inner scope put the thread's own back
  EXPECT_EQ(plat::platform_ptr(), b);  // other threads see the swap
  EXPECT_TRUE(weak_a.expired()) << "the ended thread let go of it";
}

}  // namespace
