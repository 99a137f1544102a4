// The process-level rules of the program: an exception escaping the event loop ends it with a
// non-zero code after logging it, SIGTERM and SIGINT become requests to quit, and without a
// session bus the claim on the data folder keeps the program to one instance.
#include "tests/support/testutils/EventLoopWait.h"
#include "tests/ui/CapturedLog.h"

#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/ui/ZVApplication.h"
#include "zvservices/ui/ZVQuitSignalWatcher.h"
#include "zvservices/ui/ZVSingleInstance.h"
#include "zvservices/ui/ZVStoreClaim.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <memory>
#include <stdexcept>

using namespace zvservices;
using zvtest::CapturedLog;
using zvtest::waitFor;

namespace {

// This program's application object is the guarded one, made before any test.
class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ui_application_test";
        static char *argv[] = {name, nullptr};
        app = new ZVApplication(argc, argv);
    }
    void TearDown() override { delete app; }
    ZVApplication *app = nullptr;
};
ApplicationEnvironment *const env =
    static_cast<ApplicationEnvironment *>(::testing::AddGlobalTestEnvironment(new ApplicationEnvironment));

TEST(Application, AnExceptionEscapingTheEventLoopIsLoggedAndEndsItNonZero) {
    auto log = std::make_shared<CapturedLog>();
    ZVLogger::turnLogOn();
    ZVLogger::sharedInstance().addOutput(log);
    QTimer::singleShot(0, [] { throw std::runtime_error("the device table is inconsistent"); });
    const int code = env->app->runEventLoop();
    ZVLogger::sharedInstance().removeAllOutputs();

    EXPECT_EQ(code, ZVApplication::kUncaughtExceptionExitCode);
    EXPECT_NE(code, 0);
    const QStringList lines = log->take();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        lines[0].startsWith("Unhandled exception occurred. Exception: the device table is inconsistent. Stack:\n"))
        << lines[0].toStdString();

    // A clean run afterwards ends with its own code.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    EXPECT_EQ(env->app->runEventLoop(), 0);
}

TEST(Application, SigtermAndSigintBecomeRequestsToQuit) {
    ZVQuitSignalWatcher watcher;
    ASSERT_TRUE(watcher.isActive());
    QList<int> received;
    QObject::connect(&watcher, &ZVQuitSignalWatcher::quitRequested, [&](int s) { received << s; });
    for (int s : {SIGTERM, SIGINT}) {
        ASSERT_EQ(std::raise(s), 0);  // the process lives on
        ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); })) << s;
        EXPECT_EQ(received, QList<int>{s});
        received.clear();
    }
}

TEST(Application, WithoutASessionBusTheClaimOnTheDataFolderKeepsOneInstance) {
    QTemporaryDir runtime;
    QTemporaryDir data;
    ASSERT_TRUE(runtime.isValid() && data.isValid());
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    const QDBusConnection noBus(QStringLiteral("zv-test-no-bus"));
    ASSERT_FALSE(noBus.isConnected());
    const QString id = QStringLiteral("com.example.ZvTestApp");
    {
        // What main() does: the bus first, then the store.
        ZVSingleInstance first(id, noBus);
        ASSERT_EQ(first.claim(), ZVSingleInstance::Claim::NoBus);
        ZVStoreClaim firstStore;
        ASSERT_EQ(firstStore.claim(), ZVStoreClaim::Result::Claimed);
        EXPECT_EQ(firstStore.folder(), data.path() + "/ZvServices");

        ZVSingleInstance second(id, noBus);
        EXPECT_EQ(second.claim(), ZVSingleInstance::Claim::NoBus);
        ZVStoreClaim secondStore;
        EXPECT_EQ(secondStore.claim(), ZVStoreClaim::Result::Held);
    }
    ZVStoreClaim afterTheFirstEnded;
    EXPECT_EQ(afterTheFirstEnded.claim(), ZVStoreClaim::Result::Claimed);
    EXPECT_TRUE(QDir(runtime.path()).isEmpty());  // no lock of its own beside the store's
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    qputenv("XDG_DATA_HOME", savedData);

    EXPECT_EQ(ZVSingleInstance::objectPathForAppId("com.drelmontlabs.ZVServices"), "/com/drelmontlabs/ZVServices");
    EXPECT_EQ(ZVSingleInstance::objectPathForAppId("org.my-app.App"), "/org/my_app/App");
}

}  // namespace
