/*
 * Maps a session's sync state, progress value, corruption flag and error text to the status cell's
 * text, colour and error mark. Texts go through the ZVSessionStatus translation context and
 * colours come from ZVStyleManager. A failed sync's error text passes through ZVToolTipText.
 */
#include "zvservices/ui/ZVSessionStatusDisplay.h"

#include "zvservices/ui/ZVScreenText.h"
#include "zvservices/ui/ZVStyleManager.h"

#include <QCoreApplication>

#include <cmath>
#include <limits>

namespace zvservices {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("ZVSessionStatus", text); }

// A display without the error mark, or with it and its tool tip.
ZVSessionStatusDisplay display(QString text, QColor background) {
    ZVSessionStatusDisplay d;
    d.text = std::move(text);
    d.background = background;
    return d;
}
// errorToolTip is set only together with errorIconShown, which matches the model giving a tool tip
// only while the mark shows.
ZVSessionStatusDisplay displayWithError(QString text, QColor background, QString errorToolTip) {
    ZVSessionStatusDisplay d = display(std::move(text), background);
    d.errorIconShown = true;
    d.errorToolTip = std::move(errorToolTip);
    return d;
}

}  // namespace

// Clamps rather than casts directly, since converting a double outside int's range is undefined.
// trunc(99.9) gives 99, trunc(-0.7) gives 0, and positive infinity gives INT_MAX.
int ZVTruncatedPercent(double percentage) {
    if (std::isnan(percentage))
        return 0;
    const double t = std::trunc(percentage);
    if (t >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (t <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(t);
}

ZVSessionStatusDisplay ZVSessionStatusDisplayFor(ZVSessionSyncStatus status, double percentage, bool crcCorruption,
                                                 const QString &syncErrorInformation) {
    const QColor gray = ZVStyleManager::getZorvalin_SessionGray();
    const QColor busy = ZVStyleManager::getZorvalin_SessionSynchingColor();
    const QColor failed = ZVStyleManager::getZorvalin_SessionSyncFailedColor();
    const auto syncing = [&](int percent) {
        // Two tab characters between the word and the figure.
        return display(tr("Syncing") + QStringLiteral(" \t\t%1%").arg(percent), busy);
    };
    switch (status) {
    case ZVSessionSyncStatusUnavailable:
        return display(tr("Status N/A"), gray);
    case ZVSessionSyncStatusSyncStarted:
        // Started but without progress yet: shown as 0% whatever percentage holds.
        return syncing(0);
    case ZVSessionSyncStatusSyncing:
        return syncing(ZVTruncatedPercent(percentage));
    case ZVSessionSyncStatusSynced:
        return display(tr("Synced"), ZVStyleManager::getZorvalin_SessionSyncCompletedColor());
    case ZVSessionSyncStatusSyncFailed:
        return displayWithError(tr("Failed Syncing"), failed, ZVToolTipText(syncErrorInformation));
    case ZVSessionSyncStatusNotStored:
    case ZVSessionSyncStatusStoringCancelled:
        // A corrupted session that was never stored shows the error mark with a fixed explanation
        // instead of the waiting text.
        if (crcCorruption)
            return displayWithError(tr("Corrupted"), failed,
                                    tr("Sorry the session is corrupted and cannot be synced."));
        return display(tr("Waiting for Storing"), gray);
    case ZVSessionSyncStatusStoring:
        // Megabytes stored so far; the figure is not localized.
        return display(QString::asprintf("%.03f MB", std::isfinite(percentage) ? percentage : 0.0), busy);
    case ZVSessionSyncStatusEncrypting:
        return display(tr("Encrypting") + QStringLiteral(" %1%").arg(ZVTruncatedPercent(percentage)), busy);
    case ZVSessionSyncStatusStored:
    case ZVSessionSyncStatusSyncCancelled:
    case ZVSessionSyncStatusReadyToSync:
        return display(tr("Ready to Sync"), gray);
    // ZVSessionSyncStatusNone, and any value outside the listed states, falls to the waiting text
    // below.
    case ZVSessionSyncStatusNone:
        break;
    }
    return display(tr("Waiting for Storing"), gray);
}

}  // namespace zvservices
