/*
 * Keeps the session table as a vector of Row snapshots plus index_, a hash from ZVSessionKey to
 * row number. rebuildIndex recomputes index_ after every change in row positions. setSessions
 * diffs a new list against the rows and emits the narrowest signals it can: per-row dataChanged
 * when keys are unchanged, removals and insertions when surviving rows keep their order, and a
 * reset otherwise. User names live in known, unknown and pending id sets, fed through the
 * UserNameRequest callback and answered by setUserName.
 */
#include "zvservices/ui/ZVSessionTableModel.h"

#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/ui/ZVStyleManager.h"

#include <algorithm>

namespace zvservices {

namespace {

// A missing or negative id counts as no id: it is never asked for and shows as Unknown.
std::optional<uint64_t> validUserId(std::optional<qint64> userId) {
    if (!userId || *userId < 0)
        return std::nullopt;
    return uint64_t(*userId);
}

}  // namespace

ZVSessionKey ZVSessionKey::of(const ZVSession &session) {
    const auto start = session.start();
    return {session.deviceSerial(), start ? std::optional<uint64_t>(start->ticks()) : std::nullopt};
}

size_t qHash(const ZVSessionKey &key, size_t seed) noexcept {
    // has_value is hashed too, so a session without a start hashes apart from one starting at tick
    // 0.
    return qHashMulti(seed, key.serial, key.startTicks.has_value(), key.startTicks.value_or(0));
}

ZVSessionTableModel::Row ZVSessionTableModel::Row::of(const ZVSession &session) {
    // One copy under the session's lock: the fields shown together were set together.
    const ZVSession copy(session);
    Row row;
    row.key = ZVSessionKey::of(copy);
    row.userId = copy.userId();
    row.start = copy.start();
    row.end = copy.end();
    row.pageCount = copy.pageCount();
    row.syncStatus = copy.syncStatus();
    row.percentage = copy.percentage();
    row.crcCorruption = copy.crcCorruption();
    row.syncErrorInformation = copy.syncErrorInformation();
    return row;
}

ZVSessionStatusDisplay ZVSessionTableModel::Row::statusDisplay() const {
    return ZVSessionStatusDisplayFor(syncStatus, percentage, crcCorruption, syncErrorInformation);
}

ZVSessionTableModel::ZVSessionTableModel(QObject *parent) : QAbstractTableModel(parent) {}

int ZVSessionTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int ZVSessionTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ZVSessionTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case UserColumn:
        return tr("User");
    case StartColumn:
        return tr("Start");
    case DurationColumn:
        return tr("Duration (size)");
    case StatusColumn:
        return tr("Status");
    default:
        return {};
    }
}

QVariant ZVSessionTableModel::data(const QModelIndex &index, int role) const {
    const Row *row = index.isValid() ? rowAt(index.row()) : nullptr;
    if (!row)
        return {};
    switch (index.column()) {
    case UserColumn:
        if (role == Qt::DisplayRole)
            return userNameFor(row->userId);
        if (role == Qt::ForegroundRole)
            return ZVStyleManager::getZorvalin_SessionUsernameColor();
        break;
    case StartColumn:
        if (role == Qt::DisplayRole)
            return startText(*row);
        if (role == Qt::ForegroundRole)
            return ZVStyleManager::getZorvalin_SessionDateColor();
        break;
    case DurationColumn:
        if (role == Qt::DisplayRole)
            return durationText(*row);
        if (role == Qt::ForegroundRole)
            return ZVStyleManager::getZorvalin_SessionDateColor();
        break;
    case StatusColumn: {
        if (role == SyncStatusRole)
            return int(row->syncStatus);
        if (role != Qt::DisplayRole && role != StatusColorRole && role != ErrorIconRole && role != Qt::ToolTipRole)
            break;
        // Built only for the roles it serves; roles that fall through get an empty QVariant.
        const ZVSessionStatusDisplay status = row->statusDisplay();
        if (role == Qt::DisplayRole)
            return status.text;
        if (role == StatusColorRole)
            return status.background;
        if (role == ErrorIconRole)
            return status.errorIconShown;
        // Only Qt::ToolTipRole gets here; a tool tip is given only while the mark shows.
        if (status.errorIconShown && !status.errorToolTip.isEmpty())
            return status.errorToolTip;
        break;
    }
    default:
        break;
    }
    return {};
}

QString ZVSessionTableModel::durationText(const Row &row) {
    double seconds = 0;
    // An end before the start, or a missing bound, counts as zero seconds.
    if (row.start && row.end && *row.end >= *row.start)
        seconds = row.end->secondsSince1970() - row.start->secondsSince1970();
    // Pages of 512 bytes: 2048 pages give 1048576 bytes, shown as 1.000 MB.
    const double megabytes = double(row.pageCount.value_or(0)) * 512.0 / 1024.0 / 1024.0;
    return QStringLiteral("%1 (%2)").arg(ZVHelper::formattedStringForDuration(seconds),
                                         QString::asprintf("%.03f MB", megabytes));
}

