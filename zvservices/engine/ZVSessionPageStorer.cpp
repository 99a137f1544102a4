/*
 * Copies one session's pages from the module into the store's encrypted data file, one page
 * command at a time, and ends each run exactly once as stored, failed or cancelled. main starts an
 * attempt on a worker; attempt checks the session, makes a CRC checker and a writer (ZVEncryptor),
 * then asks for the first page. Each answer reaches onCommandExecuted, which passes the page to
 * handlePage: it writes the page, feeds the checker, reports progress and asks for the next page,
 * or calls lastPageHandled after the last one. A verified copy is finished and must be accepted by
 * the store (hasWholeDataFile). A failed check gets one more attempt, and every outcome goes
 * through end, which posts the notifications and runs the completion.
 */
#include "zvservices/engine/ZVSessionPageStorer.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVCommandGetPage.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <exception>
#include <stdexcept>

namespace zvservices {

namespace {

// All strings of this file share the translation context "ZVSessionPageStorer".
QString tr(const char *text) { return QCoreApplication::translate("ZVSessionPageStorer", text); }

// Each storer error code maps to an error in the storer domain with its message;
// EncryptorUnavailable carries an empty message.
zvapiusb::ZvError pageStorerError(ZVSessionPageStorerErrorCode code) {
    switch (code) {
    case ZVSessionPageStorerErrorUnexpected:
        return ZVMakeError(kZVSessionPageStorerErrorDomain, code,
                           tr("An unexpected exception occurred during session PAGE storing. Please try again by "
                              "re-inserting the device in the USB"));
    case ZVSessionPageStorerErrorCrcInvalid:
        return ZVMakeError(kZVSessionPageStorerErrorDomain, code, tr("CRC invalid."));
    case ZVSessionPageStorerErrorEncryptorUnavailable:
        return ZVMakeError(kZVSessionPageStorerErrorDomain, code, QString());
    case ZVSessionPageStorerErrorWriteFailed:
        return ZVMakeError(kZVSessionPageStorerErrorDomain, code,
                           tr("Writing the session data to the local storage failed."));
    case ZVSessionPageStorerErrorRefusedByStore:
        return ZVMakeError(kZVSessionPageStorerErrorDomain, code,
                           tr("The local storage does not take the copied data as the session's data."));
    }
    // Reached only for a value that matches none of the enumerators, since every case returns.
    return ZVMakeError(kZVSessionPageStorerErrorDomain, code, QString());
}

// Used whenever a page command ends in any status other than success, whatever the cause.
zvapiusb::ZvError pageFetchError() {
    return ZVMakeError(kZVDeviceCommandErrorDomain, ZVDeviceCommandErrorPageFetchFailed,
                       tr("Sending command to device to fetch a page of data failed"));
}

}  // namespace

// The storer is owned by a shared_ptr because its methods call shared_from_this() to hand
// themselves to the worker and to each command's delegate.
std::shared_ptr<ZVSessionPageStorer> ZVSessionPageStorer::create() {
    return std::shared_ptr<ZVSessionPageStorer>(new ZVSessionPageStorer());
}

// An empty serial when there is no session, so the log lines still format.
QString ZVSessionPageStorer::serial() const { return session_ ? session_->deviceSerial() : QString(); }

// Entry point of the run; later attempts start in runAttemptOnPool and skip this reset.
void ZVSessionPageStorer::main() {
    if (isCancelled()) {
        // Cancelled while queued: no attempt, no store, nothing asked of the module.
        onCancelStoreOperation();
        return;
    }
    // Attempt 0 is the first; one failed CRC check sets this to 1 for the single retry.
    currentRetry_ = 0;
    runAttemptOnPool();
}

void ZVSessionPageStorer::runAttemptOnPool() {
    // Setting up the writer reads the key, runs RSA and creates a file: not on the caller's thread
    // (the main thread, or the device worker whose answer ended the previous attempt).
    auto self = std::static_pointer_cast<ZVSessionPageStorer>(shared_from_this());
    // The captured self keeps the storer alive until the worker has run attempt.
    ZVRunOnWorker([self] { self->attempt(); });
}

// Every exception thrown here, including those from getPage, ends the run as unexpected (Failed).
// The closing log line runs on every path.
void ZVSessionPageStorer::attempt() {
    const QByteArray s = serial().toUtf8();
    try {
        if (isCancelled()) {
            onCancelStoreOperation();
            return;
        }
        ZVLOG("(%s)-Session page storer main begin", s.constData());
        if (!session_)
            throw std::invalid_argument("no session to store");
        const auto listed = session_->zvSession();
        const auto first = session_->startPage(), last = session_->endPage();
        // The listed record is what the pages are checked against; a missing start or end page, or
        // an end before the start, cannot be checked.
        if (!listed || !first || !last || *last < *first)
            throw std::invalid_argument("the session has no listed record to check its pages against");
        // Example: pages 10 to 12 make 3 pages, so a page count of 3 passes and any other count,
        // or none, is refused before anything is fetched.
        if (const auto count = session_->pageCount(); count != *last - *first + 1) {
            // The copy would hold other pages than the store counts: it would be refused.
            const QByteArray d = session_->description().toUtf8();
            refused(QStringLiteral("its pages %1 to %2 are %3 where its page count says %4")
                        .arg(*first)
                        .arg(*last)
                        .arg(*last - *first + 1)
                        .arg(count ? QString::number(*count) : QStringLiteral("(null)")));
            return;
        }
        // A new checker for each attempt, so a retry's check starts from scratch; the value starts
        // as Incomplete and only a pass from the last page's feed counts as verified.
        crcChecker_ = std::make_unique<zvapiusb::ZorvalinSessionVerification>();
        crcChecker_->setSession(*listed);
        currentCrcValue_ = zvapiusb::ZorvalinSessionVerificationIncomplete;
        // Null, so the attempt's first page command is sent without a serial and its answer's
        // serial is used for the commands after it.
        pageCommandSerial_ = QString();

        if (!repo_)
            throw std::invalid_argument("no local store to write the session to");
        // A null writer ends the run as failed with EncryptorUnavailable; nothing is fetched.
        encryptor_ = ZVEncryptor::initWithSession(*session_, ZVEncryptor::publicKeyPath(), *repo_);
        if (!encryptor_) {
            onFailedOperation(pageStorerError(ZVSessionPageStorerErrorEncryptorUnavailable));
        } else {
            // Reset per attempt so the progress in megabytes restarts from zero on a retry.
            totalPageCount_ = 0;
            startStoringDate_ = std::chrono::steady_clock::now();
            notifySessionStoringStart();
            const QByteArray d = session_->description().toUtf8();
            ZVLOG("(%s)-Not all data pages are in the DB for session [%s]. Start fetching from page %ld", s.constData(),
                  d.constData(), long(*first));
            // A cancel that arrived while the writer was being set up is honoured before the
            // module is asked for anything.
            if (isCancelled())
                onCancelStoreOperation();
            else
                getPage(*first);
        }
    } catch (const std::exception &e) {
        unexpected("main", e.what());
    } catch (...) {
        unexpected("main", "unknown exception");
    }
    ZVLOG("(%s)-Session page storer main end", s.constData());
}

// The factory is held weakly; once it is gone, the throw here is caught by the caller's handler
// and the run fails.
void ZVSessionPageStorer::getPage(uint64_t pageNumber) {
    const auto factory = commandFactory_.lock();
    if (!factory)
        throw std::runtime_error("the command factory is gone");
    const auto command = factory->createGetPageCommand(pageNumber);
    if (!pageCommandSerial_.isNull())
        command->setSerial(pageCommandSerial_);  // read from the module by the attempt's first command
    command->setDevice(device_);
    command->setAllowRetry(true);
    command->setRetryNumber(kPageRetries);
    command->setTiming(timing_);
    auto self = std::static_pointer_cast<ZVSessionPageStorer>(shared_from_this());
    // Aliasing constructor: the delegate shares ownership with the storer, so a command holding it
    // keeps the storer alive.
    command->setCommandDelegate(std::shared_ptr<ZVCommandDelegate>(self, static_cast<ZVCommandDelegate *>(this)));
    command->execute();
}

void ZVSessionPageStorer::onCommandExecuted(const std::shared_ptr<ZVCommand> &command,
                                            const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &,
                                            ZVCommandStatus status, const ZVCommandResult &result) {
    // In-progress reports are ignored, as is any answer arriving after the run has ended.
    if (status == ZVCommandStatusInProgress || ended_.load())
        return;
    const auto self = shared_from_this();  // an end may drop every other reference
    const auto *pageCommand = command && command->kind() == ZVCommandKind::GetPage
                                  ? static_cast<const ZVCommandGetPage *>(command.get())
                                  : nullptr;
    // A command that is not a page command gets 0, which only appears in the logs before the throw
    // below.
    const uint64_t pageNumber = pageCommand ? pageCommand->pageNumber() : 0;
    // Kept from every page answer, so the next page command carries the serial the module
    // reported.
    if (pageCommand)
        pageCommandSerial_ = pageCommand->serial();
    try {
        if (isCancelled()) {
            onCancelStoreOperation();
            return;
        }
        if (status != ZVCommandStatusSucceeded) {
            const QByteArray s = serial().toUtf8();
            ZVLOG("(%s)-onCommandExecuted failed fetching page %ld", s.constData(), long(pageNumber));
            onFailedOperation(pageFetchError());
            return;
        }
        // A successful page answer must hold a byte vector; anything else fails the run as
        // unexpected.
        const auto *page = std::get_if<std::vector<uint8_t>>(&result);
        if (!pageCommand || !page)
            throw std::logic_error("a page answer without a page");
        handlePage(pageNumber, *page);
    } catch (const std::exception &e) {
        unexpected("oncommandexecuted", e.what(), pageNumber);
    } catch (...) {
        unexpected("oncommandexecuted", "unknown exception", pageNumber);
    }
}

// Example: with an end page of 12, page 12 (or any higher number) is the last, and the next page
// is asked for only after a successful write.
void ZVSessionPageStorer::handlePage(uint64_t pageNumber, const std::vector<uint8_t> &page) {
    ++totalPageCount_;
    // A failed write stops the run: no further page is fetched and the writer is dropped in
    // onFailedOperation.
    if (const auto written = encryptor_->Update(page.data(), page.size()); !written) {
        const QByteArray s = serial().toUtf8();
        ZVLOG("(%s)-Writing page %ld of the session data failed (%d); no further page is fetched", s.constData(),
              long(pageNumber), int(written.error().code));
        onFailedOperation(pageStorerError(ZVSessionPageStorerErrorWriteFailed));
        return;
    }
    currentCrcValue_ = crcChecker_->feedPage(page);
    const bool last = pageNumber >= session_->endPage().value_or(0);
    // Megabytes so far, using this page's size for every page: 3 pages of 4096 bytes give 12288 /
    // 1048576 ≈ 0.0117.
    notiySessionStoringProgress(float(double(totalPageCount_) * double(page.size()) / 1024.0 / 1024.0), last);
    if (last) {
        lastPageHandled();
        return;
    }
    if (isCancelled()) {
        onCancelStoreOperation();
        return;
    }
    getPage(pageNumber + 1);
}

void ZVSessionPageStorer::lastPageHandled() {
    const QByteArray s = serial().toUtf8(), d = session_->description().toUtf8();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startStoringDate_).count();
    const QByteArray took = ZVHelper::formattedStringForDuration(seconds).toUtf8();
    ZVLOG("(%s)-Fetched last page", s.constData());
    ZVLOG("(%s)-Done saving all data pages for session : [%s]", s.constData(), d.constData());
    ZVLOG("(%s)-Saving all data pages for session [%s] took : %s", s.constData(), d.constData(), took.constData());

