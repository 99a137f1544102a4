// The result fan-out: one listing per subscriber, subscription order, delivery later on the main
// thread from any thread, a throwing subscriber, subscriptions changing during deliveries.

#include "tests/engine/EngineTestSupport.h"

#include "zvservices/engine/ZVDeviceCommandNotifyer.h"

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace zvservices;
using namespace enginetest;

namespace {

// Builds a device record that carries only a serial, which is all these tests use to tell one
// delivery from another.
ZVDeviceInfo record(const char *serial) {
    ZVDeviceInfo r;
    r.setSerial(serial);
    return r;
}

/// Appends its name to a shared journal, and can throw.
class Journaled : public ZVDeviceCommandDelegate {
public:
    // The journal is held by reference, so it must outlive every delivery to this subscriber; each
    // test declares it before the notifier for that reason.
    Journaled(std::string name, std::vector<std::string> &journal, bool throws = false)
        : name_(std::move(name)), journal_(journal), throws_(throws) {}
    // Only the identify callback is overridden. The name is written before the throw, so the
    // journal shows that a throwing subscriber was still reached.
    void onIdentifyDeviceCompleted(const ZVDeviceInfo &, bool) override {
        journal_.push_back(name_);
        if (throws_)
            throw std::runtime_error("subscriber failure");
    }

private:
    std::string name_;
    std::vector<std::string> &journal_;
    bool throws_;
};

}  // namespace

// Adding the same subscriber twice, or adding null, leaves the list at {a, b}. Removing a
// subscriber that was never added, or null, changes nothing.
TEST(ZVDeviceCommandNotifyer, SubscribersAreListedOnceAndUnknownRemovalsDoNothing) {
    auto notifier = ZVDeviceCommandNotifyer::create();
    auto a = std::make_shared<RecordingSubscriber>();
    auto b = std::make_shared<RecordingSubscriber>();
    notifier->addDeviceCommandDelegate(a);
    notifier->addDeviceCommandDelegate(b);
    notifier->addDeviceCommandDelegate(a);
    notifier->addDeviceCommandDelegate(nullptr);
    EXPECT_EQ(notifier->commandNotificationDelegates(), (std::vector<std::shared_ptr<ZVDeviceCommandDelegate>>{a, b}));

    notifier->removeDeviceCommandDelegate(std::make_shared<RecordingSubscriber>());
    notifier->removeDeviceCommandDelegate(nullptr);
    EXPECT_EQ(notifier->commandNotificationDelegates().size(), 2u);

    // Delivery is asynchronous, so the test polls until both subscribers have one entry before it
    // removes a.
    notifier->notifyResetDeviceCompleted(record("S1"), true);
    ASSERT_TRUE(waitFor([&] { return a->size() == 1 && b->size() == 1; }));
    notifier->removeDeviceCommandDelegate(a);
    notifier->notifyResetDeviceCompleted(record("S1"), false);
    ASSERT_TRUE(waitFor([&] { return b->size() == 2; }));
    // This gives a late or duplicate delivery time to reach a before its count is checked.
    spin(20ms);
    EXPECT_EQ(a->size(), 1u);  // listed once, so called once; removed, so not called again
}

TEST(ZVDeviceCommandNotifyer, DeliversLaterOnTheMainThreadInSubscriptionOrderPastAThrowingSubscriber) {
    app();
    std::vector<std::string> journal;
    auto notifier = ZVDeviceCommandNotifyer::create();
    notifier->addDeviceCommandDelegate(std::make_shared<Journaled>("first", journal, /*throws=*/true));
    notifier->addDeviceCommandDelegate(std::make_shared<Journaled>("second", journal));
    notifier->addDeviceCommandDelegate(std::make_shared<ZVDeviceCommandDelegate>());  // implements nothing
    auto recorder = std::make_shared<RecordingSubscriber>();
    notifier->addDeviceCommandDelegate(recorder);

    // Posted from the main thread itself, yet nothing runs inside the call. The journal stays
    // empty until the event loop delivers.
    notifier->notifyIdentifyDeviceCompleted(record("S1"), true);
    EXPECT_TRUE(journal.empty());  // never inside the call, even on the main thread
    // A post from another thread must also end up on the main thread. Joining first fixes S1
    // before S2 in posting order.
    std::thread worker([&] { notifier->notifyIdentifyDeviceCompleted(record("S2"), false); });
    worker.join();
    ASSERT_TRUE(waitFor([&] { return recorder->size() == 2; }));
    // Each post gives "first" then "second". The throw in the first subscriber does not stop the
    // second, and the bare delegate overrides nothing, so it adds no entry.
    EXPECT_EQ(journal, (std::vector<std::string>{"first", "second", "first", "second"}));
    const auto heard = recorder->heard();
    EXPECT_EQ(heard[0].serial, "S1");
    EXPECT_TRUE(heard[0].success);
    EXPECT_EQ(heard[1].serial, "S2");
    EXPECT_FALSE(heard[1].success);
    EXPECT_TRUE(heard[0].onMainThread && heard[1].onMainThread);
}

