// Screenshots of the real ZvServices window: zv_app_screenshots <folder>.
// Started by scripts/screenshots on a virtual X server (QT_QPA_PLATFORM=xcb) with a private
// session bus. The application starts as main() starts it, in temporary XDG folders, against the
// mock cloud; the account is signed in through the Account tab itself. Each picture is what the
// X server shows where the window is, so an open alert is in it too.
#include "tests/support/mockcloud/MockCloud.h"
#include "tests/support/testutils/EventLoopWait.h"

#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/foundation/ZVSecretStore.h"
#include "zvservices/ui/AppDelegate.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVPreferencesViewController.h"

#include "zvconfig.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <memory>

using namespace zvservices;
using namespace std::chrono_literals;
using zvtest::spin;
using zvtest::waitFor;

namespace {

QMessageBox *openAlert() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}

int failures = 0;

// What the X server shows over the window's area.
void save(QWidget *window, const QString &path) {
    spin(400ms);
    const QRect area = window->frameGeometry();
    const QPixmap shot = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (shot.isNull() || !shot.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(var, (home.path() + "/" + var).toUtf8());
    zvtest::MockCloud mock(zvconfig::kApiKey, zvconfig::kApiSecret);
    if (!mock.ok() || !mock.setState(R"({"users": [{"id": 1, "first_name": "Casey", "last_name": "Coach",
            "username": "coach@example.org", "password": "s3cret pw", "resource_uri": "/api/user/1/"}]})")) {
        std::fprintf(stderr, "the mock cloud did not start\n");
        return 1;
    }
    qputenv("ZV_SERVER_URL", QByteArray::fromStdString(mock.serverUrl()));
    qputenv("ZV_TIME_HOST_URL", QByteArray::fromStdString(mock.timeHostUrl()));
    qputenv("ZV_FW_FILE_URL", QByteArray::fromStdString(mock.baseUrl() + "/firmware/"));

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZvServices"));
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    AppDelegate::Options options;
    options.secretStore = std::make_shared<ZVMemorySecretStore>();
    options.setUpLogOutputs = false;
    options.terminate = [] {};
    AppDelegate delegate(std::move(options));
    delegate.applicationDidFinishLaunching();
    ZVMainWindowController *window = delegate.mainWindow();
    if (!waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); })) {
        std::fprintf(stderr, "the window was never shown\n");
        return 1;
    }
    ZVAccountViewController *account = window->accountViewCtrl();

    save(window, out + "/account-signed-out.png");

    // A refused sign-in: the alert over the window, the typed texts kept.
    account->textFieldUsername->setText(QStringLiteral("coach@example.org"));
    account->secureTextFieldPassword->setText(QStringLiteral("wrong password"));
    account->buttonSignIn->click();
    if (waitFor([] { return openAlert() != nullptr; })) {
        save(window, out + "/account-sign-in-refused.png");
        openAlert()->accept();
    } else {
        std::fprintf(stderr, "no alert for a refused sign-in\n");
        ++failures;
    }

    window->selectZorvalin();
    save(window, out + "/devices-signed-out.png");

    // Signing in through the tab; the window then turns to the device tab by itself.
    window->selectAccount();
    account->textFieldUsername->setText(QStringLiteral("coach@example.org"));
    account->secureTextFieldPassword->setText(QStringLiteral("s3cret pw"));
    account->buttonSignIn->click();
    if (!waitFor([&] { return delegate.credentialMgr()->isUserSignedIn() && !account->isSigningIn(); }) ||
        !waitFor([&] { return window->currentViewController() == window->zorvalinListViewCtrl(); })) {
        std::fprintf(stderr, "the sign-in did not finish\n");
        return 1;
    }
    window->selectAccount();
    save(window, out + "/account-signed-in.png");
    // The addresses a user sees: the build's, not the mock's.
    qunsetenv("ZV_SERVER_URL");
    qunsetenv("ZV_FW_FILE_URL");
    delegate.prefMgr()->resetServerUrl();
    delegate.prefMgr()->resetServerFileUrl();
    window->selectPreferences();
    save(window, out + "/preferences.png");
    // A plain-http address of another machine is refused, and the field says why.
    auto *prefs = window->preferencesViewCtrl();
    const QString kept = prefs->textFieldServerUrl->text();
    prefs->textFieldServerUrl->setText(QStringLiteral("http://cloud.example.org/api/"));
    prefs->textFieldServerUrl->setModified(true);  // as typed by hand
    prefs->commitEditing();
    save(window, out + "/preferences-address-refused.png");
    prefs->textFieldServerUrl->setText(kept);
    prefs->textFieldServerUrl->setModified(true);
    prefs->commitEditing();
    window->selectSupport();
    save(window, out + "/support.png");
    window->selectAbout();
    save(window, out + "/about.png");

    ZVLogger::sharedInstance().flush();
    return failures == 0 ? 0 : 1;
}
