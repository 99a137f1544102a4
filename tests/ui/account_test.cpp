// The Account tab against the mock cloud, with the real credential manager over an in-memory
// secret store: signing in and out, the texts of each failure, one request at a time, and the
// stored password that never reaches the screen.
#include "tests/support/mockcloud/FakeAccountStores.h"
#include "tests/support/mockcloud/MockCloud.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/cloud/ZVNetworkTime.h"
#include "zvservices/cloud/ZVService.h"
#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVBusyIndicator.h"
#include "zvservices/ui/ZVWorkspace.h"

#include "zvconfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace zvservices;
using namespace zvtest;

namespace {

// Serializes an object as compact JSON text, the form that setState and addRoute on the mock cloud
// receive below.
std::string json(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

// The real credential manager, counting what the screen itself asks for the password.
class SpyCredentials : public ZVCredentialManagerProtocol {
public:
    // Every call goes straight to the wrapped manager. Only getPassword is counted, so
    // passwordReads grows only when the view controller reads the stored password. The service is
    // given the real manager in SetUp, so its own reads are not counted.
    explicit SpyCredentials(std::shared_ptr<ZVCredentialManager> real) : real_(std::move(real)) {}
    QString getUsername() override { return real_->getUsername(); }
    QString getPassword() override {
        ++passwordReads;
        return real_->getPassword();
    }
    bool isUserSignedIn() override { return real_->isUserSignedIn(); }
    zvapiusb::ZvResult<void> saveCredential(const ZVUser &u, const QString &p) override {
        return real_->saveCredential(u, p);
    }
    zvapiusb::ZvResult<void> deleteCredential() override { return real_->deleteCredential(); }
    std::optional<ZVUser> currentUser() override { return real_->currentUser(); }
    void setCurrentUser(std::optional<ZVUser> u) override { real_->setCurrentUser(std::move(u)); }
    void whenPasswordKnown(std::function<void()> handler) override { real_->whenPasswordKnown(std::move(handler)); }
    // Each test that checks this counter expects 0: the screen must never fetch the stored
    // password.
    int passwordReads = 0;

private:
    std::shared_ptr<ZVCredentialManager> real_;
};

// A cloud client whose sign-in answers with a given error from a thread of its own.
class FailingService : public ZVServiceProtocol {
public:
    // The sign-in always fails with the error given here. The other calls do nothing and never
    // call their handlers, because only sign-in is exercised through this client.
    explicit FailingService(zvapiusb::ZvError error) : error_(std::move(error)) {}
    // Joins every answer thread, because each one reads error_ through this. A joinable
    // std::thread destroyed without a join calls std::terminate.
    ~FailingService() override {
        for (std::thread &t : threads_)
            t.join();
    }
    // Each call starts a thread of its own that hands error_ to the handler, so the controller
    // receives the failure off the main thread, as it would a network reply.
    void authenticate(const QString &, const QString &, UserHandler handler) override {
        threads_.emplace_back([this, handler] { handler(error_); });
    }
    void getTeams(TeamsHandler) override {}
    void getAthletes(UsersHandler) override {}
    void getRecordsByFilter(const ZVRecordFilter &, RecordPageHandler) override {}
    void createRecord(const ZVRecord &, CreateRecordHandler) override {}
    void createUploadRecordRequest(const ZVRecord &, const QString &, uint64_t, UploadRequestHandler) override {}
    void createUploadRecordRequest(const ZVRecord &, const ZVFileRange &, uint64_t, UploadRequestHandler) override {}
    std::shared_ptr<ZVNetworkTask> sendUploadRequest(const ZVUrlRequest &, UploadProgress, UploadHandler) override {
        return nullptr;
    }

private:
    zvapiusb::ZvError error_;
    std::vector<std::thread> threads_;
};

// The same pair seeds the only user in the mock and is typed into the fields, so only this email
// and password sign in.
constexpr char kEmail[] = "coach@example.org";
constexpr char kPassword[] = "s3cret pw";

class AccountTab : public TemporaryHome {
protected:
    // One mock serves the whole suite. It is created once, reset before each test in SetUp and
    // deleted after the last test.
    static MockCloud *mock;

    static void SetUpTestSuite() {
        if (!mock)
            mock = new MockCloud(zvconfig::kApiKey, zvconfig::kApiSecret);
    }
    static void TearDownTestSuite() {
        delete mock;
        mock = nullptr;
    }

    // The order matters: the mock is reset and seeded first, then the managers and the service are
    // wired, and initializeView runs only once the tab has both its service and its credential
    // manager.
    void SetUp() override {
        TemporaryHome::SetUp();
        ASSERT_TRUE(mock && mock->ok()) << "the mock cloud did not start";
        ASSERT_TRUE(mock->reset());
        ::setenv("ZV_TIME_HOST_URL", mock->timeHostUrl().c_str(), 1);
        ZVNetworkTime::setTimeoutMs(15000);
        QJsonObject coach{{"id", 1},
                          {"first_name", "Casey"},
                          {"last_name", "L1"},
                          {"username", kEmail},
                          {"resource_uri", "/api/user/1/"},
                          {"password", kPassword}};
        // The mock holds one user, whose username and password are kEmail and kPassword, so any
        // other password is refused.
        ASSERT_TRUE(mock->setState(json(QJsonObject{{"users", QJsonArray{coach}}})));

        secrets = std::make_shared<ZVMemorySecretStore>();
        real = std::make_shared<ZVCredentialManager>(secrets);
        creds = std::make_shared<SpyCredentials>(real);
        prefs = std::make_shared<FakePreferences>();
        // Points the service at the mock, so every cloud request made during a test goes there and
        // is logged.
        prefs->serverUrl = QString::fromStdString(mock->serverUrl());
        service = ZVService::create();
        // The service gets the real manager while the tab gets the spy, so passwordReads counts
        // only what the screen asks for.
        service->setCredentialMgr(real);
        service->setPrefMgr(prefs);

        tab = std::make_unique<ZVAccountViewController>();
        tab->setService(service);
        tab->setCredentialMgr(creds);
        tab->resize(640, 440);
        tab->show();
        tab->initializeView();
    }
    // The tab goes first, then the failing service, whose destructor joins its answer threads. The
    // URL opener is cleared because some tests install a lambda that captures a local list.
    void TearDown() override {
        tab.reset();
        other.reset();
        ZVWorkspace::setUrlOpener(nullptr);
        TemporaryHome::TearDown();
    }

    // Sets the texts directly, without key events, so no Return press can start a sign-in by
    // accident.
    void type(const QString &email, const QString &password) {
        tab->textFieldUsername->setText(email);
        tab->secureTextFieldPassword->setText(password);
    }
    // True once the tab is no longer signing in. It is false if waitFor gives up first.
    bool waitForAnswer() {
        return waitFor([this] { return !tab->isSigningIn(); });
    }
    // Parses the mock's request log as a JSON array and counts the paths that start with
    // /api/account. For example, a log with one /api/account entry and one time request gives 1.
    int accountRequests() {
        int n = 0;
        for (const auto &v : QJsonDocument::fromJson(QByteArray::fromStdString(mock->requestLog())).array())
            n += v.toObject()["path"].toString().startsWith("/api/account") ? 1 : 0;
        return n;
    }
    // Reads the secret store directly under the manager's password key, so neither manager is
    // asked and passwordReads is unchanged.
    QString storedPassword() { return secrets->peek(ZVCredentialManager::kPasswordKey); }
    // Puts the manager into the signed-in state without the cloud, with the same user as the
    // seeded coach.
    void storeAccount() {
        ZVUser u;
        u.identifier = 1;
        u.username = kEmail;
        u.email = kEmail;
        u.uri = "/api/user/1/";
        ASSERT_TRUE(real->saveCredential(u, kPassword).ok());
    }
    // Tag 0 goes with the Sign In label; the signed-in state shows Sign Out with tag 1.
    void expectSignedOutState() {
        EXPECT_EQ(tab->buttonSignIn->text(), "Sign In");
        EXPECT_EQ(tab->signInButtonTag(), 0);
        EXPECT_TRUE(tab->buttonSignIn->isEnabled());
        EXPECT_TRUE(tab->textFieldUsername->isEnabled());
        EXPECT_TRUE(tab->secureTextFieldPassword->isEnabled());
        EXPECT_TRUE(tab->buttonForgot->isVisible());
        EXPECT_FALSE(tab->progressIndicatorLogin->isVisible());
    }

    std::shared_ptr<ZVMemorySecretStore> secrets;
    std::shared_ptr<ZVCredentialManager> real;
    std::shared_ptr<SpyCredentials> creds;
    std::shared_ptr<FakePreferences> prefs;
    std::shared_ptr<ZVService> service;
    // Set only by the case that swaps in a failing service, and dropped in TearDown after the tab.
    std::shared_ptr<FailingService> other;
    std::unique_ptr<ZVAccountViewController> tab;
};

MockCloud *AccountTab::mock = nullptr;

}  // namespace

// The route delays the account answer by 0.3 seconds, so the busy state can be checked before the
// reply arrives.
TEST_F(AccountTab, SignInStoresThePasswordThatWasSentAndAnnouncesOnce) {
    NotificationCounter signIns(kOnSignIn);
    ASSERT_TRUE(mock->addRoute(R"({"method": "GET", "path": "/api/account", "delay": 0.3})"));
    type(kEmail, kPassword);
    tab->buttonSignIn->click();

    // While the cloud thinks: nothing can be typed or pressed, the spinner runs.
    EXPECT_TRUE(tab->isSigningIn());
    EXPECT_FALSE(tab->buttonSignIn->isEnabled());
    EXPECT_FALSE(tab->textFieldUsername->isEnabled());
    EXPECT_FALSE(tab->secureTextFieldPassword->isEnabled());
    EXPECT_TRUE(tab->progressIndicatorLogin->isVisible());
    EXPECT_TRUE(tab->progressIndicatorLogin->isAnimating());
    // The stored password checked later must still be kPassword. That shows the value that was
    // sent is kept, not what the field holds when the answer comes.
    tab->secureTextFieldPassword->setText("changed meanwhile");

    ASSERT_TRUE(waitForAnswer());
    EXPECT_TRUE(openAlerts().isEmpty());
    EXPECT_TRUE(real->isUserSignedIn());
    EXPECT_EQ(storedPassword(), kPassword);
    EXPECT_EQ(real->getUsername(), kEmail);
    // Waiting for one announcement and then spinning 50 ms more catches a second, late
    // announcement.
    ASSERT_TRUE(waitFor([&] { return signIns.count() == 1; }));
    spin(50ms);
    EXPECT_EQ(signIns.count(), 1);

    EXPECT_EQ(tab->buttonSignIn->text(), "Sign Out");
    EXPECT_EQ(tab->signInButtonTag(), 1);
    EXPECT_EQ(tab->textFieldUsername->text(), kEmail);
    EXPECT_TRUE(tab->secureTextFieldPassword->text().isEmpty());
    EXPECT_FALSE(tab->secureTextFieldPassword->isEnabled());
    EXPECT_FALSE(tab->buttonForgot->isVisible());
    EXPECT_FALSE(tab->progressIndicatorLogin->isVisible());
    EXPECT_EQ(creds->passwordReads, 0);
}

// Return in the user-name field must not start a sign-in; Return in the password field does.
TEST_F(AccountTab, ReturnPressedTwiceDuringASlowSignInSendsOneRequest) {
    type(kEmail, kPassword);
    QTest::keyClick(tab->textFieldUsername, Qt::Key_Return);  // Return in the user name does nothing
    spin(100ms);
    EXPECT_FALSE(tab->isSigningIn());

    // A 0.4-second delay keeps the first request running while a second Return, a direct
    // authenticate() and a click arrive. Only one account request may reach the log.
    ASSERT_TRUE(mock->addRoute(R"({"method": "GET", "path": "/api/account", "delay": 0.4})"));
    QTest::keyClick(tab->secureTextFieldPassword, Qt::Key_Return);
    EXPECT_TRUE(tab->isSigningIn());
    spin(60ms);
    QTest::keyClick(tab->secureTextFieldPassword, Qt::Key_Return);
    tab->authenticate();  // even called directly while the first one runs
    tab->buttonSignIn->click();
    ASSERT_TRUE(waitForAnswer());
    spin(100ms);
    EXPECT_EQ(accountRequests(), 1);
    EXPECT_TRUE(real->isUserSignedIn());
}

// nginx's own page for a 502.
const QString kNginx502Page =
    QStringLiteral("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
                   "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n");

// Each case arranges its own failure, signs in, and checks the alert, the fields and the stored
// state. The mock is then reset before the next case.
TEST_F(AccountTab, EachFailureShowsItsTextAndKeepsTheTypedTexts) {
    // The account request answers status with body.
    const auto answerAccountWith = [](int status, const QString &body) {
        // No method is given, unlike the routes in the other tests.
        const QJsonObject route{{"path", "/api/account"}, {"status", status}, {"body", body}};
        ASSERT_TRUE(mock->addRoute(QJsonDocument(route).toJson(QJsonDocument::Compact).toStdString()));
    };
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString password;
        // A trailing '*' is dropped and the rest is matched as a prefix. For example, "Error:Bad
        // Gateway, xxxxxxxxxx*" needs only the first ten x after the comma.
        QString informative;  // exact, or a prefix when it ends with "*"
    };
    const std::vector<Case> cases{
        {"wrong password", [] {}, "not the password", "The email or the password is invalid."},
        {"server error",
         [] { ASSERT_TRUE(mock->addRoute(R"({"path": "/api/account", "status": 500, "body": "down"})")); }, kPassword,
         "The authentication failed. Error:Internal Server Error, down"},
        {"code 2 of another domain",
         [this] {
             // The failure comes from a different error domain with code 2, answered on a thread
             // of its own.
             other = std::make_shared<FailingService>(zvapiusb::ZvError("com.example.elsewhere", 2, "Something else"));
             tab->setService(other);
         },
         kPassword, "The authentication failed. Error:Something else"},
        // The cloud's reason is outside text: a page is shown as its text, a long line bounded.
        {"an nginx 502 page", [&] { answerAccountWith(502, kNginx502Page); }, kPassword,
         "The authentication failed. Error:Bad Gateway, 502 Bad Gateway nginx"},
        {"a pre line in a 502 page",
         [&] {
             answerAccountWith(502, "<html><body><pre>" + QString(5000, QLatin1Char('x')) + "</pre></body></html>");
         },
         kPassword, "The authentication failed. Error:Bad Gateway, xxxxxxxxxx*"},
        {"a 502 with one long token", [&] { answerAccountWith(502, QString(5000, QLatin1Char('x'))); }, kPassword,
         "The authentication failed. Error:Bad Gateway, xxxxxxxxxx*"},
    };
    NotificationCounter signIns(kOnSignIn);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the real service each time, since the failing-service case replaces it.
        tab->setService(service);
        c.arrange();
        type(kEmail, c.password);
        tab->buttonSignIn->click();
        ASSERT_TRUE(waitForAnswer());
        const QList<QMessageBox *> alerts = openAlerts();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0]->text(), "Authentication failed");
        const QString shown = alerts[0]->informativeText();
        // chopped(1) removes the '*', so the shown text must start with what remains.
        if (c.informative.endsWith(QLatin1Char('*'))) {
            EXPECT_TRUE(shown.startsWith(c.informative.chopped(1))) << shown.toStdString();
        } else {
            EXPECT_EQ(shown, c.informative);
        }
        // Never drawn as formatting, never wider than a screen.
        EXPECT_LE(shown.size(), 300);
        // Qt's QMessageBox names its informative label qt_msgbox_informativelabel. Plain text
        // means markup in a server body is shown as characters, not rendered.
        const auto *label = alerts[0]->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_LT(alerts[0]->sizeHint().width(), 2000);
        EXPECT_EQ(buttonTexts(alerts[0]), QStringList{"OK"});
        EXPECT_EQ(tab->textFieldUsername->text(), kEmail);
        // The typed password is kept after a failure, including the wrong one.
        EXPECT_EQ(tab->secureTextFieldPassword->text(), c.password);
        expectSignedOutState();
        EXPECT_FALSE(real->isUserSignedIn());
        EXPECT_TRUE(storedPassword().isEmpty());
        closeAllAlerts();
        // Resets the mock after each case, as SetUp does before each test.
        ASSERT_TRUE(mock->reset());
    }
    spin(50ms);
    // None of the failures may announce a sign-in, even a late one.
    EXPECT_EQ(signIns.count(), 0);
}