// Twelve posts, one per callback, must arrive in posting order, each under its own callback name.
TEST(ZVDeviceCommandNotifyer, EveryCallbackReachesItsMatchingOperation) {
    auto notifier = ZVDeviceCommandNotifyer::create();
    auto recorder = std::make_shared<RecordingSubscriber>();
    notifier->addDeviceCommandDelegate(recorder);
    const auto r = record("S1");
    notifier->notifyGotBatteryLevelForDevice(r, 55);
    notifier->notifySetClockForDeviceCompleted(r, true);
    notifier->notifyIdentifyDeviceCompleted(r, true);
    notifier->notifyEraseDeviceCompleted(r, true);
    notifier->notifyResetDeviceCompleted(r, true);
    notifier->notifyUpdateDeviceCompleted(r, true);
    // The recorder keeps progress fractions as thousandths: 0.5f is heard as 500, and 0.25f later
    // as 250.
    notifier->notifyUpdateDeviceInProgress(r, 0.5f);
    notifier->notifyGetSessionListForDeviceCompleted(r, true, ZVSessionList(3));
    notifier->notifyAssignDefaultUser(r, true, 7);
    notifier->notifyGetDefaultUser(r, false, kZVNoUserId);
    // Recovery callbacks take a null device and are still delivered.
    notifier->notifyRecoverDeviceCompleted(nullptr, true);
    notifier->notifyRecoverDeviceInProgress(nullptr, 0.25f);
    ASSERT_TRUE(waitFor([&] { return recorder->size() == 12; }));
    EXPECT_EQ(recorder->names(),
              (std::vector<std::string>{"battery", "clock", "identify", "erase", "reset", "update", "updateProgress",
                                        "sessions", "assign", "getUser", "recover", "recoverProgress"}));
    const auto heard = recorder->heard();
    EXPECT_EQ(heard[0].value, 55);
    EXPECT_EQ(heard[6].value, 500);
    EXPECT_EQ(heard[7].sessions, 3u);
    EXPECT_EQ(heard[8].value, 7);
    // The no-user id travels through the signed value field and must compare equal once it is cast
    // back to unsigned.
    EXPECT_EQ(uint64_t(heard[9].value), kZVNoUserId);
    EXPECT_EQ(heard[11].value, 250);
}

TEST(ZVDeviceCommandNotifyer, QueuedDeliveriesOfADestroyedNotifierAreDropped) {
    auto notifier = ZVDeviceCommandNotifyer::create();
    auto recorder = std::make_shared<RecordingSubscriber>();
    notifier->addDeviceCommandDelegate(recorder);
    notifier->notifyEraseDeviceCompleted(record("S1"), true);
    // The notifier is destroyed before the event loop runs, so the queued erase delivery must
    // never reach the recorder.
    notifier.reset();
    spin(20ms);
    EXPECT_EQ(recorder->size(), 0u);
}

// One thread keeps adding and removing throwaway subscribers while another posts 200 battery
// levels. The steady subscriber must get all 200, in order.
TEST(ZVDeviceCommandNotifyer, SubscriptionsMayChangeFromOtherThreadsDuringDeliveries) {
    auto notifier = ZVDeviceCommandNotifyer::create();
    auto steady = std::make_shared<RecordingSubscriber>();
    notifier->addDeviceCommandDelegate(steady);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            auto passing = std::make_shared<RecordingSubscriber>();
            notifier->addDeviceCommandDelegate(passing);
            notifier->removeDeviceCommandDelegate(passing);
        }
    });
    std::thread poster([&] {
        for (int i = 0; i < 200; ++i)
            notifier->notifyGotBatteryLevelForDevice(record("S1"), i);
    });
    poster.join();
    // The churn thread is stopped only after the wait, so subscriptions keep changing during every
    // delivery.
    const bool all = waitFor([&] { return steady->size() == 200; });
    stop = true;
    churn.join();
    // The assertion comes after churn.join() so that a failure does not leave a running thread
    // behind.
    ASSERT_TRUE(all);
    const auto heard = steady->heard();
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(heard[std::size_t(i)].value, i);  // in the order they were made
}
