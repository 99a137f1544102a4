// The session table: the status column as a table of states, the rows as snapshots found by
// (serial, start tick), what a change repaints, and names that arrive late.
#include "tests/ui/DetailTestSupport.h"

#include "zvservices/ui/ZVSessionStatusDelegate.h"
#include "zvservices/ui/ZVSessionStatusDisplay.h"
#include "zvservices/ui/ZVSessionTableModel.h"
#include "zvservices/ui/ZVStyleManager.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QStyleOptionViewItem>

#include <cmath>

using namespace zvservices;
using namespace zvtest;

namespace {

const QString kSerial = QStringLiteral("ZV0000000000000042");

TEST(SessionStatusDisplay, EveryState) {
    const QColor gray = ZVStyleManager::getZorvalin_SessionGray();
    const QColor busy = ZVStyleManager::getZorvalin_SessionSynchingColor();
    const QColor failed = ZVStyleManager::getZorvalin_SessionSyncFailedColor();
    const QColor done = ZVStyleManager::getZorvalin_SessionSyncCompletedColor();
    const QString corrupted = QStringLiteral("Sorry the session is corrupted and cannot be synced.");
    const struct {
        int status;
        double percentage;
        bool crc;
        const char *text;
        QColor background;
        bool icon;
        QString toolTip;
    } cases[] = {
        {1, 0, false, "Status N/A", gray, false, {}},
        {3, 55, false, "Syncing \t\t0%", busy, false, {}},
        {4, 99.9, false, "Syncing \t\t99%", busy, false, {}},
        {4, std::nan(""), false, "Syncing \t\t0%", busy, false, {}},
        {5, 0, false, "Synced", done, false, {}},
        {6, 0, false, "Failed Syncing", failed, true, QStringLiteral("Error: Bad Gateway")},
        {8, 0, true, "Corrupted", failed, true, corrupted},
        {11, 0, true, "Corrupted", failed, true, corrupted},
        {8, 0, false, "Waiting for Storing", gray, false, {}},
        {11, 0, false, "Waiting for Storing", gray, false, {}},
        {9, 1.5, false, "1.500 MB", busy, false, {}},
        {9, 0.0004, true, "0.000 MB", busy, false, {}},
        {12, 42.7, false, "Encrypting 42%", busy, false, {}},
        {10, 0, true, "Ready to Sync", gray, false, {}},
        {7, 0, false, "Ready to Sync", gray, false, {}},
        {2, 0, false, "Ready to Sync", gray, false, {}},
        {0, 0, true, "Waiting for Storing", gray, false, {}},
        {13, 0, false, "Waiting for Storing", gray, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " percentage " << c.percentage);
        const auto d = ZVSessionStatusDisplayFor(ZVSessionSyncStatus(c.status), c.percentage, c.crc,
                                                 QStringLiteral("Error: Bad Gateway"));
        EXPECT_EQ(d.text, QString::fromUtf8(c.text));
        EXPECT_EQ(d.background, c.background);
        EXPECT_EQ(d.errorIconShown, c.icon);
        EXPECT_EQ(d.errorToolTip, c.toolTip);
    }
}

// The failed row's tool tip carries the cloud's reason: a page is shown as its text, markup the
// text spells is escaped (a tool tip takes what looks like HTML as HTML), a long line bounded.
TEST(SessionStatusDisplay, TheFailureToolTipNeverDrawsTheCloudsMarkup) {
    const struct {
        const char *name;
        QString information;
        QString toolTip;  // empty: only bounded and unformatted
    } cases[] = {
        {"an nginx page",
         "Error: Bad Gateway, <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 "
         "Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
         "Error: Bad Gateway, 502 Bad Gateway nginx"},
        {"markup spelled by a page", "<pre>&lt;b&gt;bold&lt;/b&gt;</pre>", "<qt>&lt;b&gt;bold&lt;/b&gt;</qt>"},
        {"a long line", "Error: Bad Gateway, " + QString(5000, QLatin1Char('x')), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = ZVSessionStatusDisplayFor(ZVSessionSyncStatusSyncFailed, 0, false, c.information);
        EXPECT_TRUE(d.errorIconShown);
        EXPECT_LE(d.errorToolTip.size(), 300);
        if (!c.toolTip.isEmpty()) {
            EXPECT_EQ(d.errorToolTip, c.toolTip);
        }
    }
}

std::vector<std::shared_ptr<ZVSession>> threeSessions() {
    return {makeSession(kSerial, 3000, ZVSessionSyncStatusReadyToSync, 7),
            makeSession(kSerial, 2000, ZVSessionSyncStatusSynced, 8),
            makeSession(kSerial, 1000, ZVSessionSyncStatusNotStored, 7)};
}

QString statusText(const ZVSessionTableModel &m, int row) {
    return m.data(m.index(row, ZVSessionTableModel::StatusColumn)).toString();
}

TEST(SessionTableModel, RowsAreSnapshotsFoundByKey) {
    ZVSessionTableModel model;
    auto sessions = threeSessions();
    model.setSessions(sessions);
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.syncedCount(), 1);
    EXPECT_EQ(model.data(model.index(0, ZVSessionTableModel::DurationColumn)).toString(), "00:10:00 (1.000 MB)");

    // The engine changes and re-sorts its list: the table shows what it copied until told.
    sessions[0]->setSyncStatus(ZVSessionSyncStatusSyncing, 40);
    std::swap(sessions[0], sessions[2]);
    EXPECT_EQ(statusText(model, 0), "Ready to Sync");

    // A change of the session now third in the live list refreshes its own row, the first.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(model.refreshSession(*sessions[2]));
    EXPECT_EQ(statusText(model, 0), "Syncing \t\t40%");
    ASSERT_EQ(changed.size(), 1);
    const auto topLeft = changed[0][0].value<QModelIndex>();
    const auto bottomRight = changed[0][1].value<QModelIndex>();
    EXPECT_EQ(topLeft, model.index(0, ZVSessionTableModel::StatusColumn));
    EXPECT_EQ(bottomRight, model.index(0, ZVSessionTableModel::StatusColumn));

    // A session the table does not hold changes nothing.
    EXPECT_FALSE(model.refreshSession(*makeSession(kSerial, 4000, ZVSessionSyncStatusSynced)));
    EXPECT_FALSE(
        model.refreshSession(*makeSession(QStringLiteral("ZV0000000000000043"), 3000, ZVSessionSyncStatusSynced)));
    EXPECT_EQ(model.rowOf(ZVSessionKey::of(*sessions[0])), 2);
}

TEST(SessionTableModel, ReloadsTouchOnlyWhatChanged) {
    ZVSessionTableModel model;
    auto sessions = threeSessions();
    model.setSessions(sessions);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // Same list, one status changed: one row.
    sessions[1]->setSyncStatus(ZVSessionSyncStatusSyncFailed);
    model.setSessions(sessions);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);