    // Only a verified copy is finished; Incomplete or any failing value goes to the retry path
    // below.
    if (currentCrcValue_ == zvapiusb::ZorvalinSessionVerificationPassed) {
        if (const auto finished = encryptor_->Final(); !finished) {
            ZVLOG("(%s)-The data file of session [%s] could not be completed (%d)", s.constData(), d.constData(),
                  int(finished.error().code));
            onFailedOperation(pageStorerError(ZVSessionPageStorerErrorWriteFailed));
            return;
        }
        // Only a copy that the store takes as the session's data counts as stored.
        const QString path = repo_->getSessionDataFilePath(*session_).value_or(QString());
        // A file the store does not count as whole (size against the page count) is refused.
        if (!repo_->hasWholeDataFile(*session_).value_or(false)) {
            const std::optional<qint64> expected = ZVSessionFileRepository::wholeDataFileSize(*session_);
            refused(QStringLiteral("its data file has %1 bytes where %2 are expected")
                        .arg(QFileInfo(path).size())
                        .arg(expected ? QString::number(*expected) : QStringLiteral("(no page count)")));
            return;
        }
        // Released before end, so no later dropWriter call can delete the file now in place.
        encryptor_.reset();
        // A copy the store accepts clears an earlier refusal mark.
        session_->setStoreRefused(false);
        end(End::Stored);
        return;
    }

