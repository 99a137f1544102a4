/*
 * Uploads one stored session to the cloud as a chain of steps that hop between the main thread and
 * a worker. run posts checkData, which checks the data file directly or through a settling
 * callback. A record is then looked up and created if missing, and the file is sent in fixed-size
 * ranges, one request after another. Each step checks cancelled_ before going on, and every road
 * ends through end(), which posts finishOnMain so the final status, error_ and the finished
 * handler are set once. Every posted lambda holds shared_from_this, which keeps the object alive
 * until its last callback has run.
 */
#include "zvservices/engine/ZVSessionSyncher.h"

#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionPageStorer.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

namespace zvservices {

namespace {

// kNotStoredMessage goes through QCoreApplication::translate under the "ZVSessionSyncher" context,
// while kUnexpectedMessage is used untranslated; kFailedFormat's %1 is filled with the ending
// error's message in finishOnMain.
constexpr char kUnexpectedMessage[] = "An unexpected exception occurred during session SYNCHER. Please try again";
constexpr char kNotStoredMessage[] =
    "The session's data is not stored on this computer. Plug its module in to copy the session again";
constexpr char kFailedFormat[] = "Failed Syncing. Please try again. Error details: %1";

// The returned pointer points into keep, so it is valid only while the caller's QByteArray lives
// and is not reassigned; that is why a log line with two strings passes two different buffers (s
// and d, or s and p).
const char *text(const QString &s, QByteArray &keep) {
    keep = s.toUtf8();
    return keep.constData();
}

}  // namespace

std::shared_ptr<ZVSessionSyncher> ZVSessionSyncher::create(const std::shared_ptr<ZVServiceProtocol> &service,
                                                           std::shared_ptr<ZVSession> session,
                                                           std::shared_ptr<ZVSessionRepositoryProtocol> repo) {
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr from the start because every step calls shared_from_this().
    return std::shared_ptr<ZVSessionSyncher>(new ZVSessionSyncher(service, std::move(session), std::move(repo)));
}

ZVSettlingUploadFactory ZVSessionSyncher::factory(std::shared_ptr<ZVSessionRepositoryProtocol> repo) {
    // Each call builds a fresh syncher and hands it the settling before returning it, so the
    // settling is in place before anyone can call start.
    return [repo = std::move(repo)](const std::shared_ptr<ZVSession> &session,
                                    const std::shared_ptr<ZVServiceProtocol> &service,
                                    const ZVDataFileSettling &settling) -> std::shared_ptr<ZVSessionUpload> {
        auto upload = create(service, session, repo);
        upload->settleDataFilesThrough(settling);
        return upload;
    };
}

ZVSessionSyncher::ZVSessionSyncher(const std::shared_ptr<ZVServiceProtocol> &service,
                                   std::shared_ptr<ZVSession> session,
                                   std::shared_ptr<ZVSessionRepositoryProtocol> repo)
    : service_(service), session_(session ? std::move(session) : std::make_shared<ZVSession>()),
      repo_(std::move(repo)) {
    // Since create calls this constructor, create throws the same exception and no upload object
    // exists.
    if (!repo_)
        throw std::invalid_argument("an upload needs the local store");
}

// The device serial prefixes every log line and ends every error context built here.
QString ZVSessionSyncher::serial() const { return session_->deviceSerial(); }

zvapiusb::ZvError ZVSessionSyncher::notStored(const QString &dataFile) const {
    zvapiusb::ZvError e = ZVMakeError(kZVSessionSyncherErrorDomain, kErrorNotStored,
                                      QCoreApplication::translate("ZVSessionSyncher", kNotStoredMessage));
    // The context names the data file path and the serial, e.g. "no whole data file in <path>
    // (<serial>)".
    e.context = QStringLiteral("no whole data file in %1 (%2)").arg(dataFile, serial()).toStdString();
    return e;
}

// error_ is written by finishOnMain on the main thread, so reads from other threads take the same
// mutex.
std::optional<zvapiusb::ZvError> ZVSessionSyncher::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

zvapiusb::ZvError ZVSessionSyncher::unexpected(const QString &what) const {
    zvapiusb::ZvError e =
        ZVMakeError(kZVSessionSyncherErrorDomain, kErrorUnexpected, QString::fromLatin1(kUnexpectedMessage));
    // The context reads "<what> (<serial>)", where what is the step name passed to guarded or a
    // short reason.
    e.context = QStringLiteral("%1 (%2)").arg(what, serial()).toStdString();
    return e;
}

template <class Fn>
void ZVSessionSyncher::onMain(Fn &&fn) {
    // The captured shared_ptr keeps the syncher alive until fn has run on the main thread. The
    // lambda is mutable so a moved-in fn with non-const call state can still be invoked.
    ZVRunOnMainThread([self = shared_from_this(), fn = std::forward<Fn>(fn)]() mutable { fn(*self); });
}

template <class Fn>
void ZVSessionSyncher::onWorker(Fn &&fn) {
    // The same as onMain, but the work is queued on a worker thread.
    ZVRunOnWorker([self = shared_from_this(), fn = std::forward<Fn>(fn)]() mutable { fn(*self); });
}

// An unexpected failure inside a step ends the upload with code 1 instead of leaving it hanging.
template <class Fn>
void ZVSessionSyncher::guarded(const char *step, Fn &&fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        // The buffer must outlive the ZVLOG call, because text() returns a pointer into it.
        QByteArray s;
        ZVLOG("(%s)-An exception occurred during session SYNCHER %s. Exception: %s", text(serial(), s), step, e.what());
        end(End::Failed, unexpected(QString::fromLatin1(step)));
    } catch (...) {
        QByteArray s;
        ZVLOG("(%s)-An exception occurred during session SYNCHER %s. Exception: unknown", text(serial(), s), step);
        end(End::Failed, unexpected(QString::fromLatin1(step)));
    }
}