    // A newer session on top and the oldest gone: one insertion, one removal, no reset.
    changed.clear();
    sessions.insert(sessions.begin(), makeSession(kSerial, 4000, ZVSessionSyncStatusNotStored));
    sessions.pop_back();
    model.setSessions(sessions);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(reset.size(), 0);
    EXPECT_TRUE(changed.isEmpty());
    ASSERT_EQ(model.rowCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(model.rowAt(i)->key, ZVSessionKey::of(*sessions[size_t(i)]));

    // Another order: the table follows it.
    std::reverse(sessions.begin(), sessions.end());
    model.setSessions(sessions);
    EXPECT_EQ(reset.size(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(model.rowOf(ZVSessionKey::of(*sessions[size_t(i)])), i);

    // Erased module: no row left.
    model.setSessions({});
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.rowOf(ZVSessionKey::of(*sessions[0])), -1);
}

TEST(SessionTableModel, LateNamesLandOnTheRowsOfTheirUser) {
    ZVSessionTableModel model;
    std::vector<uint64_t> asked;
    model.setUserNameRequest([&](uint64_t id) { asked.push_back(id); });
    auto sessions = threeSessions();
    sessions.push_back(makeSession(kSerial, 500, ZVSessionSyncStatusSynced, -1));
    model.setSessions(sessions);
    EXPECT_EQ(asked, (std::vector<uint64_t>{7, 8}));  // once per user
    const auto name = [&](int row) { return model.data(model.index(row, ZVSessionTableModel::UserColumn)).toString(); };
    EXPECT_EQ(name(0), "");
    EXPECT_EQ(name(3), "Unknown");  // no valid user id

    // The rows re-sort while the names are being looked up; the answers still go by user.
    std::reverse(sessions.begin(), sessions.end());
    model.setSessions(sessions);
    model.setUserName(8, QStringLiteral("Bea Berg"));
    model.setUserName(7, QStringLiteral("Al Alm"));
    for (int row = 0; row < model.rowCount(); ++row) {
        const auto userId = model.rowAt(row)->userId;
        const QString expected = userId == 7 ? "Al Alm" : userId == 8 ? "Bea Berg" : "Unknown";
        EXPECT_EQ(name(row), expected) << "row " << row;
    }
    EXPECT_EQ(asked.size(), 2u);

    // A failed look-up shows "Unknown" and is asked again on demand.
    model.setUserName(8, std::nullopt);
    EXPECT_EQ(name(model.rowOf(ZVSessionKey::of(*sessions[2]))), "Unknown");
    model.retryUnknownUserNames();
    EXPECT_EQ(asked.back(), 8u);
}

TEST(SessionStatusDelegate, PaintsTheCellColourAndTheErrorMark) {
    ZVSessionTableModel model;
    auto failed = makeSession(kSerial, 1000, ZVSessionSyncStatusSyncFailed);
    failed->setSyncErrorInformation(QStringLiteral("Error: Bad Gateway"));
    model.setSessions({failed, makeSession(kSerial, 900, ZVSessionSyncStatusSynced)});
    ZVSessionStatusDelegate delegate;
    const auto paint = [&](int row) {
        QImage image(170, 30, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.palette = QPalette(Qt::white);
        delegate.paint(&p, option, model.index(row, ZVSessionTableModel::StatusColumn));
        return image;
    };
    const QImage failedCell = paint(0);
    const QImage syncedCell = paint(1);
    EXPECT_EQ(QColor(failedCell.pixel(6, 15)), ZVStyleManager::getZorvalin_SessionSyncFailedColor());
    EXPECT_EQ(QColor(syncedCell.pixel(6, 15)), ZVStyleManager::getZorvalin_SessionSyncCompletedColor());
    // The mark: a red sign at the right end, only on the failed row.
    const QPoint mark = ZVSessionStatusDelegate::errorIconRect(failedCell.rect()).center() + QPoint(-4, 0);
    EXPECT_GT(QColor(failedCell.pixel(mark)).red(), 180);
    EXPECT_LT(QColor(failedCell.pixel(mark)).green(), 120);
    EXPECT_EQ(QColor(syncedCell.pixel(mark)), ZVStyleManager::getZorvalin_SessionSyncCompletedColor());
    EXPECT_EQ(model.data(model.index(0, ZVSessionTableModel::StatusColumn), Qt::ToolTipRole).toString(),
              "Error: Bad Gateway");
    EXPECT_FALSE(model.data(model.index(1, ZVSessionTableModel::StatusColumn), Qt::ToolTipRole).isValid());
}

}  // namespace