    // Data that did not verify is never put in place: the writer removes its temporary file.
    ZVLOG("(%s)-CRC check of session [%s] failed (%lld) on attempt %d", s.constData(), d.constData(),
          static_cast<long long>(currentCrcValue_), int(currentRetry_ + 1));
    // The bad copy is dropped before the header records the corruption; a failed header rewrite is
    // only logged and does not change the outcome.
    dropWriter("failed check");
    session_->setCrcCorruption(true);
    const zvapiusb::ZvResult<void> rewritten = repo_->updateSession(*session_);
    if (!rewritten)
        ZVLOG("(%s)-Error rewriting the header of session [%s]. Error: %s", s.constData(), d.constData(),
              rewritten.error().description().c_str());
    // Two attempts in all: the second failed check ends the run with CrcInvalid.
    if (currentRetry_ >= 1) {
        onFailedOperation(pageStorerError(ZVSessionPageStorerErrorCrcInvalid));
        return;
    }
    currentRetry_ = 1;
    runAttemptOnPool();
}

// The label only names the operation in the log line.
void ZVSessionPageStorer::dropWriter(const char *onWhat) {
    if (!encryptor_)
        return;
    if (encryptor_->renamedIntoPlace()) {
        // Only a file this attempt put in place, as long as its name still names that file.
        if (const auto deleted = encryptor_->deleteFinalFile(); !deleted)
            ZVLOG("Error deleting session data on %s operation. Error: %s", onWhat,
                  ZVFileSystem::errorText(int(deleted.error().code)).toUtf8().constData());
    }
    // Every writer left here is aborted and released, whether or not its file was deleted.
    encryptor_->abort();
    encryptor_.reset();
}

