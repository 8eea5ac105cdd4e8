// The end-to-end program runs in a network namespace of its own with only the loopback up, so
// the services it starts listen on the specified 127.0.0.1:50056 without meeting anything else
// there. ctest runs each test case as a process of its own, hence each in its own namespace.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

bool g_own_network = false;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
    g_own_network = true;
  } else {
    std::fprintf(stderr, "e2e: no network namespace of its own (needs root, unshare and ip): tests skip\n");
  }
  return RUN_ALL_TESTS();
}
