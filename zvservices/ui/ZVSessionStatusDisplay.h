#pragma once
// How a session's sync state looks in the status column of the session table: its text, the
// colour of the cell behind the text (always white text), and whether the error mark shows with
// its tool tip. One function over the states, used by the table model and its delegate.

#include "zvservices/foundation/ZVSession.h"

#include <QColor>
#include <QString>

namespace zvservices {

struct ZVSessionStatusDisplay {
    QString text;
    QColor background;
    bool errorIconShown = false;
    /// The error mark's tool tip (empty while the mark is hidden).
    QString errorToolTip;

    friend bool operator==(const ZVSessionStatusDisplay &, const ZVSessionStatusDisplay &) = default;
};

/// The display of a session state. percentage is the state's progress (megabytes stored while
/// storing, percent while syncing or encrypting); syncErrorInformation is the text of the last
/// upload failure.
ZVSessionStatusDisplay ZVSessionStatusDisplayFor(ZVSessionSyncStatus status, double percentage, bool crcCorruption,
                                                 const QString &syncErrorInformation);

/// A progress value as a whole percent, truncated towards zero (0 for a value that is not a number).
int ZVTruncatedPercent(double percentage);

}  // namespace zvservices
