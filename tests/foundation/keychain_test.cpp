// The password in a real Secret Service: a gnome-keyring-daemon on a private D-Bus session bus
// (dbus-run-session), never the user's own; and a private bus where no secret service answers.
// Skipped when they cannot be started here.
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVKeychainSecretStore.h"
#include "zvservices/foundation/ZVUserDefaults.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <future>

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

// The store's answers, waited for on the test's thread (they arrive on the store's own).
ZVSecretStore::ReadResult readNow(ZVSecretStore &store, const QString &key) {
    std::promise<ZVSecretStore::ReadResult> answer;
    store.readSecret(key, [&answer](const ZVSecretStore::ReadResult &r) { answer.set_value(r); });
    return answer.get_future().get();
}

ZVSecretStore::Status writeNow(ZVSecretStore &store, const QString &key, const QString &secret) {
    std::promise<ZVSecretStore::Status> answer;
    store.writeSecret(key, secret, [&answer](ZVSecretStore::Status s) { answer.set_value(s); });
    return answer.get_future().get();
}

ZVSecretStore::Status deleteNow(ZVSecretStore &store, const QString &key) {
    std::promise<ZVSecretStore::Status> answer;
    store.deleteSecret(key, [&answer](ZVSecretStore::Status s) { answer.set_value(s); });
    return answer.get_future().get();
}

void waitUntilKnown(ZVCredentialManager &account) {
    std::promise<void> known;
    account.whenPasswordKnown([&known] { known.set_value(); });
    known.get_future().get();
}

ZVUser kim() {
    ZVUser user;
    user.identifier = 1;
    user.username = "kim@example.org";
    return user;
}

// Runs the given child tests inside a private session bus, with or without a secret service.
void runInPrivateSession(const char *filter, bool withKeyring) {
    const QString runSession = QStandardPaths::findExecutable("dbus-run-session");
    const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
    if (runSession.isEmpty() || (withKeyring && daemon.isEmpty()))
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString unlock =
        withKeyring
            ? QStringLiteral("eval \"$(printf 'unlock' | \"$ZV_DAEMON\" --unlock --components=secrets)\" || exit %1\n")
                  .arg(kCannotStart)
            : QString();
    const QString script =
        unlock + QStringLiteral("exec \"$ZV_SELF\" --gtest_filter='%1'\n").arg(QLatin1String(filter));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_STATE_HOME", home.path() + "/state");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    env.insert("ZV_DAEMON", daemon);
    env.insert("ZV_SELF",
               QFile::decodeName(qgetenv("ZV_TEST_BINARY_DIR")) + "/tests/foundation/foundation_keychain_test");
    env.insert(kChildVariable, "1");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    // The keyring client answers through GLib's main loop, which the store's thread runs only
    // with Qt's GLib event dispatcher (the ThreadSanitizer preset turns that off elsewhere).
    env.remove("QT_NO_GLIB");
    QStringList arguments{"--", "sh", "-c", script};
    if (!withKeyring) {
        // A session bus that starts no service on demand: no secret service can come up.
        const QString config = home.path() + "/session.conf";
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        f.close();
        arguments.prepend("--config-file=" + config);
        // The keychain library's error path without a secret service leaves a few bytes of
        // GLib's behind (not ours); under the leak checker, those alone are forgiven.
        const QString leaks = home.path() + "/lsan.supp";
        QFile l(leaks);
        ASSERT_TRUE(l.open(QIODevice::WriteOnly));
        l.write("leak:libglib-2.0.so\n");
        l.close();
        env.insert("LSAN_OPTIONS", "suppressions=" + leaks);
    }
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(runSession, arguments);
    ASSERT_TRUE(child.waitForStarted(120000));
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    if (child.exitCode() == kCannotStart || output.contains("Failed to start message bus"))
        GTEST_SKIP() << "no private session bus here: " << output.constData();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();

    // No secret went into any settings file.
    QDirIterator it(home.path() + "/config", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("keyring-only-secret")) << f.fileName().toStdString();
    }
}

}  // namespace

// Runs inside the private session with a keyring that the test below sets up.
TEST(RealSecretServiceChild, PasswordRoundTrip) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs only inside the private session";
    app();
    auto store = std::make_shared<ZVKeychainSecretStore>(QStringLiteral("zvservices-test"), std::chrono::seconds(10));
    EXPECT_EQ(readNow(*store, "absent").status, ZVSecretStore::Status::NotFound);
    // Answers come on the store's own thread, never inside the call.
    std::promise<QThread *> answeredOn;
    store->readSecret(
        "absent", [&answeredOn](const ZVSecretStore::ReadResult &) { answeredOn.set_value(QThread::currentThread()); });
    const QThread *storeThread = answeredOn.get_future().get();
    EXPECT_NE(storeThread, QThread::currentThread());
    EXPECT_EQ(storeThread->objectName(), "ZVKeychainSecretStore");
    ASSERT_EQ(writeNow(*store, "k", QString::fromUtf8("pä$$ wörd")), ZVSecretStore::Status::Ok);
    const auto read = readNow(*store, "k");
    EXPECT_EQ(read.status, ZVSecretStore::Status::Ok);
    EXPECT_EQ(read.secret, QString::fromUtf8("pä$$ wörd"));
    EXPECT_EQ(deleteNow(*store, "k"), ZVSecretStore::Status::Ok);
    EXPECT_EQ(readNow(*store, "k").status, ZVSecretStore::Status::NotFound);
    EXPECT_EQ(deleteNow(*store, "k"), ZVSecretStore::Status::Ok);

    // The account store over it: signed in across a restart, the password in no settings file.
    {
        ZVCredentialManager account(store);
        EXPECT_TRUE(account.saveCredential(kim(), "keyring-only-secret"));
    }
    ZVCredentialManager again(store);
    waitUntilKnown(again);
    EXPECT_TRUE(again.isUserSignedIn());
    EXPECT_EQ(again.getPassword(), "keyring-only-secret");
    EXPECT_EQ(again.keyringState(), ZVCredentialManager::KeyringState::Available);
    QFile settings(ZVUserDefaults::settingsFilePath());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settings.readAll().contains("keyring-only-secret"));
    EXPECT_TRUE(again.deleteCredential());
    EXPECT_EQ(readNow(*store, ZVCredentialManager::kPasswordKey).status, ZVSecretStore::Status::NotFound);
}

// Runs inside a private session bus where no secret service answers.
TEST(RealSecretServiceChild, NoKeyring) {
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs only inside the private session";
    app();
    auto store = std::make_shared<ZVKeychainSecretStore>(QStringLiteral("zvservices-test"), std::chrono::seconds(10));
    {
        ZVCredentialManager first(store);
        EXPECT_TRUE(first.saveCredential(kim(), "keyring-only-secret"));  // the user is stored all the same
        EXPECT_TRUE(first.isUserSignedIn());
    }
    ZVCredentialManager account(store);
    EXPECT_FALSE(account.isUserSignedIn());  // answered at once, while the keyring is being asked
    waitUntilKnown(account);
    EXPECT_EQ(account.keyringState(), ZVCredentialManager::KeyringState::Unavailable);
    EXPECT_FALSE(account.isUserSignedIn());
    EXPECT_TRUE(account.currentUser().has_value());
}

TEST(RealSecretService, RoundTripInPrivateSession) {
    if (!qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "already inside the private session";
    runInPrivateSession("RealSecretServiceChild.PasswordRoundTrip", true);
}

TEST(RealSecretService, NoKeyringInPrivateSession) {
    if (!qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "already inside the private session";
    runInPrivateSession("RealSecretServiceChild.NoKeyring", false);
}
