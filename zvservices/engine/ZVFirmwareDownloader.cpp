/*
 * Downloads firmware packages from the server folder into a local folder. download() fetches the
 * folder's listing, takes the package names from it and fetches each missing one in turn, then
 * hands a report to its completion on the main thread; downloadFirmware() fetches a single package
 * named by a link. Each response callback carries a shared Run, and through it the downloader, on
 * to onListing, then nextPackage, fetchPackage and keepPackage, so both objects live until the
 * pass ends. A package is kept only when it opens and passes its check, and it is written as a new
 * file that never replaces one already there.
 */
#include "zvservices/engine/ZVFirmwareDownloader.h"

#include "zvservices/cloud/ZVNetworkThread.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVFirmwareListing.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace zvservices {

namespace {

// What an interrupted download left in the firmware folder (a crash or a kill between its steps):
// the new file that never got its name, and that of earlier versions (".<package>.part-XXXXXX").
// Only while nothing is under way there, in this process or another: a download still writing
// holds a use of the folder, and then everything stays for a later run.
void removeLeftovers(const QString &folder) {
    // The sweep is had only while no process holds a FolderUse of the folder; writeNewFile holds
    // one while writing, so a download under way leaves this empty.
    const ZVFileSystem::FolderSweep sweep(folder);
    if (!sweep) {
        // Only the busy case is logged; a missing folder or another failure returns quietly.
        if (sweep.error() == EWOULDBLOCK)
            ZVLOG("The firmware folder is in use: what interrupted downloads left there is removed by a later run");
        return;
    }
    QStringList removed;
    for (const ZVFileSystem::Leftover &leftover : ZVFileSystem::leftoversIn(folder, sweep)) {
        // Only regular files are removed: putRight with no backTo removes the leftover and gives 0
        // only when it did. Links and folders stay.
        if (leftover.kind == ZVFileSystem::Kind::File && ZVFileSystem::putRight(leftover, sweep) == 0)
            removed << QFileInfo(leftover.path).fileName();
    }
    if (!removed.isEmpty())
        ZVLOG("What interrupted downloads left in the firmware folder is removed: %s",
              qPrintable(removed.join(QStringLiteral(", "))));
}

// Gives an empty string when the answer is usable, otherwise text for the log and the report.
// Status 404 gives "HTTP status 404" whatever the network error; status 200 with a body cut short
// gives the error text; status 0 with no error gives "no HTTP answer".
QString responseProblem(const ZVHttpResponse &response) {
    if (response.statusCode != 0 && response.statusCode != 200)
        return QStringLiteral("HTTP status %1").arg(response.statusCode);
    if (response.networkError != QNetworkReply::NoError)  // no answer, or a body cut short
        return response.errorString.isEmpty() ? QStringLiteral("network error %1").arg(int(response.networkError))
                                              : response.errorString;
    if (response.statusCode != 200)
        return QStringLiteral("no HTTP answer");
    return QString();
}

}  // namespace

// The state of one download() pass, shared by every callback of that pass.
struct ZVFirmwareDownloader::Run {
    std::shared_ptr<ZVFirmwareDownloader> self;  // the downloader lives until the run has ended
    QUrl folder;
    QStringList names;
    // Index of the next entry of names to look at.
    qsizetype next = 0;
    ZVFirmwareDownloadReport report;
    Completion done;

    // Moves done and report into the main-thread task, so a run must be finished only once.
    // Resetting self lets the downloader go once no callback holds the run.
    void finish() {
        if (done)
            ZVNotificationCenter::runOnMainThread(
                [done = std::move(done), report = std::move(report)] { done(report); });
        self.reset();
    }
};

// An empty folder argument means the default firmware folder.
std::shared_ptr<ZVFirmwareDownloader> ZVFirmwareDownloader::create(const QString &firmwareFolder) {
    return std::shared_ptr<ZVFirmwareDownloader>(
        new ZVFirmwareDownloader(firmwareFolder.isEmpty() ? ZVHelper::firmwareFolderPath() : firmwareFolder));
}

