// The settings and account stores under a temporary home, with an in-memory secret store.
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVModelBuilder.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/foundation/ZVUserDefaults.h"

#include "tests/foundation/LogCapture.h"

#include "zvconfig.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zvservices;

namespace {

class TemporaryHome : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        for (const char *var : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"})
            qputenv(var, (home.path() + "/" + var).toUtf8());
        qunsetenv("ZV_SERVER_URL");
        qunsetenv("ZV_FW_FILE_URL");
    }
    QVariant stored(const char *key) { return ZVUserDefaults::open()->value(QLatin1String(key)); }
    bool hasStored(const char *key) { return ZVUserDefaults::open()->contains(QLatin1String(key)); }

    // Every file under the temporary home that contains text.
    QStringList filesContaining(const QByteArray &text) {
        QStringList hits;
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
                hits << f.fileName();
        }
        return hits;
    }

    QTemporaryDir home;
};

ZVUser signedInUser() {
    ZVUser u;
    u.identifier = 7;
    u.username = "ann@example.org";
    u.email = "ann@example.org";
    u.firstName = "Ann";
    u.uri = "/api/user/7/";
    return u;
}

}  // namespace

using PreferencesStore = TemporaryHome;

TEST_F(PreferencesStore, FreshDefaults) {
    ZVPreferencesManager prefs;
    EXPECT_TRUE(prefs.getAllowLog());
    EXPECT_FALSE(prefs.getAutoStart());
    EXPECT_FALSE(prefs.getAutoSync());
    EXPECT_FALSE(prefs.getAutoStore());
    EXPECT_FALSE(prefs.isAutoStartSet());
    EXPECT_FALSE(prefs.isAutoSyncSet());
    EXPECT_FALSE(prefs.isAutoStoreSet());
    EXPECT_FALSE(prefs.getAutoUpdate());
    EXPECT_EQ(prefs.getApiVersion(), "4.2.0");
    EXPECT_FALSE(hasStored("Api Version"));

    // The addresses are stored at their first read.
    EXPECT_FALSE(hasStored("Server Url"));
    EXPECT_EQ(prefs.getServerUrl(), QString::fromUtf8(zvconfig::kServerUrl));
    EXPECT_EQ(stored("Server Url").toString(), QString::fromUtf8(zvconfig::kServerUrl));
    EXPECT_EQ(prefs.getServerFileUrl(), QString::fromUtf8(zvconfig::kFwFileUrl));
    EXPECT_EQ(stored("Fw File Url").toString(), QString::fromUtf8(zvconfig::kFwFileUrl));
    EXPECT_TRUE(QFile::exists(ZVUserDefaults::settingsFilePath()));
}

TEST_F(PreferencesStore, SettersAndResets) {
    ZVPreferencesManager prefs;
    prefs.setAutoSync(false);
    EXPECT_TRUE(prefs.isAutoSyncSet());
    EXPECT_FALSE(prefs.getAutoSync());
    prefs.setAutoStore(true);
    EXPECT_TRUE(prefs.getAutoStore());

    prefs.setServerUrl("https://127.0.0.1:1/api/");
    EXPECT_EQ(ZVPreferencesManager().getServerUrl(), "https://127.0.0.1:1/api/");  // synced for the next reader
    prefs.resetServerUrl();
    EXPECT_FALSE(hasStored("Server Url"));
    EXPECT_EQ(prefs.getServerUrl(), QString::fromUtf8(zvconfig::kServerUrl));
    EXPECT_TRUE(hasStored("Server Url"));

    prefs.setServerFileUrl("https://files/");
    prefs.resetServerFileUrl();
    EXPECT_EQ(prefs.getServerFileUrl(), QString::fromUtf8(zvconfig::kFwFileUrl));

    prefs.setApiVersion("5.0.0");
    EXPECT_EQ(prefs.getApiVersion(), "5.0.0");
    prefs.resetApiVersion();
    EXPECT_EQ(prefs.getApiVersion(), "4.2.0");

    prefs.setAutoUpdate(true);
    EXPECT_TRUE(prefs.getAutoUpdate());
    EXPECT_EQ(prefs.getAutoUpdateInterval(), 3600);
}

