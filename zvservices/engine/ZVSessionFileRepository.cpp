#include "zvservices/engine/ZVSessionFileRepository.h"

#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionDataFormat.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvservices {

using zvapiusb::ZorvalinTime;
using zvapiusb::ZvError;
using zvapiusb::ZvResult;

namespace {

// ---- errors and their log form ----

ZvError invalidSessionError(const ZVSession &session) {
    return ZvError(kZVSessionRepositoryErrorDomain, ZVSessionRepositoryErrorInvalidSession,
                   "The session has no valid module serial or start time.",
                   ("session=" + session.description()).toStdString());
}

ZvError fileError(int errnum, const QString &path, const char *message) {
    ZvError error(kZVSessionRepositoryErrorDomain,
                  errnum == ENOENT ? ZVSessionRepositoryErrorFileNotFound : ZVSessionRepositoryErrorFileOperation,
                  message, path.toStdString());
    error.cause =
        std::make_shared<const ZvError>(kZVPosixErrorDomain, errnum, ZVFileSystem::errorText(errnum).toStdString());
    return error;
}

// The error and its details, as the two values of the failure log lines.
std::string detailsOf(const ZvError &error) {
    std::string details = "{path=" + error.context;
    if (error.cause)
        details += ", underlying=" + error.cause->description();
    return details + "}";
}

// "{length = N, bytes = 0x...}" of the first bytes: header bytes in a log line.
std::string bytesText(const QByteArray &bytes) {
    const QByteArray head = bytes.left(24).toHex();
    return "{length = " + std::to_string(bytes.size()) + ", bytes = 0x" + head.toStdString() +
           (bytes.size() > 24 ? "...}" : "}");
}

// ---- property list nodes ----

struct PlistFree {
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// libplist holds a date as a double of seconds since 2001, but its date accessors pass whole
// seconds and microseconds in 32 bits: they lose most 1/256 s ticks, the sign of the last second
// before 2001, and every date outside 1933..2069. The binary form itself is the double, so a date
// node is made from, and read back through, a one-object binary list of libplist's own.
constexpr uint8_t kDateMarker = 0x33;

PlistPtr newDateNode(double secondsSince2001) {
    uint8_t list[50] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', kDateMarker};
    uint64_t bits = 0;
    std::memcpy(&bits, &secondsSince2001, sizeof bits);
    for (int i = 0; i < 8; ++i)
        list[9 + i] = uint8_t(bits >> (56 - 8 * i));  // object 0: the date, big-endian
    list[17] = 8;                                     // offset table: object 0 at offset 8
    list[18 + 6] = 1;                                 // trailer: 1-byte offsets,
    list[18 + 7] = 1;                                 // 1-byte object references,
    list[18 + 15] = 1;                                // one object, the top object 0,
    list[18 + 31] = 17;                               // offset table at 17
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(list), sizeof list, &node);
    PlistPtr owned(node);
    if (!owned || plist_get_node_type(node) != PLIST_DATE)
        return nullptr;
    return owned;
}

std::optional<double> dateNodeSeconds(plist_t node) {
    PlistPtr copy(plist_copy(node));
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(copy.get(), &bin, &length);
    std::optional<double> seconds;
    if (bin && length >= 17 && uint8_t(bin[8]) == kDateMarker) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | uint8_t(bin[9 + i]);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        seconds = value;
    }
    if (bin)
        plist_to_bin_free(bin);
    return seconds;
}

// "No time" (the distant future) is stored as the platform's distant future, 4001-01-01 00:00 UTC,
// a date every property-list reader can represent.
constexpr double kDistantFutureSince2001 = 63113904000.0;

// The tick nearest to a property-list date; nothing for a date outside device time.
std::optional<ZorvalinTime> timeOfDate(double secondsSince2001) {
    if (secondsSince2001 == kDistantFutureSince2001)
        return ZorvalinTime::distantFuture();
    const double ticks =
        std::round((secondsSince2001 + kSecondsFrom1970To2001) * double(ZorvalinTime::kTicksPerSecond));
    if (!std::isfinite(ticks) || ticks < 0 || ticks > double(ZorvalinTime::kDistantFutureTicks))
        return std::nullopt;
    return ZorvalinTime(uint64_t(ticks));
}