ZVFirmwareDownloader::ZVFirmwareDownloader(QString firmwareFolder) : firmwareFolder_(std::move(firmwareFolder)) {}

void ZVFirmwareDownloader::setPrefMgr(const std::shared_ptr<ZVPreferencesManagerProtocol> &prefMgr) {
    std::lock_guard lock(mutex_);
    prefMgr_ = prefMgr;
}

// prefMgr_ is held weakly, so this is null once the manager is gone, and folderAddress() is then
// empty.
std::shared_ptr<ZVPreferencesManagerProtocol> ZVFirmwareDownloader::prefMgr() const {
    std::lock_guard lock(mutex_);
    return prefMgr_.lock();
}

void ZVFirmwareDownloader::setTimeoutMs(int timeoutMs) {
    std::lock_guard lock(mutex_);
    timeoutMs_ = timeoutMs;
}

int ZVFirmwareDownloader::timeoutMs() const {
    std::lock_guard lock(mutex_);
    return timeoutMs_;
}

QString ZVFirmwareDownloader::folderAddress() const {
    const auto prefs = prefMgr();
    return prefs ? prefs->getServerFileUrl() : QString();
}

// An address that is not allowed gives an empty URL, which callers treat as refused; the reason
// goes to *why, which must not be null.
QUrl ZVFirmwareDownloader::checkedFolderUrl(QString *why) const {
    const QString address = folderAddress();
    const QUrl folder(address);
    QString reason;
    if (ZVHelper::isAllowedServerUrl(folder, &reason))
        return folder;
    *why = QStringLiteral("Firmware folder address refused (%1): %2").arg(reason, address);
    ZVLOG("%s", qPrintable(*why));
    return QUrl();
}

void ZVFirmwareDownloader::download(Completion done) {
    auto run = std::make_shared<Run>();
    run->self = shared_from_this();
    run->done = std::move(done);
    run->folder = checkedFolderUrl(&run->report.error);
    // A refused address ends the run at once, with only report.error set.
    if (run->folder.isEmpty()) {
        run->finish();
        return;
    }
    ZVUrlRequest request;
    request.url = run->folder;
    request.timeoutMs = timeoutMs();
    // The callback runs on a network worker.
    ZVNetworkThread::instance().send(request,
                                     [run](const ZVHttpResponse &response) { run->self->onListing(run, response); });
}

void ZVFirmwareDownloader::onListing(const std::shared_ptr<Run> &run, const ZVHttpResponse &response) {
    // This runs before the answer is checked, so a failed listing still clears leftovers.
    removeLeftovers(firmwareFolder_);
    const QString problem = responseProblem(response);
    if (!problem.isEmpty()) {
        ZVLOG("Error getting directory listing. Error: %s", qPrintable(problem));
        run->report.error = QStringLiteral("Error getting directory listing. Error: ") + problem;
        run->finish();
        return;
    }
    run->names = ZVFirmwareListing::packageNamesInListing(response.body, &run->report.ignoredLinks);
    for (const QString &link : run->report.ignoredLinks)
        ZVLOG("Firmware listing: link ignored, it names no package: %s", qPrintable(link.left(200)));
    nextPackage(run);
}

void ZVFirmwareDownloader::nextPackage(const std::shared_ptr<Run> &run) {
    // Names already in the folder are settled here without a fetch. At most one fetch is under
    // way; its callback resumes this loop, so packages come one after another. finish() runs once
    // every name has been looked at.
    while (run->next < run->names.size()) {
        const QString name = run->names.at(run->next++);
        if (isInFolder(name)) {
            run->report.alreadyThere.append(name);
            continue;
        }
        fetchPackage(run->folder, name, [run, name](ZVFirmwarePackageOutcome outcome) {
            switch (outcome) {
            case ZVFirmwarePackageOutcome::Kept:
                run->report.kept.append(name);
                break;
            case ZVFirmwarePackageOutcome::AlreadyThere:
                run->report.alreadyThere.append(name);
                break;
            // NotKept and any other outcome count as not kept.
            default:
                run->report.notKept.append(name);
                break;
            }
            run->self->nextPackage(run);
        });
        return;
    }
    run->finish();
}

