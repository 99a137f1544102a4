// Screenshots of the device detail screen in the main window: zv_detail_screenshots <folder>.
// Started by scripts/screenshots on a virtual X server (or with QT_QPA_PLATFORM=offscreen). The
// device tab shows the detail of one module whose sessions are in several states, then the same
// module offered a newer firmware package, then a module unplugged; the device manager is a
// recording stand-in, so every state shows at once.
#include "tests/ui/FakeDeviceManager.h"
#include "tests/ui/HeldUsersService.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/ui/ZVBaseViewController.h"
#include "zvservices/ui/ZVMainWindowController.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <memory>

using namespace zvservices;

namespace {

// Counts the screenshots that could not be written; main returns 1 when it is not zero, so the
// calling script sees a failed image as a failed run.
int failures = 0;

// Pumps the event loop for ms milliseconds in slices of at most 20 ms, with 5 ms naps between
// them. Layouts, queued notifications and deferred paints then run before a grab. A plain sleep
// would block them and the grab would show a stale screen.
void settle(int ms = 300) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

void save(QWidget *window, const QString &path) {
    settle();
    // Grabs the whole window after it has settled. A write that fails is reported on stderr and
    // counted. A path that is written is printed on stdout so the caller can list the images.
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// The device tab holding the detail screen, as the device list holds it.
class DetailTab : public ZVBaseViewController {
public:
    // The zero-margin layout lets the detail fill the tab. Adding it to a layout on this widget
    // makes the tab its Qt parent, so the tab deletes it.
    explicit DetailTab(ZVZorvalinsViewController *detail) : detail_(detail) {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(detail);
    }
    // Swaps the detail to another device. The old view is torn down first, and the detail is
    // unsubscribed before subscribing again, so the pair stays balanced however often show is
    // called. The new view is then built from the new record and scrolled to its top.
    void show(const std::shared_ptr<ZVDeviceInfo> &device) {
        detail_->uninitializeView();
        detail_->setDeviceInfo(device);
        detail_->unsubscribeToNotifications();
        detail_->subscribeToNotifications();
        detail_->initializeView();
        detail_->scrollToTop();
    }

private:
    // Not owned here: the layout has made this tab its parent.
    ZVZorvalinsViewController *detail_;
};

// Builds a session that started hoursAgo hours before a fixed instant, so every run draws the same
// dates. For example, hoursAgo 50 gives 1'718'000'000 − 180'000 = 1'717'820'000. With the default
// 95 minutes, the duration is 5700 s and the page count is 95 × 120 = 11'400.
std::shared_ptr<ZVSession> session(const QString &serial, int hoursAgo, ZVSessionSyncStatus status, qint64 user,
                                   double percentage = 0, uint64_t minutes = 95) {
    const uint64_t now = 1'718'000'000;
    auto s = zvtest::makeSession(serial, now - uint64_t(hoursAgo) * 3600, status, user, minutes * 60);
    s->setPageCount(minutes * 120);
    s->setPercentage(percentage);
    return s;
}

} // namespace

int main(int argc, char **argv) {
    // Exactly one argument is taken; anything else returns 2, which is kept apart from the 1 of a
    // failed image.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    // Each XDG folder points inside a fresh temporary directory, so no configuration or cache from
    // the machine or an earlier run leaks into the images. The variables are set before
    // QApplication exists, so Qt's standard paths see them. The directory is removed when main
    // returns.
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(var, (home.path() + "/" + var).toUtf8());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZvServices"));
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    const QString serial = QStringLiteral("ZV1800002411000037");
    // The users service answers at once with three users, ids 11 to 13, the same ids the sessions
    // below carry, so each row can show a name.
    auto service = std::make_shared<zvtest::HeldUsersService>();
    service->answerAtOnce =
        QList<ZVUser>{zvtest::makeUser(11, "Maya", "Lindqvist"), zvtest::makeUser(12, "Jonas", "Okafor"),
                      zvtest::makeUser(13, "Priya", "Raman")};
    ZVDataLookup lookup(service);
    auto mgr = std::make_shared<zvtest::FakeDeviceManager>();
    // Listing the serial as plugged makes the device manager report the module connected.
    mgr->plugged.insert(serial);
    // The firmware folder starts empty, so the first image carries no update offer.
    const QString firmware = home.path() + "/firmware";
    QDir().mkpath(firmware);

    ZVMainWindowController window;
    auto *detail = new ZVZorvalinsViewController;
    auto *tab = new DetailTab(detail);
    detail->setDeviceMgr(mgr);
    detail->setDataLookup(&lookup);
    detail->setFirmwareFolder(firmware);
    // The factory hands the main window the tab built above instead of a list, so the device tab
    // shows this one detail directly.
    window.setZorvalinListViewControllerFactory([tab] { return tab; });
    window.resize(1180, 780);
    window.show();
    window.initializeView();
    window.selectZorvalin();
    // An offscreen or slow server may not have exposed the window yet. Half a second more lets it
    // map before the first grab.
    if (!window.windowHandle() || !window.windowHandle()->isExposed())
        settle(500);

    // Firmware 1.2.0 is older than the 1.3.0 package written later, which is what makes the second
    // image show an offer.
    auto device = zvtest::makeDevice(serial, QStringLiteral("1.2.0"));
    device->setModelNumber(QStringLiteral("ZV-M2"));
    device->setHardwareRevision(QStringLiteral("3.1"));
    device->setBatteryLevel(76);
    device->setDefaultUserId(11);
    auto failed = session(serial, 50, ZVSessionSyncStatusSyncFailed, 13);
    failed->setSyncErrorInformation(QStringLiteral("Error: Bad Gateway, the server did not answer"));
    auto corrupted = session(serial, 98, ZVSessionSyncStatusNotStored, 12, 0, 40);
    corrupted->setCrcCorruption(true);
    // Eleven sessions, ages from 2 to 194 hours, covering the sync states so one table shows each
    // of them.
    device->setSessions({
        session(serial, 2, ZVSessionSyncStatusStoring, 11, 1.5, 64),
        session(serial, 5, ZVSessionSyncStatusNotStored, 11, 0, 48),
        session(serial, 26, ZVSessionSyncStatusSyncing, 12, 63.4),
        session(serial, 28, ZVSessionSyncStatusReadyToSync, 13),
        failed,
        session(serial, 72, ZVSessionSyncStatusEncrypting, 11, 42),
        corrupted,
        session(serial, 120, ZVSessionSyncStatusSynced, 12),
        session(serial, 146, ZVSessionSyncStatusSynced, 11),
        session(serial, 170, ZVSessionSyncStatusUnavailable, 13),
        session(serial, 194, ZVSessionSyncStatusSynced, 13),
    });

    tab->show(device);
    settle(600);  // names come from the users cache
    save(&window, out + "/device-detail-sessions.png");

    // A newer firmware package on disk: the offer over the screen.
    detail->uninitializeView();
    // Opening a QFile for writing creates the empty package file, and the temporary closes it at
    // once. show() then rebuilds the view, which finds the package newer than the device's 1.2.0.
    QFile(firmware + "/zorvalin_1_3_0.zff").open(QIODevice::WriteOnly);
    tab->show(device);
    // A missing offer is counted as a failure, but the image is still saved so it can be looked
    // at.
    if (!detail->isMessageShown()) {
        std::fprintf(stderr, "no firmware offer\n");
        ++failures;
    }
    save(&window, out + "/device-detail-update-offer.png");
    // The message is hidden so the next image shows only the disconnected state.
    detail->hideMessage();

    // Unplugged.
    auto gone = zvtest::makeDevice(serial);
    gone->setIsConnected(false);
    // The unplugged record carries the same sessions, so the only difference from the first image
    // is the connection.
    gone->setSessions(device->sessions());
    tab->show(gone);
    save(&window, out + "/device-detail-disconnected.png");
    return failures == 0 ? 0 : 1;
}