// -- public helpers -------------------------------------------------------------------------

QString ZVSessionSyncher::userIdText(qint64 userId) {
    // Values from INT32_MIN to -1 are read as unsigned 32-bit; for example, -1 becomes
    // "4294967295". Values below INT32_MIN are converted to unsigned 64-bit, and non-negative ids
    // print unchanged.
    if (userId < 0 && userId >= INT32_MIN)
        return QString::number(quint32(userId));
    return QString::number(quint64(userId));
}

ZVRecordFilter ZVSessionSyncher::findRecordFilter(const ZVSession &session) {
    ZVRecordFilter filter;
    filter.exact_device = session.deviceSerial();
    filter.exact_startTimestamp = session.start();
    // Without a user id the filter carries no user, so it matches on device and start only.
    if (const std::optional<qint64> user = session.userId())
        filter.exact_userUri = userIdText(*user);
    return filter;
}

std::vector<ZVFileRange> ZVSessionSyncher::partsOf(const QString &dataFile, qint64 size) {
    std::vector<ZVFileRange> parts;
    // For example, a size of 12,000,000 gives ranges at 0, 5,242,880 and 10,485,760, with lengths
    // 5,242,880, 5,242,880 and 1,514,240. A size of zero or less gives an empty vector.
    for (qint64 offset = 0; offset < size; offset += kPartSize)
        parts.push_back(ZVFileRange{dataFile, offset, std::min(kPartSize, size - offset)});
    return parts;
}