void ZVFirmwareDownloader::downloadFirmware(const QString &link, PackageCompletion done) {
    // Posts the outcome to the main thread, or does nothing when done is empty.
    const auto deliver = [done](ZVFirmwarePackageOutcome outcome) {
        if (done)
            ZVNotificationCenter::runOnMainThread([done, outcome] { done(outcome); });
    };
    QString why;
    const QUrl folder = checkedFolderUrl(&why);
    // The reason for the refusal is only logged, by checkedFolderUrl.
    if (folder.isEmpty())
        return deliver(ZVFirmwarePackageOutcome::Refused);
    const QString name = ZVFirmwareListing::packageNameFromLink(link);
    if (name.isEmpty())
        return deliver(ZVFirmwarePackageOutcome::NotAPackage);
    if (isInFolder(name))
        return deliver(ZVFirmwarePackageOutcome::AlreadyThere);
    fetchPackage(folder, name, deliver);
}

// True for any existing entry at that name, not only for a file.
bool ZVFirmwareDownloader::isInFolder(const QString &name) const {
    return QFileInfo::exists(firmwareFolder_ + QLatin1Char('/') + name);
}

// done runs on a worker of the cloud client.
void ZVFirmwareDownloader::fetchPackage(const QUrl &folder, const QString &name, PackageCompletion done) {
    ZVUrlRequest request;
    request.url = ZVFirmwareListing::packageUrl(folder, name);
    request.timeoutMs = timeoutMs();
    ZVNetworkThread::instance().send(
        request, [self = shared_from_this(), name, done = std::move(done)](const ZVHttpResponse &response) {
            // A failed answer gives NotKept without touching the folder.
            const QString problem = responseProblem(response);
            if (!problem.isEmpty()) {
                ZVLOG("Firmware package %s not kept: %s", qPrintable(name), qPrintable(problem));
                return done(ZVFirmwarePackageOutcome::NotKept);
            }
            // keepPackage also runs on the network worker.
            done(self->keepPackage(name, response.body));
        });
}

ZVFirmwarePackageOutcome ZVFirmwareDownloader::keepPackage(const QString &name, const QByteArray &bytes) {
    // The bytes are checked before anything is written to disk.
    auto package = ZorvalinFirmwareFile::zffWithFile(bytes);
    if (!package || !package->validateIntegrity()) {
        ZVLOG("Firmware package %s not kept: it does not open as a package or fails its check", qPrintable(name));
        return ZVFirmwarePackageOutcome::NotKept;
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(firmwareFolder_)) {
        ZVLOG("Firmware package %s not kept: cannot make the folder %s", qPrintable(name), qPrintable(firmwareFolder_));
        return ZVFirmwarePackageOutcome::NotKept;
    }
    // Never replaces a package that is there: one written meanwhile stays.
    const int err = ZVFileSystem::writeNewFile(firmwareFolder_ + QLatin1Char('/') + name, bytes);
    if (err == 0) {
        ZVLOG("Firmware package %s downloaded", qPrintable(name));
        return ZVFirmwarePackageOutcome::Kept;
    }
    // A package that another run or process put there meanwhile counts as already there, not as a
    // failure.
    if (err == EEXIST)
        return ZVFirmwarePackageOutcome::AlreadyThere;
    // Any other write error, including EDEADLK from writeNewFile's FolderUse, gives NotKept.
    ZVLOG("Firmware package %s not kept: cannot write it: %s", qPrintable(name),
          qPrintable(ZVFileSystem::errorText(err)));
    return ZVFirmwarePackageOutcome::NotKept;
}

}  // namespace zvservices