// A copy that the store would not keep: no further copy of the session is started on its own
// (a storing run asked for by hand copies it again), or each one would copy and lose it again.
void ZVSessionPageStorer::refused(const QString &why) {
    // The refusal is kept on the session; only a later copy that the store accepts clears it.
    const QByteArray s = serial().toUtf8(), d = session_->description().toUtf8();
    ZVLOG("(%s)-The copy of session [%s] is refused by the local store: %s. Nothing of it is kept, and the session "
          "is not copied again on its own (a sync asked for by hand copies it again)",
          s.constData(), d.constData(), why.toUtf8().constData());
    session_->setStoreRefused(true);
    onFailedOperation(pageStorerError(ZVSessionPageStorerErrorRefusedByStore));
}

// All failing paths meet here, so the writer is always dropped before the run ends.
void ZVSessionPageStorer::onFailedOperation(const zvapiusb::ZvError &error) {
    dropWriter("failed");
    const QByteArray s = serial().toUtf8();
    ZVLOG("(%s)-Error in page storer. Error: %s", s.constData(), error.description().c_str());
    end(End::Failed);
}

void ZVSessionPageStorer::onCancelStoreOperation() {
    dropWriter("cancelled");
    const QByteArray s = serial().toUtf8();
    // The session may be null when a cancel is seen before attempt checked it.
    const QByteArray d = session_ ? session_->description().toUtf8() : QByteArray("(null)");
    ZVLOG("(%s)-STORE SESSION CANCELLED! %s.", s.constData(), d.constData());
    end(End::Cancelled);
}