// A ZV_SERVER_URL that names a plain-http server of another machine is not replaced by the
// stored address: the sign-in goes nowhere, and the alert says why.
TEST_F(AccountTab, ARefusedServerOverrideIsSaidAndNothingIsSent) {
    // A real preferences manager is used here, so the ZV_SERVER_URL environment override is
    // consulted. Its stored address points at the mock, so any request that slipped through would
    // be logged.
    auto settings = std::make_shared<ZVPreferencesManager>();
    settings->setServerUrl(QString::fromStdString(mock->serverUrl()));  // would answer, were it used
    service->setPrefMgr(settings);
    qputenv("ZV_SERVER_URL", "http://192.0.2.1:9/api/");
    type(kEmail, kPassword);
    tab->buttonSignIn->click();
    ASSERT_TRUE(waitForAnswer());
    // Unset only once the answer is in, since the sign-in reads the variable while it runs.
    qunsetenv("ZV_SERVER_URL");
    const QList<QMessageBox *> alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0]->text(), "Authentication failed");
    EXPECT_EQ(alerts[0]->informativeText(),
              "The authentication failed. Error:The server address is refused: plain http to another machine");
    expectSignedOutState();
    EXPECT_FALSE(real->isUserSignedIn());
    // Zero account requests shows the refused address stopped the sign-in before anything was
    // sent.
    EXPECT_EQ(accountRequests(), 0);
}

