#include "common/callback_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

enum class Then { kRunAll, kClear, kDestroy };

struct ListCase {
  const char* name;
  std::vector<char> adds;  // callbacks in the order they are added; 'X' throws, '0' is an empty entry
  Then then;
  bool throws;             // run_all raises
  std::string calls;       // callbacks called, in order (a throwing one counts as called)
  std::size_t left;        // entries still in the list afterwards
  std::string at_end;      // what destruction of the list calls afterwards
};

class CallbackListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(CallbackListTable, RunsNewestFirstAndEachEntryOnce) {
  const ListCase& c = GetParam();
  std::string calls;
  auto list = std::make_unique<CallbackList>();
  for (char id : c.adds) {
    if (id == '0') {
      list->add(CallbackList::Callback{});
    } else {
      list->add([&calls, id] {
        calls += id;
        if (id == 'X') throw std::runtime_error("undo failed");
      });
    }
  }

  switch (c.then) {
    case Then::kRunAll:
      if (c.throws) {
        EXPECT_ANY_THROW(list->run_all());
      } else {
        EXPECT_NO_THROW(list->run_all());
      }
      break;
    case Then::kClear:
      list->clear();
      break;
    case Then::kDestroy:
      break;
  }
  if (c.then != Then::kDestroy) {
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(list->size(), c.left);
    calls.clear();
  }
  list.reset();  // never throws, whatever is left
  EXPECT_EQ(calls, c.then == Then::kDestroy ? c.calls : c.at_end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackListTable,
    ::testing::Values(
        ListCase{"RunAll", {'A', 'B', 'C'}, Then::kRunAll, false, "CBA", 0, ""},
        ListCase{"RunAllEmpty", {}, Then::kRunAll, false, "", 0, ""},
        ListCase{"ClearThenDestroy", {'A', 'B'}, Then::kClear, false, "", 0, ""},
        ListCase{"DestroyRunsRemaining", {'A', 'B', 'C'}, Then::kDestroy, false, "CBA", 0, ""},
        // The failing entry and those before it are gone; the rest run once, at destruction.
        ListCase{"ThrowKeepsNotYetRun", {'A', 'X', 'C'}, Then::kRunAll, true, "CX", 1, "A"},
        ListCase{"EmptyEntryRaises", {'A', '0', 'C'}, Then::kRunAll, true, "C", 1, "A"},
        ListCase{"DestroySurvivesThrow", {'A', 'X', 'C'}, Then::kDestroy, false, "CXA", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallbackList, UsableAfterRunAndAfterFailure) {
  CallbackList list;
  std::string calls;
  list.add([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(list.run_all(), std::runtime_error);
  // The mutex was released: the list takes new entries and runs them.
  list.add([&] { calls += 'A'; });
  list.add([&] { calls += 'B'; });
  list.run_all();
  list.run_all();
  EXPECT_EQ(calls, "BA");
}

}  // namespace
