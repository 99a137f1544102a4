#pragma once
// Fetches the firmware file server's listing (the "Fw File Url" setting) and downloads every
// package it names that is not yet in the firmware folder ($XDG_DATA_HOME/ZvServices/FIRMWARE).
//
// What is kept: only packages named "zorvalin_<n>_<n>_<n>[_<n>].zff" (the last segment of a
// listed link, fetched from the folder address with that name appended), answered with HTTP 200
// and whole, that open as a package and pass its integrity check. A kept package is written to a
// temporary file in the firmware folder, synced, and renamed to its name without replacing any
// file already there (ZVFileSystem::writeNewFile, which marks the folder in use while it writes).
// Existing files are never replaced, checked or removed. What an interrupted download left under
// a hidden name is removed when a listing has been fetched, but only while nothing is under way in
// the folder in any process (a download of another run or program is never taken for one); else
// it stays for a later run. The folder address
// must be https (plain http only to this machine, for tests and emulated runs); any other address
// is refused and logged, and nothing is fetched.
//
// Threads: download() and downloadFirmware() return at once, from any thread. The listing's
// answer, the parsing, each package's answer, its check and its file are handled on the cloud
// client's worker pool, one package after another (never on the main thread or the network
// thread). The completion of download() and downloadFirmware() runs later on the main thread
// (it needs a QCoreApplication). A run keeps the downloader alive until its completion has run.

#include "zvservices/foundation/ZVPreferencesManagerProtocol.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

namespace zvservices {

struct ZVHttpResponse;

/// What one listing run did.
struct ZVFirmwareDownloadReport {
    /// Why the run ended before any package: the folder address refused, or the listing not
    /// fetched (transport error or an HTTP status other than 200). Empty otherwise.
    QString error;
    QStringList kept;          ///< packages downloaded and kept by this run
    QStringList alreadyThere;  ///< packages that were on disk already (not fetched)
    QStringList notKept;       ///< packages fetched but not kept (status, transport, check, write)
    QStringList ignoredLinks;  ///< links holding the word that name no package
};

/// What became of one package.
enum class ZVFirmwarePackageOutcome {
    Kept,          ///< downloaded, checked and written
    AlreadyThere,  ///< a file of that name was there; nothing fetched
    NotKept,       ///< fetched but refused, or the fetch or the write failed
    NotAPackage,   ///< the link names no package; nothing fetched
    Refused,       ///< the folder address is not allowed; nothing fetched
};

class ZVFirmwareDownloader : public std::enable_shared_from_this<ZVFirmwareDownloader> {
public:
    using Completion = std::function<void(const ZVFirmwareDownloadReport &)>;
    using PackageCompletion = std::function<void(ZVFirmwarePackageOutcome)>;

    /// firmwareFolder: where packages are kept; empty for ZVHelper::firmwareFolderPath().
    static std::shared_ptr<ZVFirmwareDownloader> create(const QString &firmwareFolder = QString());

    /// The settings whose "Fw File Url" is the firmware folder's address (held weakly).
    void setPrefMgr(const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr);
    std::shared_ptr<ZVPreferencesManagerProtocol> prefMgr() const;

    QString firmwareFolder() const { return firmwareFolder_; }
    /// Transfer time-out of each request (default 60 s).
    void setTimeoutMs(int timeoutMs);

    /// Reads "Fw File Url" now, fetches its listing and downloads the missing packages one after
    /// another. done (optional) runs on the main thread when the run has ended.
    void download(Completion done = {});

    /// Downloads the package one listed link names, unless it is already in the folder.
    /// done (optional) runs on the main thread.
    void downloadFirmware(const QString &link, PackageCompletion done = {});

private:
    struct Run;
    explicit ZVFirmwareDownloader(QString firmwareFolder);
    QString folderAddress() const;
    /// The folder address when it is allowed; logs and gives an empty address when not.
    QUrl checkedFolderUrl(QString *why) const;
    void onListing(const std::shared_ptr<Run> &run, const ZVHttpResponse &response);
    void nextPackage(const std::shared_ptr<Run> &run);
    bool isInFolder(const QString &name) const;
    void fetchPackage(const QUrl &folder, const QString &name, PackageCompletion done);
    ZVFirmwarePackageOutcome keepPackage(const QString &name, const QByteArray &bytes);
    int timeoutMs() const;

    const QString firmwareFolder_;
    mutable std::mutex mutex_;
    std::weak_ptr<ZVPreferencesManagerProtocol> prefMgr_;
    int timeoutMs_ = 60000;
};

}  // namespace zvservices