int ZVSessionSyncher::removePartFiles(const QString &folder) {
    // The pattern is static, so it is compiled once. Only names of the exact form
    // part_<digits>_<digits>_<digits>.dat are touched.
    static const QRegularExpression partName(QStringLiteral("^part_[0-9]+_[0-9]+_[0-9]+\\.dat$"));
    QStringList names;
    // A folder that cannot be listed counts as nothing removed rather than as an error.
    if (ZVFileSystem::listFolder(folder, &names) != 0)
        return 0;
    int removed = 0;
    for (const QString &name : names) {
        if (!partName.match(name).hasMatch())
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        // Only regular files are unlinked, and a failed unlink is skipped and not counted.
        if (ZVFileSystem::kindOf(path) == ZVFileSystem::Kind::File &&
            ::unlink(QFile::encodeName(path).constData()) == 0)
            ++removed;
    }
    return removed;
}

void ZVSessionSyncher::findRecord(RecordHandler handler) {
    const std::shared_ptr<ZVServiceProtocol> service = service_.lock();
    // Without a client the handler is still called, on a worker, so the caller sees the same
    // asynchronous path as a real answer.
    if (!service) {
        ZVRunOnWorker([handler = std::move(handler),
                       e = unexpected(QStringLiteral("no cloud client to find the record"))] { handler(e); });
        return;
    }
    service->getRecordsByFilter(findRecordFilter(*session_),
                                [handler = std::move(handler)](const ZVServiceProtocol::Result<ZVRecordPage> &page) {
                                    if (!page) {
                                        handler(page.error());
                                        return;
                                    }
                                    // The first complete record wins at once; otherwise the first
                                    // incomplete one is kept. Every other status is ignored. For
                                    // example, [incomplete A, complete B] gives B, and an empty
                                    // page gives nullopt.
                                    std::optional<ZVRecord> incomplete;
                                    for (const ZVRecord &record : page->records) {
                                        if (record.status == ZVRecordStatusComplete) {
                                            handler(std::optional<ZVRecord>(record));
                                            return;
                                        }
                                        if (record.status == ZVRecordStatusIncomplete && !incomplete)
                                            incomplete = record;
                                    }
                                    handler(incomplete);
                                });
}

// -- the operation ----------------------------------------------------------------------------

void ZVSessionSyncher::start(Finished finished) {
    // exchange lets only the first caller through, even when several threads call start at the
    // same time.
    if (started_.exchange(true))
        return;
    // This start time is read only for the duration log when the upload ends synced.
    startSyncDate_ = std::chrono::steady_clock::now();
    finishedHandler_ = std::move(finished);
    // A cancel that came before start ends here; finishedHandler_ is already stored, so it still
    // runs.
    if (cancelled_) {
        end(End::Cancelled);
        return;
    }
    executing_ = true;
    // run is posted to the main thread rather than called here, because start may be called from
    // any thread.
    onMain([](ZVSessionSyncher &self) { self.guarded("main", [&] { self.run(); }); });
}

void ZVSessionSyncher::cancel() {
    // The flag is set before anything else, so every step that checks it stops from now on.
    cancelled_ = true;
    std::shared_ptr<ZVNetworkTask> task;
    {
        std::lock_guard lock(mutex_);
        // The task is copied under the lock and cancelled outside it, so the cancel call never
        // runs while mutex_ is held.
        task = task_;
    }
    if (task)
        task->cancel();
    // While the settling wait is on, no step would notice the flag, so the upload ends here. The
    // settling callback later calls end again, and finishOnMain ignores that second call because
    // ended_ is set.
    if (waitingForSettling_)
        end(End::Cancelled);
}

void ZVSessionSyncher::run() {
    QByteArray s, d;
    ZVLOG("(%s)-main begin", text(serial(), s));
    ZVLOG("(%s)-START SYNC FOR SESSION : %s", text(serial(), s), text(session_->description(), d));
    // Status 3 is set on the main thread before any check, so a session that fails at once still
    // passes through started.
    setStatus(ZVSessionSyncStatusSyncStarted, 0.0);
    if (cancelled_) {
        end(End::Cancelled);
        return;
    }
    // The data first: nothing is asked of the cloud, nor a record made, for a session whose data
    // is not here whole.
    onWorker([](ZVSessionSyncher &self) { self.guarded("main", [&] { self.checkData(); }); });
    ZVLOG("(%s)-main end", text(serial(), s));
}

