#pragma once
// The local session store on disk. It keeps no state but its root (the folder tree is its
// state): the engine makes one and hands it to every component that reads or writes the store,
// and any thread may call any operation. The tree:
//
//   <root>/                                         the program's: $XDG_DATA_HOME/ZvServices/DATA/DEV
//                                                   ($HOME/.local/share when unset)
//     <serial>/                                     one folder per module serial
//       <start>/                                    one per session: its start as seconds since
//                                                   1970 with six decimals ("%f", always a point)
//         session.dat                               the header: a binary property list
//         session_data.enc                          the encrypted pages (ZVEncryptor)
//         temp_session_data.enc                     the encrypted pages while being written
//         session_data.dat                          unencrypted pages of an earlier version
//         PAGES                                     marks a folder of the older layout
//
// A serial becomes a path component only when it matches [A-Za-z0-9_.-]{1,64} and is neither "."
// nor ".."; a session without such a serial or without a start gets an error and no path. Only
// writers create folders: the header writers here and the encrypted data file writer. Questions
// and path look-ups never create or remove anything; settleDataFile removes a data file that is
// not whole (only the very file it examined, never one put in place meanwhile), and old
// unencrypted data once it is. It also finds what interrupted writes and removals left in the
// folder (hidden ".<name>.removing-XXXXXX" and ".<name>.XXXXXX" files, a writer's temporary file):
// a data file moved aside goes back when its path is free, the rest goes.
//
// A file that a writer, remover or download has in use is marked where every process sees it
// (ZVFileSystem: a FolderUse while names are made in a folder, the writer's own mark on its
// temporary file), and nothing here takes such a file for a leftover: settling changes a folder
// only under a ZVFileSystem::FolderSweep of it, had only while nothing is under way there in any
// process, and even then leaves a temporary file whose writer lives. While the folder is in use it
// is only examined, and what is left there is put right at a later look. The header writers take
// their FolderUse through ZVFileSystem::replaceFileAtomically; the data file writer (ZVEncryptor)
// takes its own, and this store knows nothing of it.
//
// The header holds one dictionary of fifteen keys: "start" and "end" (dates), "startPage",
// "endPage", "userId", "pageCount", "softwareProtocol" (integers), "applicationId",
// "softwareUid", "deviceUid", "deviceSerial", "firmwareRev" (strings), "data" (the 64-byte
// session id record), "crcCorruption" and "alreadySynced" (booleans). A field the session does
// not have is left out. Reading back, dates land on the nearest 1/256 s tick, a missing key leaves
// the field unset, a missing boolean reads as false, texts end at a zero character, and a key
// holding a value of another type (or a date outside device time) makes the whole header
// unreadable.

#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionRepositoryProtocol.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace zvservices {

inline constexpr char kZVSessionRepositoryErrorDomain[] = "com.drelmontlabs.sessionrepository";

enum ZVSessionRepositoryErrorCode : int32_t {
    /// The session has no valid serial or no start: it has no place in the store.
    ZVSessionRepositoryErrorInvalidSession = 1,
    /// The file is not there.
    ZVSessionRepositoryErrorFileNotFound = 4,
    /// A file operation failed; the cause holds the system's error number.
    ZVSessionRepositoryErrorFileOperation = 5,
    /// The header could not be serialised.
    ZVSessionRepositoryErrorHeaderWrite = 6,
    /// The header is not a readable header.
    ZVSessionRepositoryErrorHeaderRead = 7,
};

class ZVSessionFileRepository : public ZVSessionRepositoryProtocol {
public:
    /// A store below that root folder; empty: the program's, applicationDocumentsDirectory().
    explicit ZVSessionFileRepository(QString root = QString());

    static constexpr char kHeaderFileName[] = "session.dat";
    static constexpr char kDataFileName[] = "session_data.enc";
    static constexpr char kTempDataFileName[] = "temp_session_data.enc";
    static constexpr char kOldDataFileName[] = "session_data.dat";
    static constexpr char kOldLayoutMarker[] = "PAGES";
    /// Headers larger than this are not read (a header is well under 1 KiB).
    static constexpr qsizetype kMaxHeaderSize = 1024 * 1024;

    [[nodiscard]] zvapiusb::ZvResult<void> addSession(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<void> updateSession(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<void> removeSession(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<bool> doesSessionExist(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<std::shared_ptr<ZVSession>> storedSession(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<void> deleteAllSessionsInfo() override;
    [[nodiscard]] zvapiusb::ZvResult<std::vector<std::shared_ptr<ZVSession>>> getAllSessions() override;
    [[nodiscard]] zvapiusb::ZvResult<void> deleteDataForSession(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<bool> hasWholeDataFile(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<bool> settleDataFile(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<QString> getTempSessionDataFilePath(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<QString> getSessionDataFilePath(const ZVSession &session) override;
    [[nodiscard]] zvapiusb::ZvResult<QString> getOLDSessionDataFilePath(const ZVSession &session) override;
    [[nodiscard]] QString getStoragePath() override;
    [[nodiscard]] zvapiusb::ZvResult<QString> getDirectoryPathForSession(const ZVSession &session) override;

    /// Path of the session's "session.dat".
    [[nodiscard]] zvapiusb::ZvResult<QString> getSessionFilePath(const ZVSession &session);
    /// The session's folder, created with any missing parents (mode 0700) when it is not there:
    /// for writers only.
    [[nodiscard]] zvapiusb::ZvResult<QString> createDirectoryForSession(const ZVSession &session);

    /// The program's root: $XDG_DATA_HOME/ZvServices/DATA/DEV (an unset or relative XDG_DATA_HOME
    /// means $HOME/.local/share). Never created here.
    [[nodiscard]] static QString applicationDocumentsDirectory();

    /// The size of the session's whole "session_data.enc"; nothing without a page count.
    static std::optional<qint64> wholeDataFileSize(const ZVSession &session);

    /// The header bytes of a session (binary property list), never empty.
    [[nodiscard]] static zvapiusb::ZvResult<QByteArray> convertSessionToNSData(const ZVSession &session);
    /// The session of header bytes, never null; an error when they are not a readable header.
    [[nodiscard]] static zvapiusb::ZvResult<std::shared_ptr<ZVSession>> convertToSession(const QByteArray &bytes);
    /// The session of the header file at the path; null when it cannot be read or parsed.
    static std::shared_ptr<ZVSession> readHeader(const QString &path);

    /// True for a serial that may name a folder: [A-Za-z0-9_.-]{1,64}, not "." and not "..".
    static bool isValidSerial(const QString &serial);
    /// The folder name of a session start: seconds since 1970 as "%f" in the C locale.
    static QString startFolderName(zvapiusb::ZorvalinTime start);

protected:
    /// Called by settleDataFile between the examination of a data file that is not whole and its
    /// removal, with the file's path (a seam for tests: whatever is put at that path meanwhile
    /// stays). Does nothing.
    virtual void dataFileExamined(const QString &path);

private:
    void removeOldDataFile(const ZVSession &session);
    bool takeBackMovedAside(const ZVSession &session, const QString &path, const ZVFileSystem::FolderSweep &sweep);
    void removeLeftovers(const ZVSession &session, const QString &dataPath, bool dataInPlace,
                         const ZVFileSystem::FolderSweep &sweep);

    const QString root_;
};

}  // namespace zvservices