// ZV_SERVER_URL / ZV_FW_FILE_URL point one run at a test server: the getters answer them, but
// nothing is written, so the next run without them is back on the stored or built-in address.
TEST_F(PreferencesStore, AddressOverridesHoldForTheRunOnly) {
    const struct {
        const char *variable;
        const char *key;
        QString (ZVPreferencesManager::*get)();
        void (ZVPreferencesManager::*set)(const QString &);
        const char *builtIn;
    } rows[] = {
        {"ZV_SERVER_URL", "Server Url", &ZVPreferencesManager::getServerUrl, &ZVPreferencesManager::setServerUrl,
         zvconfig::kServerUrl},
        {"ZV_FW_FILE_URL", "Fw File Url", &ZVPreferencesManager::getServerFileUrl,
         &ZVPreferencesManager::setServerFileUrl, zvconfig::kFwFileUrl},
    };
    const QString testServer = QStringLiteral("http://127.0.0.1:9/test/");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        ZVPreferencesManager prefs;
        qputenv(row.variable, testServer.toUtf8());
        EXPECT_EQ((prefs.*row.get)(), testServer);
        EXPECT_FALSE(hasStored(row.key));
        qunsetenv(row.variable);
        EXPECT_EQ((prefs.*row.get)(), QString::fromUtf8(row.builtIn));  // the run is over
        EXPECT_EQ(stored(row.key).toString(), QString::fromUtf8(row.builtIn));

        // A stored choice is answered over by the override and comes back after it.
        (prefs.*row.set)(QStringLiteral("https://chosen.example/"));
        qputenv(row.variable, testServer.toUtf8());
        EXPECT_EQ((prefs.*row.get)(), testServer);
        EXPECT_EQ(stored(row.key).toString(), QStringLiteral("https://chosen.example/"));
        qunsetenv(row.variable);
        EXPECT_EQ((prefs.*row.get)(), QStringLiteral("https://chosen.example/"));
    }
    EXPECT_TRUE(filesContaining("127.0.0.1:9").isEmpty());
}

// The server address is https, or plain http only to this machine: another address is not
// stored (the one in use stays). A ZV_SERVER_URL that breaks the rule stays the address in force
// for the run, never replaced by the stored or built-in one: the cloud client refuses it, sends
// nothing anywhere and says why.
TEST_F(PreferencesStore, APlainHttpServerAddressOfAnotherMachineIsNotStoredAndAnOverrideIsNotReplaced) {
    ZVPreferencesManager prefs;
    prefs.setServerUrl("https://cloud.example.org/api/");
    for (const char *refused : {"http://cloud.example.org/api/", "ftp://127.0.0.1/api/", "cloud.example.org", ""}) {
        SCOPED_TRACE(refused);
        prefs.setServerUrl(QString::fromLatin1(refused));
        EXPECT_EQ(prefs.getServerUrl(), "https://cloud.example.org/api/");
        EXPECT_EQ(stored("Server Url").toString(), "https://cloud.example.org/api/");
    }
    prefs.setServerUrl("http://localhost:8000/api/");
    EXPECT_EQ(prefs.getServerUrl(), "http://localhost:8000/api/");

    zvtest::LogCapture log;
    qputenv("ZV_SERVER_URL", "http://cloud.example.org/api/");
    EXPECT_EQ(prefs.getServerUrl(), "http://cloud.example.org/api/");
    EXPECT_EQ(ZVPreferencesManager::serverUrlOverride(), "http://cloud.example.org/api/");
    EXPECT_EQ(stored("Server Url").toString(), "http://localhost:8000/api/");
    prefs.resetServerUrl();
    EXPECT_EQ(ZVPreferencesManager::defaultServerUrl(), "http://cloud.example.org/api/");
    EXPECT_FALSE(hasStored("Server Url"));
    EXPECT_EQ(log.linesContaining("ZV_SERVER_URL is refused (plain http to another machine)").size(), 1);
    qputenv("ZV_SERVER_URL", "http://127.0.0.1:9/api/");
    EXPECT_EQ(prefs.getServerUrl(), "http://127.0.0.1:9/api/");
    qunsetenv("ZV_SERVER_URL");
}

TEST_F(PreferencesStore, AllowLogSwitchesTheLogger) {
    ZVPreferencesManager prefs;
    prefs.setAllowLog(true);
    EXPECT_TRUE(ZVLogger::isOn());
    prefs.setAllowLog(false);
    EXPECT_FALSE(ZVLogger::isOn());
    EXPECT_FALSE(prefs.getAllowLog());
}