// A nullopt return means end() has already been requested, so the caller must simply return.
std::optional<QString> ZVSessionSyncher::dataFileOrEnd() {
    const zvapiusb::ZvResult<QString> found = repo_->getSessionDataFilePath(*session_);
    if (found)
        return *found;
    QByteArray s;
    ZVLOG("(%s)-Error while finding record data file. Error: %s", text(serial(), s),
          found.error().description().c_str());
    end(End::Failed, found.error());
    return std::nullopt;
}

void ZVSessionSyncher::settleDataFilesThrough(ZVDataFileSettling settling) { settling_ = std::move(settling); }

void ZVSessionSyncher::checkData() {
    const std::optional<QString> found = dataFileOrEnd();
    if (!found)
        return;
    if (!settling_) {
        // What is left of a damaged data file is removed here; its module still has the session.
        dataChecked(*found, repo_->settleDataFile(*session_));
        return;
    }
    // Settled where no store of the session goes on (a store under way first ends); then only
    // asked. A cancel meanwhile ends the upload at once.
    waitingForSettling_ = true;
    settling_({session_}, [self = shared_from_this(), dataFile = *found] {
        self->waitingForSettling_ = false;
        // The completion may come on any thread, so the rest of the work hops back to a worker.
        self->onWorker([dataFile](ZVSessionSyncher &me) {
            if (me.cancelled_)
                me.end(End::Cancelled);  // already ended when it came while waiting
            else
                me.guarded("main", [&] { me.dataChecked(dataFile, me.repo_->hasWholeDataFile(*me.session_)); });
        });
    });
    // This catches a cancel that landed before waitingForSettling_ was set, which cancel() could
    // not end by itself. A second end from the callback is ignored.
    if (cancelled_)
        end(End::Cancelled);
}

void ZVSessionSyncher::dataChecked(const QString &dataFile, const zvapiusb::ZvResult<bool> &whole) {
    QByteArray s, d;
    // The checks run in order: a store error, then a file that is not whole, then a cancel. Only
    // after all three is the cloud asked anything.
    if (!whole.ok()) {
        end(End::Failed, whole.error());
        return;
    }
    if (!*whole) {
        ZVLOG("(%s)-Session [%s] is not uploaded: it has no whole data file, so nothing is asked of the cloud. Its "
              "data has to be copied again from its module",
              text(serial(), s), text(session_->description(), d));
        end(End::Failed, notStored(dataFile));
        return;
    }
    if (cancelled_) {
        end(End::Cancelled);
        return;
    }
    ZVLOG("(%s)-Find record begin. session:[%s]", text(serial(), s), text(session_->description(), d));
    // findRecord answers on a cloud worker; the answer is moved to the main thread because
    // onRecord runs there.
    findRecord([self = shared_from_this()](const zvapiusb::ZvResult<std::optional<ZVRecord>> &result) {
        self->onMain([result](ZVSessionSyncher &me) { me.guarded("main", [&] { me.onRecord(result); }); });
    });
}

