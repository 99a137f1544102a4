// Renders the screens to PNG files for a look at them: zv_ui_screenshots <folder>.
// Runs under QT_QPA_PLATFORM=offscreen (set here when nothing else is) in a temporary home.
#include "tests/support/testutils/EventLoopWait.h"

#include "zvservices/foundation/ZVCredentialManager.h"
#include "zvservices/foundation/ZVPreferencesManager.h"
#include "zvservices/ui/MessageBoxViewController.h"
#include "zvservices/ui/ZVAccountViewController.h"
#include "zvservices/ui/ZVArtwork.h"
#include "zvservices/ui/ZVLocalStoreControlProtocol.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVPreferencesViewController.h"
#include "zvservices/ui/ZVSupportViewController.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace zvservices;
using namespace std::chrono_literals;

namespace {

// A store that reports no connected device, no syncing and no storing, and whose delete, remove
// and clean requests do nothing; the window is given it as its device manager, so each screen is
// drawn in its idle state.
class IdleStore : public ZVLocalStoreControlProtocol {
public:
    bool isAnyDeviceConnected() override { return false; }
    bool isSynching() override { return false; }
    bool isStoring() override { return false; }
    void deleteAllSessionsInfo(DeleteHandler) override {}
    void removeAllSessionsFromDevices() override {}
    void cleanStorage() override {}
};

void save(QWidget *w, const QString &path) {
    zvtest::spin(50ms);  // what is posted is drawn
    // grab() renders the widget into a pixmap; a failed save goes to stderr, while a saved file's
    // path goes to stdout, so the output lists each file written.
    if (!w->grab().save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

// The window with its open alert drawn over it, centred near the top as a sheet would be.
void saveWithAlert(QWidget *window, QMessageBox *box, const QString &path) {
    zvtest::spin(50ms);  // what is posted is drawn
    // The box is sized to its contents before it is grabbed, so its pixmap has the laid-out size.
    box->adjustSize();
    QPixmap shot = window->grab();
    QPainter p(&shot);
    // Dims the whole window with black at alpha 60 of 255. The alert then goes 60 px from the top,
    // centred across: a 900-px shot and a 400-px alert put it at x 250.
    p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
    const QPixmap alert = box->grab();
    p.drawPixmap((shot.width() - alert.width()) / 2, 60, alert);
    p.end();
    shot.save(path);
    std::printf("%s\n", qPrintable(path));
    // The box is closed, and the spin after it lets the close be drawn before the caller selects
    // the next screen.
    box->close();
    zvtest::spin(50ms);  // what is posted is drawn
}

void saveArtworkSheet(const QString &path) {
    const QStringList names = ZVArtwork::names();
    // A grid of 8 columns of 130-px cells, with the rows rounded up: 17 names give (17+7)/8 = 3
    // rows, a 1040 x 390 sheet.
    QImage sheet(QSize(8 * 130, ((names.size() + 7) / 8) * 130), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(205, 210, 216));
    QPainter p(&sheet);
    for (int i = 0; i < names.size(); ++i) {
        const QRect cell((i % 8) * 130, (i / 8) * 130, 130, 130);
        const QSize design = ZVArtwork::defaultSize(names[i]);
        // Artwork wider than 120 px is drawn at exactly 120 x 40, whatever its ratio. Anything
        // else is scaled to fit 96 x 96 with its ratio kept: a 48 x 24 design becomes 96 x 48.
        const QSize size = design.width() > 120 ? QSize(120, 40) : design.scaled(96, 96, Qt::KeepAspectRatio);
        QImage img = ZVArtwork::image(names[i], size);
        // Names ending in "_background" are drawn again with the one-argument call, which replaces
        // the sized image.
        if (names[i].endsWith("_background"))
            img = ZVArtwork::image(names[i]);
        // Centred in the cell but raised 8 px, which leaves room for the name drawn along the
        // cell's bottom.
        p.drawImage(cell.center() - QPoint(img.width() / 2, img.height() / 2 + 8), img);
        p.setPen(Qt::black);
        p.drawText(cell.adjusted(2, 0, -2, -4), Qt::AlignBottom | Qt::AlignHCenter, names[i]);
    }
    p.end();
    sheet.save(path);
    std::printf("%s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char **argv) {
    // Offscreen is only a default: a platform already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    // HOME and the XDG folders each point into the temporary folder, and this happens before the
    // QApplication is made. Whatever the run writes under them goes when `home` is destroyed at
    // the end of main.
    for (const char *var : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"})
        qputenv(var, (home.path() + "/" + var).toUtf8());
    QApplication app(argc, argv);
    // With no argument, the shots go to "ui-screenshots" under the current folder; mkpath also
    // makes any missing parents.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("ui-screenshots");
    QDir().mkpath(out);

    auto prefs = std::make_shared<ZVPreferencesManager>();
    // These three settings are on before the window is built, so the screens are drawn with them
    // on.
    prefs->setAutoStart(true);
    prefs->setAutoSync(true);
    prefs->setAutoStore(true);
    auto secrets = std::make_shared<ZVMemorySecretStore>();
    auto creds = std::make_shared<ZVCredentialManager>(secrets);
    auto store = std::make_shared<IdleStore>();

    ZVMainWindowController window;
    window.setCredentialMgr(creds);
    window.setPreferences(prefs);
    window.setDeviceMgr(store);
    window.initializeView();
    window.show();

    // The fields are filled before the signed-out shot, so that shot shows them filled in.
    window.accountViewCtrl()->textFieldUsername->setText("coach@example.org");
    window.accountViewCtrl()->secureTextFieldPassword->setText("secret");
    save(&window, out + "/account-signed-out.png");
    saveWithAlert(&window,
                  window.accountViewCtrl()->showMessage("Authentication failed",
                                                        "The email or the password is invalid.", QMessageBox::Warning),
                  out + "/account-failed.png");

    ZVUser user;
    user.identifier = 1;
    user.username = "coach@example.org";
    user.email = user.username;
    (void)creds->saveCredential(user, "secret");
    window.selectAccount();
    save(&window, out + "/account-signed-in.png");

    window.selectZorvalin();
    save(&window, out + "/devices-placeholder.png");
    window.selectPreferences();
    save(&window, out + "/preferences.png");
    window.selectSupport();
    save(&window, out + "/support.png");
    saveWithAlert(&window,
                  window.supportViewCtrl()->showAlert(QMessageBox::Critical, "Delete ALL local sessions?",
                                                      "Deleted sessions cannot be restored.", {"OK", "Cancel"}),
                  out + "/support-delete-confirm.png");
    window.selectAbout();
    save(&window, out + "/about.png");

    window.selectPreferences();
    auto *box = new MessageBoxViewController;
    // The same box is shown twice over the preferences screen, with different flags: first for the
    // question shot, then for the busy shot. hideBox takes it down afterwards.
    box->showOver(window.preferencesViewCtrl(),
                  "There is a new firmware version available. Would you like to update to firmware version 1.2.0?",
                  true, true, {}, {}, false);
    save(&window, out + "/message-box.png");
    box->showOver(window.preferencesViewCtrl(), "Updating the firmware. Please do not unplug the module.", false, false,
                  {}, {}, true);
    save(&window, out + "/message-box-busy.png");
    box->hideBox();

    saveArtworkSheet(out + "/artwork.png");
    // No event loop is run: every repaint before a grab comes from the spin calls.
    return 0;
}