double dateOfTime(ZorvalinTime time) {
    if (time.isDistantFuture())
        return kDistantFutureSince2001;
    // Exact: a tick count has at most 48 bits, so ticks / 256 - 978307200 fits a double's mantissa.
    return time.secondsSince1970() - kSecondsFrom1970To2001;
}

void setString(plist_t dict, const char *key, const QString &value) {
    if (!value.isNull())
        plist_dict_set_item(dict, key, plist_new_string(value.toUtf8().constData()));
}

template <class Int>
void setInteger(plist_t dict, const char *key, const std::optional<Int> &value) {
    if (value)  // two's complement in 8 bytes: a negative value reads back as itself
        plist_dict_set_item(dict, key, plist_new_uint(uint64_t(*value)));
}

bool setDate(plist_t dict, const char *key, const std::optional<ZorvalinTime> &value) {
    if (!value)
        return true;
    PlistPtr node = newDateNode(dateOfTime(*value));
    if (!node)
        return false;
    plist_dict_set_item(dict, key, node.release());
    return true;
}

// Reads the keys of a header: a missing key gives nothing (null texts and bytes, false), a key
// holding another type also gives nothing and marks the header unreadable.
class HeaderReader {
public:
    explicit HeaderReader(plist_t dict) : dict_(dict) {}
    bool ok() const { return ok_; }
    const char *badKey() const { return badKey_; }

    plist_t item(const char *key, plist_type type) {
        plist_t node = plist_dict_get_item(dict_, key);
        if (!node)
            return nullptr;
        if (plist_get_node_type(node) != type) {
            refuse(key);
            return nullptr;
        }
        return node;
    }
    std::optional<ZorvalinTime> date(const char *key) {
        plist_t node = item(key, PLIST_DATE);
        if (!node)
            return std::nullopt;
        const std::optional<double> seconds = dateNodeSeconds(node);
        const std::optional<ZorvalinTime> time = seconds ? timeOfDate(*seconds) : std::nullopt;
        if (!time)
            refuse(key);
        return time;
    }
    template <class Int>
    std::optional<Int> integer(const char *key) {
        plist_t node = item(key, PLIST_UINT);
        if (!node)
            return std::nullopt;
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return Int(value);
    }
    QString string(const char *key) {
        plist_t node = item(key, PLIST_STRING);
        if (!node)
            return {};
        // Not plist_get_string_val: it asserts on a string holding a zero character.
        uint64_t length = 0;
        const char *value = plist_get_string_ptr(node, &length);
        if (!value)
            return QString::fromUtf8("");
        const auto *end = static_cast<const char *>(std::memchr(value, 0, std::size_t(length)));
        return QString::fromUtf8(value, end ? end - value : qsizetype(length));  // up to a zero character
    }
    QByteArray data(const char *key) {
        plist_t node = item(key, PLIST_DATA);
        if (!node)
            return {};
        uint64_t length = 0;
        const char *bytes = plist_get_data_ptr(node, &length);
        return QByteArray(bytes ? bytes : "", qsizetype(bytes ? length : 0));
    }
    bool boolean(const char *key) {
        uint8_t value = 0;
        if (plist_t node = item(key, PLIST_BOOLEAN))
            plist_get_bool_val(node, &value);
        return value != 0;
    }

private:
    void refuse(const char *key) {
        if (ok_)
            badKey_ = key;
        ok_ = false;
    }
    plist_t dict_;
    bool ok_ = true;
    const char *badKey_ = "";
};

}  // namespace

// ---- paths ----