void ZVSessionSyncher::onRecord(const zvapiusb::ZvResult<std::optional<ZVRecord>> &found) {
    QByteArray s, d;
    ZVLOG("(%s)-Find record end. session:[%s]", text(serial(), s), text(session_->description(), d));
    if (cancelled_) {
        end(End::Cancelled);
        return;
    }
    if (!found) {
        ZVLOG("(%s)-Error during fetching session over the web server. Error : %s", text(serial(), s),
              found.error().description().c_str());
        end(End::Failed, found.error());
        return;
    }
    // An empty optional means no usable record was found (none at all, or none complete or
    // incomplete), so one is created.
    if (!*found) {
        ZVLOG("(%s)-Session doesn't exist. Will create one. %s", text(serial(), s), text(session_->description(), d));
        createRecord();
        return;
    }
    const ZVRecord &record = **found;
    if (record.status == ZVRecordStatusComplete) {
        ZVLOG("(%s)-Session already created and all data have been uploaded. [%s]", text(serial(), s),
              text(session_->description(), d));
        // succeed writes the session header through the store, so it runs on a worker rather than
        // on the main thread.
        onWorker([](ZVSessionSyncher &self) { self.succeed(); });
        return;
    }
    ZVLOG("(%s)-Session already created and sync is incomplete. [%s]", text(serial(), s),
          text(session_->description(), d));
    onWorker([record](ZVSessionSyncher &self) { self.guarded("startSyncing", [&] { self.startSyncing(record); }); });
}

void ZVSessionSyncher::createRecord() {
    zvapiusb::ZvResult<ZVRecord> built = ZVRecord::buildRecordFromSession(*session_);
    if (!built) {
        end(End::Failed, built.error());
        return;
    }
    const std::shared_ptr<ZVServiceProtocol> service = service_.lock();
    if (!service) {
        end(End::Failed, unexpected(QStringLiteral("no cloud client to create the record")));
        return;
    }
    // The creation answer arrives on the client's thread, and startSyncing is called from there
    // directly. A cancel that came while the record was being created wins over a successful
    // answer.
    service->createRecord(*built, [self = shared_from_this()](const ZVServiceProtocol::Result<ZVRecord> &created) {
        QByteArray s, d;
        if (self->cancelled_) {
            self->end(End::Cancelled);
        } else if (!created) {
            ZVLOG("(%s)-Record creation failed for session: [%s]. Error: %s", text(self->serial(), s),
                  text(self->session_->description(), d), created.error().message.c_str());
            self->end(End::Failed, created.error());
        } else {
            ZVLOG("(%s)-Record creation success for session: [%s]", text(self->serial(), s),
                  text(self->session_->description(), d));
            self->guarded("startSyncing", [&] { self->startSyncing(*created); });
        }
    });
}

void ZVSessionSyncher::startSyncing(const ZVRecord &record) {
    QByteArray s, p;
    ZVLOG("(%s)-startSyncing %s begin", text(serial(), s), text(record.resource_uri, p));
    // The path and the wholeness are asked again because the record lookup or creation took time,
    // and the file may have changed since checkData.
    const std::optional<QString> found = dataFileOrEnd();
    if (!found)
        return;
    const QString &dataFile = *found;
    // Part files of an earlier version only take space: the stretches are read from the data file.
    removePartFiles(QFileInfo(dataFile).path());
    // Only a whole data file is the session: one damaged since the upload began is never sent
    // (the next look at the session removes it, and the session is copied again from its module).
    const zvapiusb::ZvResult<bool> whole = repo_->hasWholeDataFile(*session_);
    if (!whole.ok()) {
        end(End::Failed, whole.error());
        return;
    }
    if (!*whole) {
        ZVLOG("(%s)-Session [%s] is not uploaded: its data file is no longer whole", text(serial(), s),
              text(session_->description(), p));
        end(End::Failed, notStored(dataFile));
        return;
    }
    struct stat st {};
    // A failed stat or a file that is not regular gives size 0, hence no ranges, and the upload
    // ends failed below.
    const bool readable = ::stat(QFile::encodeName(dataFile).constData(), &st) == 0 && S_ISREG(st.st_mode);
    sessionDataFileSize_ = readable ? qint64(st.st_size) : 0;
    parts_ = partsOf(dataFile, sessionDataFileSize_);
    recordUploading_ = record;
    // The finished-byte counter starts from zero because each call recomputes the ranges from the
    // current file.
    bytesOfFinishedParts_ = 0;
    if (parts_.empty()) {
        end(End::Failed, unexpected(QStringLiteral("no data to upload in %1").arg(dataFile)));
        return;
    }
    sendPart(0);
    ZVLOG("(%s)-startSyncing %s end", text(serial(), s), text(record.resource_uri, p));
}

