// Device detail benchmark: one module with many stored sessions (2,000 unless given) in the detail
// screen of a 1100 x 800 window on the offscreen platform.
//   zv_bench_detail [sessions (2000)] [rounds (20)]
// Measures, each round keeping the best and the median:
//  - cold: "OnDeviceListChanged" posted for a module the screen does not show yet, the device
//    list's showing of the detail (record, observations, initializeView), until the last cell
//    of the table has been painted;
//  - warm: the same for the module already shown (nothing changed in its sessions, so nothing of
//    the table is painted: until the showing has run);
//  - one status change ("OnSessionSyncStatusChanged" of one session, upload progress) until its
//    cell is painted, with the number of table rows and cells painted for it.
// Goals: cold and warm under 100 ms; a status change paints one row's status cell, not the table.

#include "tests/support/testutils/FakeDeviceManager.h"

#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/foundation/ZVNotificationCenter.h"
#include "zvservices/ui/ZVDeviceActionFlows.h"
#include "zvservices/ui/ZVSessionStatusDelegate.h"
#include "zvservices/ui/ZVSessionTableModel.h"
#include "zvservices/ui/ZVZorvalinsViewController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

using namespace zvservices;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what the table paints: cells, the rows they belong to, and when the last one was painted.
struct PaintLog {
    int cells = 0;
    std::set<int> rows;
    Clock::time_point last;
    void note(const QModelIndex &index) {
        ++cells;
        rows.insert(index.row());
        last = Clock::now();
    }
    void clear() { *this = PaintLog(); }
};

class CountingStatusDelegate : public ZVSessionStatusDelegate {
public:
    explicit CountingStatusDelegate(PaintLog *log) : log_(log) {}
    void paint(QPainter *p, const QStyleOptionViewItem &o, const QModelIndex &i) const override {
        ZVSessionStatusDelegate::paint(p, o, i);
        log_->note(i);
    }

private:
    PaintLog *log_;
};

class CountingDelegate : public QStyledItemDelegate {
public:
    explicit CountingDelegate(PaintLog *log) : log_(log) {}
    void paint(QPainter *p, const QStyleOptionViewItem &o, const QModelIndex &i) const override {
        QStyledItemDelegate::paint(p, o, i);
        log_->note(i);
    }

private:
    PaintLog *log_;
};

// Runs the event loop until nothing more is painted for a while.
void settle() {
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 60) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::sendPostedEvents();
    }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    std::vector<double> values;
    double best() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double median() const {
        if (values.empty())
            return 0;
        auto v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

std::shared_ptr<ZVDeviceInfo> moduleWith(const QString &serial, int count) {
    auto device = zvtest::makeDevice(serial);
    std::vector<std::shared_ptr<ZVSession>> sessions;
    const ZVSessionSyncStatus states[] = {ZVSessionSyncStatusSynced, ZVSessionSyncStatusReadyToSync,
                                          ZVSessionSyncStatusNotStored, ZVSessionSyncStatusSyncFailed,
                                          ZVSessionSyncStatusUnavailable};
    for (int i = 0; i < count; ++i)
        sessions.push_back(
            zvtest::makeSession(serial, 1'700'000'000ull - uint64_t(i) * 3600, states[i % 5], 7 + i % 9));
    device->setSessions(std::move(sessions));
    return device;
}

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    for (const char *var : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(var, (home.path() + "/" + var).toUtf8());
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    auto mgr = std::make_shared<zvtest::FakeDeviceManager>();
    ZVDataLookup lookup;  // no cloud: names answer "Unknown"
    QWidget window;
    window.resize(1100, 800);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *detail = new ZVZorvalinsViewController(&window);
    layout->addWidget(detail);
    ZVDeviceActionFlows flows;
    flows.setDeviceMgr(mgr);
    detail->setActionFlows(&flows);
    detail->setDeviceMgr(mgr);
    detail->setDataLookup(&lookup);
    detail->setFirmwareFolder(home.path() + "/none");
    PaintLog log;
    auto *statusDelegate = new CountingStatusDelegate(&log);
    auto *cellDelegate = new CountingDelegate(&log);
    auto *table = detail->findChild<QTableView *>(QStringLiteral("tableViewSessions"));
    table->setItemDelegate(cellDelegate);
    table->setItemDelegateForColumn(ZVSessionTableModel::StatusColumn, statusDelegate);
    window.show();
    settle();

    // What the device list does on "OnDeviceListChanged": show the detail for the record.
    std::shared_ptr<ZVDeviceInfo> shown;
    Clock::time_point shownAt;
    QObject context;
    ZVNotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kOnDeviceListChanged), &context,
                                                      [&](const ZVNotification &) {
                                                          detail->setDeviceInfo(shown);
                                                          detail->unsubscribeToNotifications();
                                                          detail->subscribeToNotifications();
                                                          detail->initializeView();
                                                          detail->scrollToTop();
                                                          shownAt = Clock::now();
                                                      });
    const auto showAndPaint = [&](const std::shared_ptr<ZVDeviceInfo> &device) {
        shown = device;
        log.clear();
        const auto t0 = Clock::now();
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnDeviceListChanged));
        settle();
        // Nothing to paint (the rows did not change): the showing itself.
        return ms((log.cells ? log.last : shownAt) - t0);
    };

    Stats cold, warm, change;
    int visibleRows = 0;
    int warmCells = 0;
    int changeRows = 0;
    int changeCells = 0;
    for (int r = 0; r < rounds; ++r) {
        // An empty module first, so the measured showing builds every row.
        showAndPaint(moduleWith(QStringLiteral("ZV0000000000000001"), 0));
        const auto device = moduleWith(QStringLiteral("ZV0000000000000042"), count);
        cold.values.push_back(showAndPaint(device));
        visibleRows = int(log.rows.size());
        warm.values.push_back(showAndPaint(device));
        warmCells = std::max(warmCells, log.cells);

        const auto session = device->sessions()[size_t(r % 10)];
        session->setSyncStatus(ZVSessionSyncStatusSyncing, 10.0 + r);
        log.clear();
        const auto t0 = Clock::now();
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
            QString::fromLatin1(kOnSessionSyncStatusChanged), session);
        settle();
        change.values.push_back(ms(log.last - t0));
        changeRows = std::max(changeRows, int(log.rows.size()));
        changeCells = std::max(changeCells, log.cells);
    }

    std::printf("sessions %d, rounds %d, rows visible %d (table rows %d)\n", count, rounds, visibleRows,
                detail->sessionModel()->rowCount());
    std::printf("OnDeviceListChanged to table painted, new module:   best %.1f ms, median %.1f ms\n", cold.best(),
                cold.median());
    std::printf(
        "OnDeviceListChanged to table painted, same module:  best %.1f ms, median %.1f ms (cells painted: %d)\n",
        warm.best(), warm.median(), warmCells);
    std::printf("one status change to its cell painted:             best %.2f ms, median %.2f ms\n", change.best(),
                change.median());
    std::printf("one status change paints: %d row(s), %d cell(s) at most\n", changeRows, changeCells);
    const bool ok = cold.median() < 100 && warm.median() < 100 && changeRows == 1;
    std::printf("goal (under 100 ms, one row): %s\n", ok ? "met" : "NOT met");
    return ok ? 0 : 1;
}