QString ZVSessionTableModel::startText(const Row &row) const {
    // No start, or the distant-future value, leaves the cell empty.
    if (!row.start || row.start->isDistantFuture())
        return QString();
    // Display only: the tick count itself is never turned back from this.
    return startText(QDateTime::fromMSecsSinceEpoch(qint64(row.start->ticks() * 1000 / 256)), compactDates_);
}

QString ZVSessionTableModel::startText(const QDateTime &when, bool compact) const {
    return locale_.toString(when.date(), compact ? QLocale::ShortFormat : QLocale::LongFormat) + QLatin1Char(' ') +
           locale_.toString(when.time(), QLocale::ShortFormat);
}

void ZVSessionTableModel::setCompactDates(bool compact) {
    if (compact == compactDates_)
        return;
    compactDates_ = compact;
    // Only the start column depends on the date format, so only it is repainted.
    if (!rows_.empty())
        emit dataChanged(index(0, StartColumn), index(int(rows_.size()) - 1, StartColumn));
}

QString ZVSessionTableModel::userNameFor(std::optional<qint64> userId) const {
    const auto id = validUserId(userId);
    if (!id || unknownUsers_.contains(*id))
        return tr("Unknown");
    // An id still being asked for has no entry, so the cell is empty until setUserName answers.
    return userNames_.value(*id);
}

const ZVSessionTableModel::Row *ZVSessionTableModel::rowAt(int row) const {
    return row >= 0 && size_t(row) < rows_.size() ? &rows_[size_t(row)] : nullptr;
}

int ZVSessionTableModel::rowOf(const ZVSessionKey &key) const { return index_.value(key, -1); }

int ZVSessionTableModel::syncedCount() const {
    return int(std::count_if(rows_.begin(), rows_.end(),
                             [](const Row &r) { return r.syncStatus == ZVSessionSyncStatusSynced; }));
}

void ZVSessionTableModel::rebuildIndex() {
    index_.clear();
    index_.reserve(qsizetype(rows_.size()));
    // The first row of a key answers for it.
    for (int i = int(rows_.size()) - 1; i >= 0; --i)
        index_.insert(rows_[size_t(i)].key, i);
}

void ZVSessionTableModel::emitRowChanged(int row, const Row &before) {
    const Row &after = rows_[size_t(row)];
    if (before == after)
        return;
    // The changed columns are covered by one contiguous range: a changed user and status repaint
    // columns 0 through 3, the two in between included.
    int first = ColumnCount;
    int last = -1;
    const auto touch = [&](int column) {
        first = std::min(first, column);
        last = std::max(last, column);
    };
    if (before.userId != after.userId)
        touch(UserColumn);
    if (before.start != after.start)
        touch(StartColumn);
    // Duration depends on start as well, since it is end minus start.
    if (before.start != after.start || before.end != after.end || before.pageCount != after.pageCount)
        touch(DurationColumn);
    if (before.syncStatus != after.syncStatus || before.percentage != after.percentage ||
        before.crcCorruption != after.crcCorruption || before.syncErrorInformation != after.syncErrorInformation)
        touch(StatusColumn);
    if (last >= 0)
        emit dataChanged(index(row, first), index(row, last));
}