void ZVSessionSyncher::sendPart(size_t index) {
    if (cancelled_) {
        end(End::Cancelled);
        return;
    }
    const std::shared_ptr<ZVServiceProtocol> service = service_.lock();
    if (!service) {
        end(End::Failed, unexpected(QStringLiteral("no cloud client to upload to")));
        return;
    }
    // Each range takes two round trips: the client first builds a request for the range, then
    // sends it.
    service->createUploadRecordRequest(
        recordUploading_, parts_[index], uint64_t(sessionDataFileSize_),
        [self = shared_from_this(), service, index](const ZVServiceProtocol::Result<ZVUrlRequest> &request) {
            self->guarded("upload", [&] {
                if (!request) {
                    self->end(End::Failed, request.error());
                    return;
                }
                if (self->cancelled_) {
                    self->end(End::Cancelled);
                    return;
                }
                // The progress callback holds only a weak pointer, so a late progress report never
                // keeps the syncher alive. The completion holds a strong pointer because it must
                // run to move the upload on.
                std::weak_ptr<ZVSessionSyncher> weak = self;
                auto task = service->sendUploadRequest(
                    *request,
                    [weak, index](int64_t sent, int64_t) {
                        if (auto me = weak.lock())
                            me->onProgress(index, sent);
                    },
                    [self, index](const ZVServiceProtocol::Result<ZVUploadResult> &sent) {
                        self->guarded("upload", [&] { self->onPartSent(index, sent); });
                    });
                // The cancel flag is checked again under the lock. A cancel that read task_ before
                // it was stored found nothing to cancel, so the task is cancelled here instead.
                std::lock_guard lock(self->mutex_);
                self->task_ = task;
                if (self->cancelled_)
                    task->cancel();
            });
        });
}

void ZVSessionSyncher::onProgress(size_t index, int64_t bytesSent) {
    // For example, with a 12,000,000-byte file, one finished range (5,242,880) and 1,000,000 bytes
    // sent of the next, the percent is 6,242,880 × 100 / 12,000,000 = 52. The max with 1 avoids
    // dividing by zero.
    const qint64 sent = std::clamp<qint64>(bytesSent, 0, parts_[index].length);
    const qint64 done = bytesOfFinishedParts_ + sent;
    const int percent = int(std::clamp<qint64>(done * 100 / std::max<qint64>(sessionDataFileSize_, 1), 0, 100));
    // Only a percent larger than the last one is posted, so the status never falls back and
    // repeated values are dropped.
    if (percent <= lastPercent_)
        return;
    lastPercent_ = percent;
    onMain([percent](ZVSessionSyncher &self) {
        // A progress report that reaches the main thread after the end must not overwrite the
        // final status.
        if (!self.ended_)
            self.setStatus(ZVSessionSyncStatusSyncing, percent);
    });
}

void ZVSessionSyncher::onPartSent(size_t index, const zvapiusb::ZvResult<ZVUploadResult> &sent) {
    QByteArray s, d;
    {
        std::lock_guard lock(mutex_);
        // The request has finished, so there is nothing left for cancel() to cancel.
        task_.reset();
    }
    if (!sent) {
        // A request cancelled by cancel() comes back as an error, and it is reported as a cancel
        // rather than a failure.
        if (cancelled_) {
            end(End::Cancelled);
            return;
        }
        ZVLOG("(%s)-Upload didFailWithError. Session: %s. Error: %s", text(serial(), s),
              text(session_->description(), d), sent.error().description().c_str());
        end(End::Failed, sent.error());
        return;
    }
    ZVLOG("(%s)-Upload didReceiveResponse. Session: %s. HTTP Code: %d", text(serial(), s),
          text(session_->description(), d), sent->statusCode);
    bytesOfFinishedParts_ += parts_[index].length;
    onProgress(index, parts_[index].length);
    // Ranges go strictly one at a time: the next range is requested only after this one was
    // accepted.
    if (index + 1 < parts_.size()) {
        sendPart(index + 1);
        return;
    }
    ZVLOG("(%s)-Upload connectionDidFinishLoading. Session: %s.", text(serial(), s), text(session_->description(), d));
    succeed();
}

