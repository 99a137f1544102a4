// Reachability: the shared monitor's host probe against a local listener, how the network
// information backend's answers read, and the fake behind the shared interface.
#include "zvservices/engine/ZVNetworkReachability.h"
#include "zvservices/engine/ZVReachability.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include "tests/cloud/CloudTestSupport.h"
#include "tests/support/systemfakes/FakeReachability.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvconfig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include <cstdlib>

using namespace zvservices;
using namespace zvtest;
using namespace std::chrono_literals;

namespace {

// Counts "OnReachabilityChanged" and checks each arrives on the main thread.
class ChangeCounter {
public:
    // Registers as soon as the counter is built, so a notification posted before construction is
    // never counted.
    ChangeCounter() {
        ZVNotificationCenter::defaultCenter().addObserver(
            kOnReachabilityChanged, &context_, [this](const ZVNotification &) {
                ++count;
                // The flag only ever goes from true to false: a single delivery off the
                // application's thread keeps it false for the rest of the test.
                allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
            });
    }
    int count = 0;
    bool allOnMainThread = true;

private:
    // Its address is the context the observer is registered under, and it lives exactly as long as
    // the counter that the callback's captured this points to.
    QObject context_;
};

TEST(Reachability, BackendAnswers) {
    using R = QNetworkInformation::Reachability;
    // No answer and Unknown both count as reachable; of the known states only Online does, while
    // Disconnected, Local and Site do not.
    const struct {
        std::optional<R> answer;
        bool reachable;
    } cases[] = {{std::nullopt, true},     {R::Unknown, true}, {R::Online, true},
                 {R::Disconnected, false}, {R::Local, false},  {R::Site, false}};
    // The streamed number names the failing case; an absent answer prints as -1.
    for (const auto &c : cases)
        EXPECT_EQ(ZVNetworkReachability::internetReachableFrom(c.answer), c.reachable) << int(c.answer.value_or(R(-1)));
}

TEST(Reachability, ProbeHostFromBuildSettingOrEnvironment) {
    const struct {
        const char *environment;
        QString host;
        quint16 port;
    } cases[] = {{nullptr, zvconfig::kReachabilityHost, 443},
                 {"127.0.0.1:8080", "127.0.0.1", 8080},
                 {"[::1]:8443", "::1", 8443},
                 {"probe.example.org", "probe.example.org", 443}};
    // The variable is set or cleared before each read, so no case inherits the previous one's
    // value; it is unset at the end for the tests after this one.
    for (const auto &c : cases) {
        if (c.environment)
            ::setenv("ZV_REACHABILITY_HOST", c.environment, 1);
        else
            ::unsetenv("ZV_REACHABILITY_HOST");
        const auto options = ZVNetworkReachability::defaultOptions();
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.port, c.port);
    }
    ::unsetenv("ZV_REACHABILITY_HOST");
}

TEST(Reachability, HostProbeFollowsTheHostAndRetriesWhileItIsAway) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    ChangeCounter changes;

    ZVNetworkReachability::Options options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = port;
    // With the backend off, isInternetReachable is true from the start, so overall reachability
    // here depends on the host probe alone.
    options.useNetworkInformation = false;
    options.probeTimeoutMs = 5000;
    // A short retry interval lets a retry find the reopened listener quickly.
    options.retryIntervalMs = 20;
    auto monitor = ZVNetworkReachability::create(options);
    EXPECT_FALSE(monitor->isHostReachable());  // not before the first probe has answered
    EXPECT_TRUE(monitor->isInternetReachable());
    monitor->start();
    ASSERT_TRUE(waitFor([&] { return monitor->isReachable(); }));
    ASSERT_TRUE(waitFor([&] { return changes.count == 1; }));

    server.close();
    // Asks for a fresh check right after the close instead of waiting for a scheduled one.
    monitor->probe();
    ASSERT_TRUE(waitFor([&] { return !monitor->isHostReachable(); }));
    ASSERT_TRUE(waitFor([&] { return changes.count == 2; }));

    // Back on the same port: a retry notices without being asked.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, port));
    ASSERT_TRUE(waitFor([&] { return monitor->isHostReachable(); }));
    ASSERT_TRUE(waitFor([&] { return changes.count == 3; }));
    // Gives retries 100 ms to run; the count staying at 3 shows that repeated successful probes
    // post nothing.
    spin(100ms);
    EXPECT_EQ(changes.count, 3);  // no news while nothing changes
    EXPECT_TRUE(changes.allOnMainThread);
}

TEST(Reachability, SharedObjectCanBeAFakeThatTheTestFlips) {
    auto fake = std::make_shared<FakeReachability>(true, true);
    ZVReachability::setShared(fake);
    EXPECT_EQ(ZVReachability::shared(), fake);
    ChangeCounter changes;
    fake->setHostReachable(false);
    EXPECT_FALSE(ZVReachability::shared()->isReachable());
    // The state changes at once, but the notification is queued, so the count is still 0 here.
    EXPECT_EQ(changes.count, 0);  // delivered later, never inside the change
    ASSERT_TRUE(waitFor([&] { return changes.count == 1; }));
    // A repeated false changes nothing; each of the next three calls flips a state, so 1 + 3 = 4
    // notifications in all.
    fake->setHostReachable(false);  // no change, no news
    fake->setInternetReachable(false);
    fake->setInternetReachable(true);
    fake->setHostReachable(true);
    ASSERT_TRUE(waitFor([&] { return changes.count == 4; }));
    EXPECT_TRUE(ZVReachability::shared()->isReachable());
    EXPECT_TRUE(changes.allOnMainThread);
    // Clears the shared object so later tests do not see the fake.
    ZVReachability::setShared(nullptr);
}

}  // namespace