bool ZVSessionFileRepository::isValidSerial(const QString &serial) {
    if (serial.isEmpty() || serial.size() > 64 || serial == QLatin1String(".") || serial == QLatin1String(".."))
        return false;
    for (const QChar c : serial) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                        u == '.' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

QString ZVSessionFileRepository::startFolderName(ZorvalinTime start) {
    return QString::fromStdString(start.secondsString());
}

QString ZVSessionFileRepository::applicationDocumentsDirectory() {
    return ZVHelper::dataFolderPath() + QStringLiteral("/DATA/DEV");
}

ZVSessionFileRepository::ZVSessionFileRepository(QString root)
    : root_(root.isEmpty() ? applicationDocumentsDirectory() : QDir::cleanPath(root)) {}

QString ZVSessionFileRepository::getStoragePath() { return root_; }

ZvResult<QString> ZVSessionFileRepository::getDirectoryPathForSession(const ZVSession &session) {
    const QString &root = root_;
    const QString serial = session.deviceSerial();
    const std::optional<ZorvalinTime> start = session.start();
    if (!isValidSerial(serial) || !start) {
        const ZvError e = invalidSessionError(session);
        ZVLOG("Error in getDirectoryPathForSession [session=%s]. Error: %s, %s", qPrintable(session.description()),
              e.description().c_str(), detailsOf(e).c_str());
        return e;
    }
    return root + QLatin1Char('/') + serial + QLatin1Char('/') + startFolderName(*start);
}

ZvResult<QString> ZVSessionFileRepository::createDirectoryForSession(const ZVSession &session) {
    const ZvResult<QString> folder = getDirectoryPathForSession(session);
    if (!folder)
        return folder;
    const QString &root = root_;
    if (const int err = ZVFileSystem::makeFolders(root)) {
        const ZvError e = fileError(err, root, "The store's folder could not be created.");
        ZVLOG("Error in applicationDocumentsDirectory [path=%s]. Error: %s, %s", qPrintable(root),
              e.description().c_str(), detailsOf(e).c_str());
        return e;
    }
    if (const int err = ZVFileSystem::makeFolders(*folder)) {
        const ZvError e = fileError(err, *folder, "The session's folder could not be created.");
        ZVLOG("Error in getDirectoryPathForSession [session=%s]. Error: %s, %s", qPrintable(session.description()),
              e.description().c_str(), detailsOf(e).c_str());
        return e;
    }
    return folder;
}

namespace {

QString fileInFolder(const QString &folder, const char *name) {
    return folder + QLatin1Char('/') + QLatin1String(name);
}

// The file's path in the session's folder, or the error that kept the folder from being formed.
ZvResult<QString> fileInFolder(const ZvResult<QString> &folder, const char *name) {
    if (!folder)
        return folder.error();
    return fileInFolder(*folder, name);
}

}  // namespace

ZvResult<QString> ZVSessionFileRepository::getSessionFilePath(const ZVSession &session) {
    return fileInFolder(getDirectoryPathForSession(session), kHeaderFileName);
}

ZvResult<QString> ZVSessionFileRepository::getTempSessionDataFilePath(const ZVSession &session) {
    return fileInFolder(getDirectoryPathForSession(session), kTempDataFileName);
}

ZvResult<QString> ZVSessionFileRepository::getSessionDataFilePath(const ZVSession &session) {
    return fileInFolder(getDirectoryPathForSession(session), kDataFileName);
}

ZvResult<QString> ZVSessionFileRepository::getOLDSessionDataFilePath(const ZVSession &session) {
    return fileInFolder(getDirectoryPathForSession(session), kOldDataFileName);
}

// ---- headers ----

ZvResult<QByteArray> ZVSessionFileRepository::convertSessionToNSData(const ZVSession &session) {
    PlistPtr dict(plist_new_dict());
    bool ok = setDate(dict.get(), "start", session.start()) && setDate(dict.get(), "end", session.end());
    setInteger(dict.get(), "startPage", session.startPage());
    setInteger(dict.get(), "endPage", session.endPage());
    setInteger(dict.get(), "userId", session.userId());
    setString(dict.get(), "applicationId", session.applicationId());
    setInteger(dict.get(), "pageCount", session.pageCount());
    const QByteArray data = session.data();
    if (!data.isNull())
        plist_dict_set_item(dict.get(), "data", plist_new_data(data.constData(), uint64_t(data.size())));
    setInteger(dict.get(), "softwareProtocol", session.softwareProtocol());
    setString(dict.get(), "softwareUid", session.softwareUid());
    setString(dict.get(), "deviceUid", session.deviceUid());
    setString(dict.get(), "deviceSerial", session.deviceSerial());
    setString(dict.get(), "firmwareRev", session.firmwareRev());
    plist_dict_set_item(dict.get(), "crcCorruption", plist_new_bool(session.crcCorruption()));
    plist_dict_set_item(dict.get(), "alreadySynced", plist_new_bool(session.alreadySynced()));

    char *bin = nullptr;
    uint32_t length = 0;
    if (ok)
        plist_to_bin(dict.get(), &bin, &length);
    QByteArray bytes = bin ? QByteArray(bin, qsizetype(length)) : QByteArray();
    if (bin)
        plist_to_bin_free(bin);
    if (bytes.isEmpty()) {
        const ZvError e(kZVSessionRepositoryErrorDomain, ZVSessionRepositoryErrorHeaderWrite,
                        "The session's header could not be serialised.");
        ZVLOG("Error in convertSessionToNSData [session=%s]. Error: %s, %s", qPrintable(session.description()),
              e.description().c_str(), detailsOf(e).c_str());
        return e;
    }
    return bytes;
}

ZvResult<std::shared_ptr<ZVSession>> ZVSessionFileRepository::convertToSession(const QByteArray &bytes) {
    auto refuse = [&](const std::string &why) -> ZvResult<std::shared_ptr<ZVSession>> {
        const ZvError e(kZVSessionRepositoryErrorDomain, ZVSessionRepositoryErrorHeaderRead,
                        "The session's header could not be read.", why);
        ZVLOG("Error in convertToSession [NSData=%s]. Error: %s, %s", bytesText(bytes).c_str(), e.description().c_str(),
              detailsOf(e).c_str());
        return e;
    };
    // Only the binary form: a header is never written in any other.
    if (bytes.size() < 8 || !bytes.startsWith("bplist00") || bytes.size() > kMaxHeaderSize)
        return refuse("not a binary property list");
    plist_t root = nullptr;
    plist_from_bin(bytes.constData(), uint32_t(bytes.size()), &root);
    const PlistPtr owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return refuse("not a dictionary");

    HeaderReader r(root);
    auto session = std::make_shared<ZVSession>();
    session->setStart(r.date("start"));
    session->setEnd(r.date("end"));
    session->setStartPage(r.integer<uint64_t>("startPage"));
    session->setEndPage(r.integer<uint64_t>("endPage"));
    session->setUserId(r.integer<qint64>("userId"));
    session->setApplicationId(r.string("applicationId"));
    session->setPageCount(r.integer<uint64_t>("pageCount"));
    session->setData(r.data("data"));
    session->setSoftwareProtocol(r.integer<qint64>("softwareProtocol"));
    session->setSoftwareUid(r.string("softwareUid"));
    session->setDeviceUid(r.string("deviceUid"));
    session->setDeviceSerial(r.string("deviceSerial"));
    session->setFirmwareRev(r.string("firmwareRev"));
    session->setCrcCorruption(r.boolean("crcCorruption"));
    session->setAlreadySynced(r.boolean("alreadySynced"));
    if (!r.ok())
        return refuse(std::string("wrong value for \"") + r.badKey() + "\"");
    return session;
}

std::shared_ptr<ZVSession> ZVSessionFileRepository::readHeader(const QString &path) {
    QByteArray bytes;
    if (ZVFileSystem::readFile(path, kMaxHeaderSize, &bytes) != 0)
        bytes.clear();  // a file that cannot be read is as damaged as one that cannot be parsed
    return convertToSession(bytes).value_or(nullptr);
}

namespace {

// Serialises the header and puts it in place atomically, creating the session's folder.
ZvResult<void> writeHeader(ZVSessionFileRepository &repo, const ZVSession &session) {
    const ZvResult<QString> folder = repo.createDirectoryForSession(session);
    if (!folder)
        return folder.error();
    const ZvResult<QByteArray> bytes = ZVSessionFileRepository::convertSessionToNSData(session);
    if (!bytes)
        return bytes.error();
    const QString path = fileInFolder(*folder, ZVSessionFileRepository::kHeaderFileName);
    if (const int err = ZVFileSystem::replaceFileAtomically(path, *bytes))
        return fileError(err, path, "The session's header could not be written.");
    return ZvResult<void>::success();
}

}  // namespace

ZvResult<void> ZVSessionFileRepository::addSession(const ZVSession &session) { return writeHeader(*this, session); }

ZvResult<void> ZVSessionFileRepository::updateSession(const ZVSession &session) {
    // One atomic replacement: the old header stays whole until the new one is in place.
    return writeHeader(*this, session);
}

ZvResult<void> ZVSessionFileRepository::removeSession(const ZVSession &session) {
    const ZvResult<QString> path = getSessionFilePath(session);
    if (!path)
        return path.error();
    if (ZVFileSystem::kindOf(*path) == ZVFileSystem::Kind::Missing)
        return ZvResult<void>::success();
    if (::unlink(QFile::encodeName(*path).constData()) != 0)
        return fileError(errno, *path, "The session's header could not be removed.");
    return ZvResult<void>::success();
}

ZvResult<bool> ZVSessionFileRepository::doesSessionExist(const ZVSession &session) {
    const ZvResult<QString> found = getSessionFilePath(session);
    const QString path = found.value_or(QString());
    bool exists = found.ok() && ZVFileSystem::kindOf(path) != ZVFileSystem::Kind::Missing;
    if (exists && !readHeader(path)) {
        ZVLOG("(%s)-The header of session [%s] cannot be read: the session counts as not stored, and its header is "
              "written anew",
              qPrintable(session.deviceSerial()), qPrintable(session.description()));
        exists = false;
    }
    ZVLOG("(%s)-does session [%s]/[%s] exists : [%i]", qPrintable(session.deviceSerial()),
          qPrintable(session.description()), qPrintable(path), exists ? 1 : 0);
    if (!found)
        return found.error();
    return exists;
}

ZvResult<std::shared_ptr<ZVSession>> ZVSessionFileRepository::storedSession(const ZVSession &session) {
    const ZvResult<QString> path = getSessionFilePath(session);
    if (!path)
        return path.error();
    if (ZVFileSystem::kindOf(*path) == ZVFileSystem::Kind::Missing)
        return std::shared_ptr<ZVSession>();
    return readHeader(*path);
}

ZvResult<void> ZVSessionFileRepository::deleteDataForSession(const ZVSession &session) {
    const ZvResult<QString> path = getSessionDataFilePath(session);
    if (!path)
        return path.error();
    if (::unlink(QFile::encodeName(*path).constData()) != 0)
        return fileError(errno, *path, "The session's data file could not be removed.");
    return ZvResult<void>::success();
}

std::optional<qint64> ZVSessionFileRepository::wholeDataFileSize(const ZVSession &session) {
    const std::optional<uint64_t> pages = session.pageCount();
    return pages ? ZVSessionDataFormat::fileSizeForPages(*pages) : std::nullopt;
}

namespace {

// An entry opened for its identity only (O_PATH), closed with its holder.
class HeldEntry {
public:
    HeldEntry() = default;
    explicit HeldEntry(int fd) : fd_(fd) {}
    HeldEntry(HeldEntry &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldEntry &operator=(HeldEntry &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~HeldEntry() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A session's data file as examined: what was at its path then, held open (not for reading) so
// that its identity stays its own until the examination's end.
struct DataFileState {
    QString path;
    bool exists = false;
    bool whole = false;
    bool folder = false;
    qint64 size = 0;
    std::optional<qint64> expected;
    ZVFileSystem::Identity identity;
    HeldEntry held;
};

ZvResult<DataFileState> examineDataFile(ZVSessionFileRepository &repo, const ZVSession &session) {
    const ZvResult<QString> found = repo.getSessionDataFilePath(session);
    if (!found)
        return found.error();
    DataFileState state;
    state.path = *found;
    state.expected = ZVSessionFileRepository::wholeDataFileSize(session);
    // The entry itself, whatever it is (a symbolic link is not followed), without reading it.
    state.held = HeldEntry(::open(QFile::encodeName(state.path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (state.held.fd() < 0 || ::fstat(state.held.fd(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return state;
        return fileError(err, state.path, "The session's data file could not be examined.");
    }
    state.exists = true;
    state.size = qint64(st.st_size);
    state.folder = S_ISDIR(st.st_mode);
    state.identity = ZVFileSystem::Identity{st.st_dev, st.st_ino};
    state.whole = S_ISREG(st.st_mode) && state.expected && state.size == *state.expected;
    return state;
}

}  // namespace

ZvResult<bool> ZVSessionFileRepository::hasWholeDataFile(const ZVSession &session) {
    const ZvResult<DataFileState> state = examineDataFile(*this, session);
    if (!state)
        return state.error();
    return state->whole;
}

ZvResult<bool> ZVSessionFileRepository::settleDataFile(const ZVSession &session) {
    const ZvResult<QString> folder = getDirectoryPathForSession(session);
    if (!folder)
        return folder.error();
    // Only while nothing is under way in the folder, in this process or another, is what is found
    // there known to be left over; otherwise it is only examined now, and put right at a later look.
    const ZVFileSystem::FolderSweep sweep(*folder);
    if (!sweep) {
        if (sweep.error() == EWOULDBLOCK)
            ZVLOG("(%s)-The folder of session [%s] is in use: its data file is only examined now, and what is left "
                  "there is put right at a later look",
                  qPrintable(session.deviceSerial()), qPrintable(session.description()));
        return hasWholeDataFile(session);
    }
    // Each look ends settled, or removes one file that is not whole, or finds another put in
    // place, or takes back one file moved aside: a few looks settle any folder.
    constexpr int kLooks = 8;
    for (int look = 0; look < kLooks; ++look) {
        const ZvResult<DataFileState> state = examineDataFile(*this, session);
        if (!state)
            return state.error();
        if (state->whole) {
            removeLeftovers(session, state->path, true, sweep);
            removeOldDataFile(session);
            return true;
        }
        if (!state->exists) {
            if (takeBackMovedAside(session, state->path, sweep))
                continue;  // examined in its turn, as any data file
            removeLeftovers(session, state->path, false, sweep);
            return false;
        }
        // Only whole files are ever put in place: this one was damaged afterwards, and what is
        // left of it would be uploaded as the session. Its module still has the session.
        ZVLOG("(%s)-The data file of session [%s] is not whole: %lld bytes where %s are expected. It is removed; the "
              "session's data has to be copied again from its module",
              qPrintable(session.deviceSerial()), qPrintable(session.description()),
              static_cast<long long>(state->size),
              state->expected ? std::to_string(*state->expected).c_str() : "(no page count)");
        if (state->folder)
            return fileError(EISDIR, state->path, "The session's data file could not be removed.");
        dataFileExamined(state->path);
        // Only the file examined goes: not one a store has put at the path since.
        const int err = ZVFileSystem::unlinkIfSame(state->path, state->identity, sweep);
        if (err == 0 || err == ENOENT)
            continue;  // the path is free: a file an interrupted removal moved aside may go back
        if (err != ESTALE)
            return fileError(err, state->path, "The session's data file could not be removed.");
        ZVLOG("(%s)-Another data file of session [%s] was put in place while the one examined was removed: it stays",
              qPrintable(session.deviceSerial()), qPrintable(session.description()));
    }
    return hasWholeDataFile(session);
}

// A data file that a removal moved aside and never finished with goes back to the free path: the
// whole one first (it may be a store's copy, moved aside in place of a damaged one), else the
// largest. Empty ones are only what the removal made for its name.
bool ZVSessionFileRepository::takeBackMovedAside(const ZVSession &session, const QString &path,
                                                 const ZVFileSystem::FolderSweep &sweep) {
    const std::optional<qint64> whole = wholeDataFileSize(session);
    const ZVFileSystem::Leftover *best = nullptr;
    const std::vector<ZVFileSystem::Leftover> leftovers = ZVFileSystem::leftoversOf(path, sweep);
    for (const ZVFileSystem::Leftover &leftover : leftovers) {
        if (leftover.form != ZVFileSystem::Leftover::Form::MovedAside || leftover.kind != ZVFileSystem::Kind::File ||
            leftover.size == 0)
            continue;
        const auto rank = [&](const ZVFileSystem::Leftover &l) { return std::pair(whole == l.size, l.size); };
        if (!best || rank(leftover) > rank(*best))
            best = &leftover;
    }
    if (!best)
        return false;
    const int err = ZVFileSystem::putRight(*best, sweep, path);
    if (err == 0) {
        ZVLOG("(%s)-The data file of session [%s] that an interrupted removal left moved aside (%lld bytes) is put "
              "back in its place and examined anew",
              qPrintable(session.deviceSerial()), qPrintable(session.description()),
              static_cast<long long>(best->size));
        (void)ZVFileSystem::fsyncFolder(QFileInfo(path).absolutePath());
        return true;
    }
    if (err == EEXIST)
        return true;  // a file was put in place meanwhile: it is examined
    ZVLOG("(%s)-The data file of session [%s] that an interrupted removal left moved aside (%s) cannot be put back. "
          "Error: %s",
          qPrintable(session.deviceSerial()), qPrintable(session.description()), qPrintable(best->path),
          qPrintable(ZVFileSystem::errorText(err)));
    return false;
}

// What interrupted writes and removals left in the session's folder once its data file is settled,
// under a sweep of the folder: temporary files of headers, the temporary file of a data file
// writer that is gone (a live writer's is marked in use and stays), what removals made for their
// names, and the files they moved aside once a whole data file is in place (while the path is
// free, one that could not go back stays for the next look).
void ZVSessionFileRepository::removeLeftovers(const ZVSession &session, const QString &dataPath, bool dataInPlace,
                                              const ZVFileSystem::FolderSweep &sweep) {
    using Form = ZVFileSystem::Leftover::Form;
    const QString folder = QFileInfo(dataPath).absolutePath();
    std::vector<ZVFileSystem::Leftover> leftovers = ZVFileSystem::leftoversOf(dataPath, sweep);
    std::erase_if(leftovers, [&](const auto &l) { return l.form == Form::MovedAside && l.size > 0 && !dataInPlace; });
    for (const char *name : {kHeaderFileName, kTempDataFileName}) {
        std::vector<ZVFileSystem::Leftover> more = ZVFileSystem::leftoversOf(fileInFolder(folder, name), sweep);
        leftovers.insert(leftovers.end(), more.begin(), more.end());
    }
    std::erase_if(leftovers, [](const auto &l) { return l.form == Form::Download; });  // not a store's
    QStringList removed;
    const auto removedOr = [&](const QString &path, int err) {
        if (err == 0)
            removed << QFileInfo(path).fileName();
        else if (err != ENOENT && err != EBUSY)
            ZVLOG("(%s)-What an interrupted write or removal left in the folder of session [%s] (%s) cannot be "
                  "removed. Error: %s",
                  qPrintable(session.deviceSerial()), qPrintable(session.description()), qPrintable(path),
                  qPrintable(ZVFileSystem::errorText(err)));
    };
    for (const ZVFileSystem::Leftover &leftover : leftovers) {
        if (leftover.kind == ZVFileSystem::Kind::File)  // anything else is not one of ours
            removedOr(leftover.path, ZVFileSystem::putRight(leftover, sweep));
    }
    const QString writers = fileInFolder(folder, kTempDataFileName);
    if (ZVFileSystem::kindOf(writers) == ZVFileSystem::Kind::File)
        removedOr(writers, ZVFileSystem::removeUnlessInUse(writers));
    if (!removed.isEmpty())
        ZVLOG("(%s)-What interrupted writes and removals left in the folder of session [%s] is removed: %s",
              qPrintable(session.deviceSerial()), qPrintable(session.description()),
              qPrintable(removed.join(QStringLiteral(", "))));
}

void ZVSessionFileRepository::dataFileExamined(const QString &) {}

// The unencrypted data of an earlier version, once the session's encrypted data file is whole.
void ZVSessionFileRepository::removeOldDataFile(const ZVSession &session) {
    const QString oldPath = getOLDSessionDataFilePath(session).value_or(QString());
    if (oldPath.isEmpty() || ZVFileSystem::kindOf(oldPath) != ZVFileSystem::Kind::File)
        return;
    if (::unlink(QFile::encodeName(oldPath).constData()) != 0 && errno != ENOENT) {
        const QString why = ZVFileSystem::errorText(errno);
        ZVLOG("(%s)-Error deleting old timeline after encrypting it. session: [%s], Error: %s",
              qPrintable(session.deviceSerial()), qPrintable(session.description()), qPrintable(why));
        return;
    }
    ZVLOG("(%s)-The old data file of session [%s] is removed: its encrypted data file is whole",
          qPrintable(session.deviceSerial()), qPrintable(session.description()));
}

ZvResult<void> ZVSessionFileRepository::deleteAllSessionsInfo() {
    const QString root = getStoragePath();
    if (ZVFileSystem::kindOf(root) == ZVFileSystem::Kind::Missing)
        return ZvResult<void>::success();  // nothing was ever stored
    QStringList names;
    if (const int err = ZVFileSystem::listFolder(root, &names))
        return fileError(err, root, "The store's folder could not be listed.");
    for (const QString &name : names) {
        const QString path = root + QLatin1Char('/') + name;
        if (const int err = ZVFileSystem::removeTree(path))
            return fileError(err, path, "A folder of the store could not be removed.");
    }
    return ZvResult<void>::success();
}

ZvResult<std::vector<std::shared_ptr<ZVSession>>> ZVSessionFileRepository::getAllSessions() {
    std::vector<std::shared_ptr<ZVSession>> sessions;
    const QString root = getStoragePath();
    if (ZVFileSystem::kindOf(root) == ZVFileSystem::Kind::Missing)
        return sessions;  // nothing was ever stored
    QStringList devices;
    if (const int err = ZVFileSystem::listFolder(root, &devices))
        return fileError(err, root, "The store's folder could not be listed.");
    for (const QString &device : devices) {
        const QString deviceFolder = root + QLatin1Char('/') + device;
        if (!QFileInfo(deviceFolder).isDir())
            continue;
        QStringList entries;
        if (const int err = ZVFileSystem::listFolder(deviceFolder, &entries))
            return fileError(err, deviceFolder, "A module's folder of the store could not be listed.");
        for (const QString &entry : entries) {
            const QString header =
                deviceFolder + QLatin1Char('/') + entry + QLatin1Char('/') + QLatin1String(kHeaderFileName);
            if (ZVFileSystem::kindOf(header) == ZVFileSystem::Kind::Missing)
                continue;
            if (auto session = readHeader(header))
                sessions.push_back(std::move(session));
        }
    }
    return sessions;
}

}  // namespace zvservices
