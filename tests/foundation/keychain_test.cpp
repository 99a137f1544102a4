// The password in a real Secret Service: a gnome-keyring-daemon on a private D-Bus session bus
// (dbus-run-session), never the user's own. Skipped when the daemon cannot be started here.
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVKeychainSecretStore.h"
#include "zvservices/foundation/ZVUserDefaults.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zvservices;

namespace {

constexpr int kCannotStart = 77;
const char kChildVariable[] = "ZV_KEYRING_TEST_CHILD";

QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "keychain_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = new QCoreApplication(argc, argv);
    return *instance;
}

} // namespace

// Runs inside the private session that the test below sets up.
TEST(RealSecretServiceChild, PasswordRoundTrip) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs only inside the private session";
    app();
    auto store = std::make_shared<ZVKeychainSecretStore>(QStringLiteral("zvservices-test"), std::chrono::seconds(10));
    EXPECT_EQ(store->readSecret("absent").status, ZVSecretStore::Status::NotFound);
    ASSERT_EQ(store->writeSecret("k", QString::fromUtf8("pä$$ wörd")), ZVSecretStore::Status::Ok);
    const auto read = store->readSecret("k");
    EXPECT_EQ(read.status, ZVSecretStore::Status::Ok);
    EXPECT_EQ(read.secret, QString::fromUtf8("pä$$ wörd"));
    EXPECT_EQ(store->deleteSecret("k"), ZVSecretStore::Status::Ok);
    EXPECT_EQ(store->readSecret("k").status, ZVSecretStore::Status::NotFound);
    EXPECT_EQ(store->deleteSecret("k"), ZVSecretStore::Status::Ok);

    // The account store over it: signed in across a restart, the password in no settings file.
    ZVUser user;
    user.identifier = 1;
    user.username = "kim@example.org";
    {
        ZVCredentialManager account(store);
        EXPECT_TRUE(account.saveCredential(user, "keyring-only-secret"));
    }
    ZVCredentialManager again(store);
    EXPECT_TRUE(again.isUserSignedIn());
    EXPECT_EQ(again.getPassword(), "keyring-only-secret");
    QFile settings(ZVUserDefaults::settingsFilePath());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settings.readAll().contains("keyring-only-secret"));
    again.deleteCredential();
    EXPECT_EQ(store->readSecret(ZVCredentialManager::kPasswordKey).status, ZVSecretStore::Status::NotFound);
}

TEST(RealSecretService, RoundTripInPrivateSession) {
    if (!qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "already inside the private session";
    const QString runSession = QStandardPaths::findExecutable("dbus-run-session");
    const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
    if (runSession.isEmpty() || daemon.isEmpty())
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString script = QStringLiteral(
        "eval \"$(printf 'unlock' | \"$ZV_DAEMON\" --unlock --components=secrets)\" || exit %1\n"
        "exec \"$ZV_SELF\" --gtest_filter='RealSecretServiceChild.*'\n").arg(kCannotStart);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_STATE_HOME", home.path() + "/state");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    env.insert("ZV_DAEMON", daemon);
    env.insert("ZV_SELF", QFile::decodeName(qgetenv("ZV_TEST_BINARY_DIR")) + "/tests/foundation/foundation_keychain_test");
    env.insert(kChildVariable, "1");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(runSession, {"--", "sh", "-c", script});
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    if (child.exitCode() == kCannotStart || output.contains("Failed to start message bus"))
        GTEST_SKIP() << "no private secret service here: " << output.constData();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();

    // The secret went to the private keyring, not into any settings file.
    QDirIterator it(home.path() + "/config", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("keyring-only-secret")) << f.fileName().toStdString();
    }
}