TEST_F(AccountTab, TheStoredPasswordNeverReachesTheScreen) {
    storeAccount();
    // Called again so the view reads the account stored after the tab was first set up.
    tab->initializeView();
    EXPECT_EQ(tab->textFieldUsername->text(), kEmail);
    EXPECT_TRUE(tab->secureTextFieldPassword->text().isEmpty());
    // A placeholder stands in for the password while the field itself stays empty.
    EXPECT_FALSE(tab->secureTextFieldPassword->placeholderText().isEmpty());
    EXPECT_FALSE(tab->secureTextFieldPassword->isEnabled());
    EXPECT_EQ(tab->buttonSignIn->text(), "Sign Out");
    EXPECT_EQ(creds->passwordReads, 0);
}

// Clicking Sign Out takes effect at once, so the state is checked right after the click. Only the
// announcement is waited for.
TEST_F(AccountTab, SignOutForgetsTheAccountAndAnnouncesOnce) {
    storeAccount();
    tab->initializeView();
    NotificationCounter signOuts(kOnSignOut);
    tab->buttonSignIn->click();
    EXPECT_FALSE(real->isUserSignedIn());
    EXPECT_TRUE(storedPassword().isEmpty());
    EXPECT_TRUE(tab->textFieldUsername->text().isEmpty());
    EXPECT_TRUE(tab->secureTextFieldPassword->text().isEmpty());
    // The placeholder shown while signed in is removed again.
    EXPECT_TRUE(tab->secureTextFieldPassword->placeholderText().isEmpty());
    expectSignedOutState();
    ASSERT_TRUE(waitFor([&] { return signOuts.count() == 1; }));
    spin(50ms);
    EXPECT_EQ(signOuts.count(), 1);
    EXPECT_EQ(accountRequests(), 0);  // signing out asks nothing of the cloud
}

TEST_F(AccountTab, LinksOpenTheDashboardPages) {
    QList<QUrl> opened;
    // The opener records the URLs instead of launching anything, and reports success.
    ZVWorkspace::setUrlOpener([&](const QUrl &url) {
        opened << url;
        return true;
    });
    tab->buttonSignUp->click();
    tab->buttonForgot->click();
    const QString base = QString::fromUtf8(zvconfig::kDashboardUrl);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0], QUrl(base + "/signup"));
    // Both links are built from the same dashboard base URL.
    EXPECT_EQ(opened[1], QUrl(base + "/en/account/reset_password_request"));
    EXPECT_EQ(opened[0].scheme(), "https");
}
