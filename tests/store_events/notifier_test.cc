/*
 * Follows resource-change kinds from notify, which collects them, to push_pending, which hands the
 * collected set as one message to the listeners registered at that moment. The listeners store
 * what they receive, and the tests compare those stored messages afterwards. Fixture tests have a
 * notifier of their own, so nothing stays pending from one test to the next; the last test uses
 * the process-wide instance instead and resets it.
 */
#include "store/resource_notifier.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_system.h"
#include "tarvoapi_async.pb.h"

namespace {

using Kinds = std::vector<tvapi::ResourceType>;

class RecordingListener : public ResourceUpdateListener {
 public:
  void on_resource_change(tvapi::ResourceChangeInfo info) override {
    Kinds kinds;
    // A repeated enum field of a protobuf message yields plain ints, hence the cast back.
    for (int t : info.types()) kinds.push_back(static_cast<tvapi::ResourceType>(t));
    // One entry per message, so the outer size counts messages and each inner vector keeps the
    // order of the kinds.
    received.push_back(kinds);
  }
  std::vector<Kinds> received;
};

class NotifierTest : public ::testing::Test {
 protected:
  // Declared first, so it is built before the notifier and destroyed after it.
  StoreFixture fx;
  ResourceUpdateNotifier notifier;
  RecordingListener a, b;
};

TEST_F(NotifierTest, MergesPendingKindsIntoOneMessageInAscendingOrder) {
  notifier.add_listener(&a);
  notifier.add_listener(&b);
  EXPECT_EQ(notifier.notify({tvapi::TARVO_DG, tvapi::TARVO_PD}), 0);
  EXPECT_EQ(notifier.notify({tvapi::TARVO_VD, tvapi::TARVO_DG}), 0);
  EXPECT_EQ(notifier.notify({}), 0);
  notifier.push_pending();
  // The calls gave DG, PD, VD, DG: the repeated DG appears once, and the order follows the enum
  // values, not arrival. The empty notify added nothing.
  const std::vector<Kinds> expected = {{tvapi::TARVO_PD, tvapi::TARVO_DG, tvapi::TARVO_VD}};
  EXPECT_EQ(a.received, expected);
  EXPECT_EQ(b.received, expected);  // each its own copy

  notifier.push_pending();  // nothing pending: nothing sent
  EXPECT_EQ(a.received.size(), 1u);
}

TEST_F(NotifierTest, ListenersSeeOnlyWhatIsPendingWhileTheyAreRegistered) {
  notifier.notify({tvapi::TARVO_CC});
  notifier.push_pending();  // no listener: dropped
  notifier.add_listener(&a);
  // Would deliver TARVO_CC if the push without listeners had kept it.
  notifier.push_pending();
  EXPECT_TRUE(a.received.empty());

  notifier.notify({tvapi::SERVICE_STATUS});
  notifier.add_listener(&b);  // joins between notification and push: gets it
  notifier.add_listener(&b);  // twice is once
  notifier.push_pending();
  EXPECT_EQ(b.received, (std::vector<Kinds>{{tvapi::SERVICE_STATUS}}));

  notifier.remove_listener(&b);  // one removal unregisters it
  RecordingListener never_added;
  notifier.remove_listener(&never_added);
  notifier.notify({tvapi::TARVO_CX});
  notifier.push_pending();
  EXPECT_EQ(b.received.size(), 1u);
  // SERVICE_STATUS and TARVO_CX; the early TARVO_CC never reached it.
  EXPECT_EQ(a.received.size(), 2u);
  const std::string log = fx.log_text();
  EXPECT_NE(log.find("debug [ResourceUpdateNotifier] Listener added."), std::string::npos);
  EXPECT_NE(log.find("debug [ResourceUpdateNotifier] Listener removed."), std::string::npos);
}

TEST_F(NotifierTest, UnknownKindIsRefusedAtNotifyAndLaterPushesStillWork) {
  notifier.add_listener(&a);
  const auto unknown9 = static_cast<tvapi::ResourceType>(9);
  const auto unknown_neg = static_cast<tvapi::ResourceType>(-1);
  // The error result does not undo the call: the known kinds on both sides of the unknown ones
  // stay pending and go out with the next push.
  EXPECT_EQ(notifier.notify({tvapi::TARVO_ET, unknown9, unknown_neg, tvapi::TARVO_RT}), -22);
  EXPECT_NE(fx.log_text().find("error [ResourceUpdateNotifier] Unknown ResourceType 9 refused."), std::string::npos);
  notifier.push_pending();
  notifier.notify({tvapi::TARVO_ND, tvapi::TARVO_SD});
  notifier.push_pending();
  const std::vector<Kinds> expected = {{tvapi::TARVO_ET, tvapi::TARVO_RT}, {tvapi::TARVO_ND, tvapi::TARVO_SD}};
  EXPECT_EQ(a.received, expected);
}

// The streaming reactor names its callback on_update; the notifier reaches it all the same.
class OnUpdateListener : public ResourceUpdateListener {
 public:
  void on_update(tvapi::ResourceChangeInfo info) override { received.push_back(info.types_size()); }
  std::vector<int> received;
};

TEST_F(NotifierTest, AListenerMayImplementOnUpdateInstead) {
  OnUpdateListener c;
  notifier.add_listener(&c);
  notifier.add_listener(&a);
  notifier.notify({tvapi::TARVO_PD, tvapi::TARVO_CC});
  notifier.push_pending();
  // One message with two kinds: the braces make a vector holding the value 2, not two elements.
  EXPECT_EQ(c.received, std::vector<int>{2});
  EXPECT_EQ(a.received, (std::vector<Kinds>{{tvapi::TARVO_PD, tvapi::TARVO_CC}}));
}

TEST(NotifierInstance, OnePerProcessUntilReset) {
  auto first = ResourceUpdateNotifier::instance();
  EXPECT_EQ(ResourceUpdateNotifier::instance(), first);
  ResourceUpdateNotifier::reset_instance();
  EXPECT_NE(ResourceUpdateNotifier::instance(), first);
  // The comparison above created a new instance; this keeps it from lasting into later tests.
  ResourceUpdateNotifier::reset_instance();
}

}  // namespace