// The page number is given only by onCommandExecuted; the other callers log without one.
void ZVSessionPageStorer::unexpected(const char *where, const char *what, std::optional<uint64_t> page) {
    const QByteArray s = serial().toUtf8();
    if (page)
        ZVLOG("(%s)-An exception occurred during session PAGE storing %s. Page: %ld. Exception: %s, Stack: %s",
              s.constData(), where, long(*page), what, "(not available)");
    else
        ZVLOG("(%s)-An exception occurred during session PAGE storing %s. Exception: %s, Stack: %s", s.constData(),
              where, what, "(not available)");
    onFailedOperation(pageStorerError(ZVSessionPageStorerErrorUnexpected));
}

void ZVSessionPageStorer::end(End how) {
    // The exchange lets only the first caller through, so racing answers, cancels and failures end
    // the run once.
    if (ended_.exchange(true))
        return;
    // Keeps the storer alive through finish, after which other references may be dropped.
    const auto self = shared_from_this();
    // Every way here has left the files final (the writer put in place or dropped): the session's
    // files are free for whoever waits to settle them.
    storeMark_.reset();
    // Each outcome posts a status change and then its own notification; a cancel uses the failed
    // notification name with the cancelled status.
    if (session_) {
        const double percentage = session_->percentage();
        switch (how) {
        case End::Stored:
            setStatusAndPost(ZVSessionSyncStatusStored, percentage);
            post(kOnSessionStoredSuccess, ZVSessionSyncStatusStored, percentage);
            break;
        case End::Failed:
            setStatusAndPost(ZVSessionSyncStatusNotStored, percentage);
            post(kOnSessionStoredFailed, ZVSessionSyncStatusNotStored, percentage);
            break;
        case End::Cancelled:
            setStatusAndPost(ZVSessionSyncStatusStoringCancelled, percentage);
            post(kOnSessionStoredFailed, ZVSessionSyncStatusStoringCancelled, percentage);
            break;
        }
    }
    // The completion is moved out, so it can run at most once.
    if (completion_) {
        // Queued after the notifications' own hand-over, so the parent hears of the end after
        // they have been posted.
        ZVRunOnMainThread([completion = std::move(completion_), how] { completion(how); });
    }
    finish();
}

void ZVSessionPageStorer::notifySessionStoringStart() {
    // Cleared so the first progress of an attempt is posted at once.
    progressPosted_.reset();
    setStatusAndPost(ZVSessionSyncStatusStoring, 0.0);
}

void ZVSessionPageStorer::notiySessionStoringProgress(float megabytes, bool last) {
    // The session's percentage field holds the megabytes reported so far; an unchanged value posts
    // nothing.
    if (double(megabytes) == session_->percentage())
        return;
    // The session always holds the progress; the screens are told at a human rate: the first
    // page's progress, then at most one a kProgressInterval, and the last page's always.
    session_->setSyncStatus(ZVSessionSyncStatusStoring, double(megabytes));
    const auto now = std::chrono::steady_clock::now();
    // Example: with a one-second interval, pages finishing 0.3 s and 0.6 s after the last post
    // only update the session; the last page posts regardless.
    if (!last && progressPosted_ && now - *progressPosted_ < kProgressInterval)
        return;
    progressPosted_ = now;
    post(kOnSessionSyncStatusChanged, ZVSessionSyncStatusStoring, double(megabytes));
}

void ZVSessionPageStorer::setStatusAndPost(ZVSessionSyncStatus status, double percentage) {
    session_->setSyncStatus(status, percentage);
    post(kOnSessionSyncStatusChanged, status, percentage);
}

// Every post carries the storer's session.
void ZVSessionPageStorer::post(const char *name, ZVSessionSyncStatus status, double percentage) {
    postSessionNotification(name, session_, status, percentage);
}

void ZVSessionPageStorer::postSessionNotification(const char *name, const std::shared_ptr<ZVSession> &session,
                                                  ZVSessionSyncStatus status, double percentage) {
    // Status and percentage travel under the storer's keys; the session itself travels as the
    // notification's object.
    QVariantMap values;
    values.insert(QString::fromLatin1(kZVPageStorerStatusKey), int(status));
    values.insert(QString::fromLatin1(kZVPageStorerPercentageKey), percentage);
    // Posted from the main thread: the centre's own hand-over is not visible to ThreadSanitizer,
    // the engine's is. The order of one poster's notifications is kept.
    ZVRunOnMainThread([name = QString::fromLatin1(name), session, values] {
        ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(name, std::any(session), values);
    });
}

}  // namespace zvservices