TEST_F(PreferencesStore, AutostartEntryFollowsAutoStart) {
    ZVPreferencesManager prefs("/opt/Zv Services/ZvServicesHelper");
    const QString entry = ZVPreferencesManager::autostartEntryPath();
    EXPECT_TRUE(entry.endsWith(QString("/autostart/") + zvconfig::kAppId + ".desktop"));
    EXPECT_TRUE(entry.startsWith(home.path()));
    prefs.setAutoStart(true);
    EXPECT_TRUE(prefs.getAutoStart());
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Zv Services/ZvServicesHelper\"\n")) << text.constData();
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    f.close();

    prefs.setAutoStart(true);  // registering again is harmless
    EXPECT_TRUE(QFile::exists(entry));
    prefs.setAutoStart(false);
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(prefs.isAutoStartSet());
    EXPECT_FALSE(prefs.getAutoStart());
}

using AccountStore = TemporaryHome;

TEST_F(AccountStore, SignInRoundTripThroughTheSecretStore) {
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    {
        ZVCredentialManager account(secrets);
        EXPECT_FALSE(account.isUserSignedIn());
        EXPECT_TRUE(account.saveCredential(signedInUser(), "s3cr3t-pässword"));
        EXPECT_TRUE(account.isUserSignedIn());
        EXPECT_EQ(account.getUsername(), "ann@example.org");
        EXPECT_EQ(account.getPassword(), "s3cr3t-pässword");
    }
    // A new manager (the next start) reads the user from the settings and the password from the store.
    ZVCredentialManager again(secrets);
    ASSERT_TRUE(again.currentUser().has_value());
    EXPECT_EQ(again.currentUser()->identifier, 7);
    EXPECT_EQ(again.getPassword(), "s3cr3t-pässword");
    EXPECT_TRUE(again.isUserSignedIn());
    // Read once, then kept in memory.
    const int reads = secrets->readCount();
    again.getPassword();
    again.isUserSignedIn();
    EXPECT_EQ(secrets->readCount(), reads);

    // The password is in no file under the home folder, and no "ep" key is written.
    EXPECT_TRUE(filesContaining("s3cr3t").isEmpty()) << filesContaining("s3cr3t").join(", ").toStdString();
    EXPECT_FALSE(hasStored("ep"));

    EXPECT_TRUE(again.deleteCredential());
    EXPECT_FALSE(again.currentUser().has_value());
    EXPECT_TRUE(again.getPassword().isNull());
    EXPECT_FALSE(again.isUserSignedIn());
    EXPECT_FALSE(hasStored("UserJson"));
    EXPECT_TRUE(secrets->peek(ZVCredentialManager::kPasswordKey).isNull());
}

// The keyring is never waited for: the stored password is read once, in the background. Until
// it answers the account reads as signed out, and whenPasswordKnown says when it has.
TEST_F(AccountStore, TheStoredPasswordIsReadOnceWithoutWaiting) {
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    {
        ZVCredentialManager first(secrets);
        ASSERT_TRUE(first.saveCredential(signedInUser(), "kept"));
    }
    secrets->hold();  // a keyring slow to answer
    ZVCredentialManager account(secrets);
    int told = 0;
    account.whenPasswordKnown([&told] { ++told; });
    EXPECT_FALSE(account.isUserSignedIn());  // answered without waiting for the keyring
    EXPECT_TRUE(account.getPassword().isNull());
    EXPECT_EQ(told, 0);
    secrets->release();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(account.isUserSignedIn());
    EXPECT_EQ(account.getPassword(), "kept");
    account.whenPasswordKnown([&told] { ++told; });  // known now: at once
    EXPECT_EQ(told, 2);
    EXPECT_EQ(secrets->readCount(), 1);
    EXPECT_EQ(account.keyringState(), ZVCredentialManager::KeyringState::Available);

    // A sign-in while the start's read is on its way wins over its late answer.
    secrets->hold();
    ZVCredentialManager racing(secrets);
    EXPECT_TRUE(racing.saveCredential(signedInUser(), "newer"));
    EXPECT_EQ(racing.getPassword(), "newer");
    secrets->release();  // the read answers "kept", then the write of "newer" lands
    EXPECT_EQ(racing.getPassword(), "newer");
    EXPECT_EQ(secrets->peek(ZVCredentialManager::kPasswordKey), "newer");

    // Nobody stored: nothing to read, known at once.
    EXPECT_TRUE(racing.deleteCredential());
    const int reads = secrets->readCount();
    ZVCredentialManager signedOut(secrets);
    bool known = false;
    signedOut.whenPasswordKnown([&known] { known = true; });
    EXPECT_TRUE(known);
    EXPECT_EQ(secrets->readCount(), reads);
}