// On a worker: the mark goes into the header before the status says synced.
void ZVSessionSyncher::succeed() {
    session_->setAlreadySynced(true);
    // The cloud holds the data; a header left behind is fixed by the next check.
    (void)repo_->updateSession(*session_);
    end(End::Synced);
}

void ZVSessionSyncher::end(End how, std::optional<zvapiusb::ZvError> error) {
    // end may be called from any thread, any number of times; the decision is made only on the
    // main thread.
    onMain([how, error](ZVSessionSyncher &self) { self.finishOnMain(how, error); });
}

void ZVSessionSyncher::finishOnMain(End how, std::optional<zvapiusb::ZvError> error) {
    // Only the first ending counts. Later ones, such as a step's own cancel check after cancel()
    // has already ended the upload, are dropped. ended_ is touched only on the main thread, so it
    // needs no atomic.
    if (ended_)
        return;
    ended_ = true;
    {
        std::lock_guard lock(mutex_);
        // A failure's error is kept for error(), while a success or a cancel leaves it empty.
        error_ = how == End::Failed ? error : std::nullopt;
        task_.reset();
    }
    executing_ = false;
    finished_ = true;
    QByteArray s, d;
    switch (how) {
    case End::Synced: {
        ZVLOG("(%s)-SYNC SESSION COMPLETED Success! %s", text(serial(), s), text(session_->description(), d));
        setStatus(ZVSessionSyncStatusSynced, session_->percentage());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - startSyncDate_).count();
        ZVLOG("(%s)-SYNC SESSION [%s] took : %s", text(serial(), s), text(session_->description(), d),
              qPrintable(ZVHelper::formattedStringForDuration(took)));
        break;
    }
    case End::Failed: {
        // A failed ending without an error still gets an unexpected-code error, so the session
        // always carries a message.
        const zvapiusb::ZvError e = error.value_or(unexpected(QStringLiteral("failure without an error")));
        ZVLOG("(%s)-SYNC SESSION FAILED! %s. Error : %s", text(serial(), s), text(session_->description(), d),
              e.message.c_str());
        session_->setSyncError(QString::fromLatin1(kFailedFormat).arg(QString::fromStdString(e.message)), e);
        setStatus(ZVSessionSyncStatusSyncFailed, session_->percentage());
        break;
    }
    case End::Cancelled:
        ZVLOG("(%s)-SYNC SESSION CANCELLED! %s.", text(serial(), s), text(session_->description(), d));
        setStatus(ZVSessionSyncStatusSyncCancelled, session_->percentage());
        break;
    }
    if (finishedHandler_) {
        // The handler is moved out and cleared before it is called, so it runs at most once even
        // if it leads back into this code.
        Finished handler = std::move(finishedHandler_);
        finishedHandler_ = nullptr;
        handler();
    }
}

void ZVSessionSyncher::setStatus(ZVSessionSyncStatus status, double percentage) {
    // The session gets the new status before the notification is posted, so a listener that reads
    // the session sees at least this state.
    session_->setSyncStatus(status, percentage);
    // The status as it was when posted travels with the notification: by the time it is delivered
    // the session may already be in a later state.
    QVariantMap values;
    values.insert(QString::fromLatin1(kZVPageStorerStatusKey), int(status));
    values.insert(QString::fromLatin1(kZVPageStorerPercentageKey), percentage);
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
        QString::fromLatin1(kOnSessionSyncStatusChanged), session_, values);
}

}  // namespace zvservices