void ZVSessionTableModel::setSessions(const std::vector<std::shared_ptr<ZVSession>> &sessions) {
    std::vector<Row> next;
    next.reserve(sessions.size());
    QHash<ZVSessionKey, int> nextIndex;
    nextIndex.reserve(qsizetype(sessions.size()));
    bool duplicates = false;
    for (const auto &session : sessions) {
        // Null sessions are skipped, so next can be shorter than sessions.
        if (!session)
            continue;
        next.push_back(Row::of(*session));
        // A key seen twice keeps its first row in nextIndex; such a list cannot be diffed and
        // forces a reset below.
        if (nextIndex.contains(next.back().key))
            duplicates = true;
        else
            nextIndex.insert(next.back().key, int(next.size()) - 1);
    }

    const bool sameKeys =
        next.size() == rows_.size() &&
        std::equal(next.begin(), next.end(), rows_.begin(), [](const Row &a, const Row &b) { return a.key == b.key; });
    if (sameKeys) {
        for (size_t i = 0; i < next.size(); ++i) {
            // Moved out before the replacement so emitRowChanged can compare old and new.
            const Row before = std::move(rows_[i]);
            rows_[i] = std::move(next[i]);
            emitRowChanged(int(i), before);
        }
        requestMissingUserNames();
        return;
    }

    const auto reset = [&] {
        beginResetModel();
        rows_ = std::move(next);
        rebuildIndex();
        endResetModel();
    };
    // An index_ smaller than rows_ means the current rows hold a duplicate key, which the diff
    // cannot place either.
    if (rows_.empty() || next.empty() || duplicates || index_.size() != qsizetype(rows_.size())) {
        reset();
        requestMissingUserNames();
        return;
    }

    // Rows that went, removed bottom up in runs.
    for (int i = int(rows_.size()) - 1; i >= 0;) {
        if (nextIndex.contains(rows_[size_t(i)].key)) {
            --i;
            continue;
        }
        int first = i;
        // Extends the run upward over adjacent rows that also went, so each run is one
        // beginRemoveRows. Example: in rows A B C D with B and C gone, rows 1 to 2 are removed at
        // once.
        while (first > 0 && !nextIndex.contains(rows_[size_t(first - 1)].key))
            --first;
        beginRemoveRows(QModelIndex(), first, i);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }
    // The rows left must come in the new order; then the new rows go in between.
    size_t kept = 0;
    // Checks that the kept rows appear in next in the same order. For kept rows A C and next C B
    // A, only A is matched, kept ends at 1 and the table resets.
    for (const Row &row : next) {
        if (kept < rows_.size() && rows_[kept].key == row.key)
            ++kept;
    }
    if (kept != rows_.size()) {
        reset();
        requestMissingUserNames();
        return;
    }
    for (size_t j = 0; j < next.size();) {
        if (j < rows_.size() && rows_[j].key == next[j].key) {
            const Row before = std::move(rows_[j]);
            rows_[j] = std::move(next[j]);
            emitRowChanged(int(j), before);
            ++j;
            continue;
        }
        // The new rows up to the next kept one (or to the end).
        size_t end = next.size();
        if (j < rows_.size()) {
            end = j;
            while (end < next.size() && next[end].key != rows_[j].key)
                ++end;
        }
        beginInsertRows(QModelIndex(), int(j), int(end) - 1);
        rows_.insert(rows_.begin() + qsizetype(j), std::make_move_iterator(next.begin() + qsizetype(j)),
                     std::make_move_iterator(next.begin() + qsizetype(end)));
        endInsertRows();
        j = end;
    }
    // Insertions and removals shifted row numbers, so the index is rebuilt from scratch.
    rebuildIndex();
    requestMissingUserNames();
}

void ZVSessionTableModel::clear() {
    if (rows_.empty())
        return;
    beginResetModel();
    rows_.clear();
    index_.clear();
    endResetModel();
}

bool ZVSessionTableModel::refreshSession(const ZVSession &session) {
    Row fresh = Row::of(session);
    const int row = rowOf(fresh.key);
    // A key with no row changes nothing.
    if (row < 0)
        return false;
    const Row before = std::move(rows_[size_t(row)]);
    rows_[size_t(row)] = std::move(fresh);
    emitRowChanged(row, before);
    requestMissingUserNames();
    return true;
}

void ZVSessionTableModel::requestMissingUserNames() {
    std::vector<uint64_t> ask;
    for (const Row &row : rows_) {
        const auto id = validUserId(row.userId);
        // pendingUsers_ makes each id be asked once until answered, however many rows carry it.
        if (!id || userNames_.contains(*id) || unknownUsers_.contains(*id) || pendingUsers_.contains(*id))
            continue;
        pendingUsers_.insert(*id);
        ask.push_back(*id);
    }
    // Asked after the rows are in place: an answer given at once repaints rows that exist.
    for (uint64_t id : ask) {
        if (userNameRequest_)
            userNameRequest_(id);
    }
}

void ZVSessionTableModel::setUserName(uint64_t userId, const std::optional<QString> &name) {
    // Removed from pending whether or not it was asked, so a late answer after forgetUserNames is
    // still stored.
    pendingUsers_.remove(userId);
    if (name) {
        userNames_.insert(userId, *name);
        unknownUsers_.remove(userId);
    } else {
        userNames_.remove(userId);
        unknownUsers_.insert(userId);
    }
    int first = -1;
    int last = -1;
    for (size_t i = 0; i < rows_.size(); ++i) {
        // A row without a valid id compares as nullopt and never matches.
        if (validUserId(rows_[i].userId) == userId) {
            if (first < 0)
                first = int(i);
            last = int(i);
        }
    }
    // One dataChanged from the first to the last matching row, so the rows in between are
    // repainted too.
    if (first >= 0)
        emit dataChanged(index(first, UserColumn), index(last, UserColumn));
}

void ZVSessionTableModel::retryUnknownUserNames() {
    // Clearing the unknown set lets requestMissingUserNames ask those ids again; known and pending
    // ids are left alone.
    unknownUsers_.clear();
    requestMissingUserNames();
}

void ZVSessionTableModel::forgetUserNames() {
    // Emits no dataChanged. Names are asked for again at the next setSessions or refreshSession,
    // which call requestMissingUserNames.
    userNames_.clear();
    unknownUsers_.clear();
    pendingUsers_.clear();
}

}  // namespace zvservices