// No keyring: the outcome is kept (never asked again, signing in lasts for the run) and the log
// says so once.
TEST_F(AccountStore, NoKeyringIsRememberedAndLoggedOnce) {
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    {
        ZVCredentialManager first(secrets);
        ASSERT_TRUE(first.saveCredential(signedInUser(), "kept"));
    }
    secrets->setAvailable(false);
    zvtest::LogCapture log;
    ZVCredentialManager account(secrets);
    EXPECT_EQ(account.keyringState(), ZVCredentialManager::KeyringState::Unavailable);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(account.isUserSignedIn());
    EXPECT_EQ(secrets->readCount(), 1);

    EXPECT_TRUE(account.saveCredential(signedInUser(), "for this run"));
    EXPECT_TRUE(account.isUserSignedIn());
    EXPECT_TRUE(account.deleteCredential());
    EXPECT_EQ(secrets->readCount(), 1);
    EXPECT_EQ(log.linesContaining("No keyring").size(), 1) << log.lines().join('\n').toStdString();
}

TEST_F(AccountStore, EmptyOrMissingPasswordReadsAsSignedOut) {
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    {
        ZVCredentialManager account(secrets);
        EXPECT_TRUE(account.saveCredential(signedInUser(), ""));
        EXPECT_TRUE(account.getPassword().isNull());
        EXPECT_FALSE(account.isUserSignedIn());
    }
    // The user is stored but the secret store holds no password.
    secrets->deleteSecret(ZVCredentialManager::kPasswordKey, [](ZVSecretStore::Status) {});
    ZVCredentialManager account(secrets);
    EXPECT_TRUE(account.currentUser().has_value());
    EXPECT_TRUE(account.getPassword().isNull());
    EXPECT_FALSE(account.isUserSignedIn());
}

TEST_F(AccountStore, WithoutSecretServiceThePasswordIsNotKept) {
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    secrets->setAvailable(false);
    {
        ZVCredentialManager account(secrets);
        EXPECT_TRUE(account.saveCredential(signedInUser(), "only-in-memory"));
        EXPECT_EQ(account.keyringState(), ZVCredentialManager::KeyringState::Unavailable);
        EXPECT_TRUE(account.isUserSignedIn());  // for this run of the program
    }
    EXPECT_TRUE(filesContaining("only-in-memory").isEmpty());
    ZVCredentialManager nextStart(secrets);
    EXPECT_FALSE(nextStart.isUserSignedIn());  // the user signs in again
    secrets->setAvailable(true);
    EXPECT_FALSE(nextStart.isUserSignedIn());
}

TEST_F(AccountStore, OlderEncryptedPasswordEntryIsRemoved) {
    {
        const auto s = ZVUserDefaults::open();
        s->setValue("ep", QByteArray("\x01\x02\x03"));
        s->setValue("UserJson", ZVModelBuilder::buildJsonFromUser(signedInUser()).value());
        ASSERT_TRUE(ZVUserDefaults::synchronize(*s));
    }
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    ZVCredentialManager account(secrets);
    EXPECT_FALSE(account.isUserSignedIn());  // "ep" is never read
    EXPECT_TRUE(account.saveCredential(signedInUser(), "new"));
    EXPECT_FALSE(hasStored("ep"));
}

TEST_F(AccountStore, UnreadableUserJsonMeansSignedOut) {
    {
        const auto s = ZVUserDefaults::open();
        s->setValue("UserJson", "{not json");
        ASSERT_TRUE(ZVUserDefaults::synchronize(*s));
    }
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    secrets->writeSecret(ZVCredentialManager::kPasswordKey, "pw", [](ZVSecretStore::Status) {});
    ZVCredentialManager account(secrets);
    EXPECT_FALSE(account.currentUser().has_value());
    EXPECT_FALSE(account.isUserSignedIn());
}

TEST_F(AccountStore, FailedUserWriteIsReported) {
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    ZVCredentialManager account(secrets);
    ZVUser user = signedInUser();
    user.profile = ZVProfile{};
    user.profile->weight = std::nan("");  // cannot be written as JSON
    const auto unwritable = account.updateUserProfile(user);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error().code, ZVModelErrorJsonWrite);
    EXPECT_FALSE(hasStored("UserJson"));

    // A settings file that cannot be written is reported too, by sign-in as well.
    QDir().mkpath(ZVUserDefaults::settingsFilePath());  // a folder where the file belongs
    const auto unstored = account.updateUserProfile(signedInUser());
    ASSERT_FALSE(unstored.ok());
    EXPECT_FALSE(unstored.error().message.empty());
    EXPECT_FALSE(unstored.error().context.empty());
    EXPECT_FALSE(account.saveCredential(signedInUser(), "pw").ok());
}
