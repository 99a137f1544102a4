/*
 * Copies a module's sessions into the local store and keeps the device's fetch status and session
 * list up to date. The full flow, storeSessions, runs these steps in order: it reads the module's
 * session list over USB, looks up each session's user one after another, writes or rewrites
 * headers and migrates old data files on a worker, merges the outcomes into the device's list, has
 * the status inquirer set sync statuses, removes old sessions and then, when storePages_ is set,
 * queues a page storer for each session whose data is missing. storeSessionPages can also be
 * started on its own. File work runs on workers, while list and flag changes run on the main
 * thread. Each main-thread step returns early once reported_ is set, and self_ keeps the storer
 * alive until its single report, completed or failed.
 */
#include "zvservices/engine/ZVSessionStorer.h"

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvservices/cloud/ZVDataLookup.h"
#include "zvservices/engine/ZVCommandFactory.h"
#include "zvservices/engine/ZVCommandGetSessionList.h"
#include "zvservices/engine/ZVEncryptor.h"
#include "zvservices/engine/ZVEngineThreads.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/engine/ZVSessionPageStorer.h"
#include "zvservices/engine/ZVSessionStatusInquirer.h"
#include "zvservices/engine/ZVStorageCleaner.h"
#include "zvservices/engine/ZVStoringSessions.h"
#include "zvservices/foundation/ZVHelper.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace zvservices {

namespace {

// Also false when no QCoreApplication exists, so onCommandExecuted then always hops through
// ZVRunOnMainThread instead of running inline.
bool onMainThread() {
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

/// 1 January 2100 00:00 in the current time zone.
zvapiusb::ZorvalinTime year2100() {
    // Seconds since the epoch times ticks per second. This is both the list command's upper bound
    // and the starting limit in statusChecked, which stays in place only when no module session
    // has a start.
    return zvapiusb::ZorvalinTime(uint64_t(QDateTime(QDate(2100, 1, 1), QTime(0, 0)).toSecsSinceEpoch()) *
                                  zvapiusb::ZorvalinTime::kTicksPerSecond);
}

// A session without a start gets the ticks of a default ZorvalinTime, so all such sessions share
// one key in storageInfoDic_.
uint64_t startKey(const ZVSession &session) { return session.start().value_or(zvapiusb::ZorvalinTime()).ticks(); }

// Two sessions without a start count as the same, since two empty optionals compare equal.
bool sameStart(const ZVSession &a, const ZVSession &b) { return a.start() == b.start(); }

/// Gives every listed session with the module session's start its listed record; false when none
/// is listed.
bool giveListedRecord(const ZVSessionList &list, const ZVSession &fromModule) {
    // Every listed entry with that start is updated, not only the first, so duplicates in the
    // device list all get the module's record.
    bool found = false;
    for (const auto &listed : list) {
        if (sameStart(*listed, fromModule)) {
            listed->setZvSession(fromModule.zvSession());
            found = true;
        }
    }
    return found;
}

/// What the session's stored header says otherwise than its module (its pages, start and end), in
/// words; empty when they agree or there is no readable header. `storedStart` gets the header's
/// start.
QString headerDisagreement(ZVSessionRepositoryProtocol &repo, const ZVSession &fromModule,
                           std::optional<zvapiusb::ZorvalinTime> *storedStart) {
    // A failed read and a read that yields no session both return empty and leave *storedStart
    // untouched; saveHeaders then treats the header as agreeing.
    const zvapiusb::ZvResult<std::shared_ptr<ZVSession>> read = repo.storedSession(fromModule);
    if (!read || !*read)
        return QString();
    const ZVSession &stored = **read;
    *storedStart = stored.start();
    QStringList differences;
    // Fields are compared as text, with "(null)" for an absent value, so an absent page count
    // beside a present one always counts as a difference.
    const auto number = [](const std::optional<uint64_t> &v) {
        return v ? QString::number(*v) : QStringLiteral("(null)");
    };
    const auto time = [](const std::optional<zvapiusb::ZorvalinTime> &v) {
        return v ? QString::fromStdString(v->description()) : QStringLiteral("(null)");
    };
    const auto compare = [&](const char *what, const QString &header, const QString &module) {
        if (header != module)
            differences << QStringLiteral("%1 %2 where the module says %3").arg(QLatin1String(what), header, module);
    };
    compare("page count", number(stored.pageCount()), number(fromModule.pageCount()));
    compare("start page", number(stored.startPage()), number(fromModule.startPage()));
    compare("end page", number(stored.endPage()), number(fromModule.endPage()));
    // Start and end are compared as optionals first; only when they differ are their descriptions
    // put side by side.
    if (stored.start() != fromModule.start())
        compare("start", time(stored.start()), time(fromModule.start()));
    if (stored.end() != fromModule.end())
        compare("end", time(stored.end()), time(fromModule.end()));
    // Example: a header with page count 10 where the module says 12 gives "page count 10 where the
    // module says 12"; several differences are joined with commas.
    return differences.join(QStringLiteral(", "));
}

/// Encrypts a session's "session_data.dat" of an earlier version into "session_data.enc" (on a
/// background thread). The old file is deleted only once the new one is whole and in place: here
/// after encrypting it, or by the store as soon as it finds the session's data file whole (also
/// when the old file could not be encrypted and the session was copied from the module instead).
void migrateOldDataFile(const std::shared_ptr<ZVSession> &session, ZVSessionRepositoryProtocol &repo,
                        ZVStoringSessions *storing) {
    // Encoded once here because every log line below needs the serial and the description as C
    // strings.
    const QByteArray s = session->deviceSerial().toUtf8(), d = session->description().toUtf8();
    const zvapiusb::ZvResult<QString> found = repo.getOLDSessionDataFilePath(*session);
    if (!found) {
        ZVLOG("(%s)-Error getting the old path of session [%s]. Error: %s", s.constData(), d.constData(),
              found.error().description().c_str());
        return;
    }
    const QString &oldPath = *found;
    // No old file, or something other than a file at that path, means there is nothing to migrate.
    if (ZVFileSystem::kindOf(oldPath) != ZVFileSystem::Kind::File)
        return;
    // A settling error counts as not whole (value_or(false)) and the migration goes on; only a
    // whole data file ends it here.
    if (repo.settleDataFile(*session).value_or(false))
        return;  // the store has removed the old file
    const QByteArray p = QFile::encodeName(oldPath);
    const uint64_t pageCount = session->pageCount().value_or(0);
    QFile file(oldPath);
    // The old file must hold exactly the header's pages of 512 bytes each: 10 pages means 5120
    // bytes. A page count of zero or one that is absent never fits.
    const bool sizeFits = pageCount > 0 && uint64_t(file.size()) == pageCount * 512;
    ZVLOG("(%s)-%s encryption of old session [%s].", sizeFits ? "Starting" : "Won't Start", s.constData(),
          p.constData());
    const auto keep = [&](const char *why) {
        ZVLOG("(%s)-The old data file of session [%s] is kept: %s.", s.constData(), d.constData(), why);
    };
    if (!sizeFits)
        return keep("its size is not the session's page count times 512 (it goes once the session's data is stored)");
    // Only Kind::Missing lets encryption go on, so an encrypted data file that is already there is
    // never written over.
    if (ZVFileSystem::kindOf(repo.getSessionDataFilePath(*session).value_or(QString())) != ZVFileSystem::Kind::Missing)
        return keep("the session's encrypted data file exists already");
    if (!file.open(QIODevice::ReadOnly))
        return keep("it cannot be opened");
    // The session's data file is being written until the writer has ended: settling waits.
    const ZVStoringSessions::Mark mark = storing ? storing->mark(*session) : nullptr;
    auto writer = ZVEncryptor::initWithSession(*session, ZVEncryptor::publicKeyPath(), repo);
    if (!writer)
        return keep("no data file writer could be set up");

    // The status and percentage from before encrypting are kept, so a failed encryption can put
    // them back and announce them.
    const ZVSessionSyncStatus before = session->syncStatus();
    const double percentageBefore = session->percentage();
    session->setSyncStatus(ZVSessionSyncStatusEncrypting);
    bool written = true;
    // Reads pageCount blocks of 512 bytes, matching the size check above, and stops at the first
    // short read or failed Update.
    for (uint64_t j = 0; j < pageCount && written; ++j) {
        const QByteArray page = file.read(512);
        written = page.size() == 512 && writer->Update(page).ok();
        // The division is on integers before the conversion: with 3 pages the steps are 33, 66 and
        // 100.
        const double percentage = double(100 * (j + 1) / pageCount);
        session->setSyncStatus(ZVSessionSyncStatusEncrypting, percentage);
        ZVSessionPageStorer::postSessionNotification(kOnSessionSyncStatusChanged, session,
                                                     ZVSessionSyncStatusEncrypting, percentage);
    }
    // Final() is reached only when every page was written. A failure at either stage drops the
    // writer before the old status is restored.
    if (!written || !writer->Final()) {
        writer.reset();  // removes its temporary file
        session->setSyncStatus(before, percentageBefore);
        ZVSessionPageStorer::postSessionNotification(kOnSessionSyncStatusChanged, session, before, percentageBefore);
        return keep("encrypting it failed");
    }
    // Closed before removal. A failed removal is only logged, so the old file then stays beside
    // the encrypted one.
    file.close();
    if (!QFile::remove(oldPath))
        ZVLOG("(%s)-Error deleting old timeline after encrypting it. session: [%s], Error: %s", s.constData(),
              d.constData(), file.errorString().toUtf8().constData());
}

}  // namespace

/// The state of saving the module's list: the sessions, which to skip, what became of each.
struct ZVSessionStorer::SaveStep {
    // Failed is every session's default. Existing means the store already held it and no
    // disagreement was found, Skipped a new session of an unknown user, Added a session the store
    // did not hold, and Rewritten one whose disagreeing header was written anew.
    enum Outcome { Failed, Existing, Skipped, Added, Rewritten };
    // The module's list as answered. unknownUser, outcomes and oldStarts are indexed in step with
    // it.
    ZVSessionList sessions;
    std::vector<char> unknownUser;  ///< user unknown while the users cache has its users loaded
    std::vector<Outcome> outcomes;
    /// The start a rewritten header said before.
    std::vector<std::optional<zvapiusb::ZorvalinTime>> oldStarts;
};

std::shared_ptr<ZVSessionStorer> ZVSessionStorer::create(const std::shared_ptr<ZVServiceProtocol> &service,
                                                         ZVDataLookup *users,
                                                         std::shared_ptr<ZVSessionRepositoryProtocol> repo) {
    // The store is required here and not checked again later. The storer is built into a
    // shared_ptr because every asynchronous step calls shared_from_this().
    if (!repo)
        throw std::invalid_argument("a session storer needs the local store");
    return std::shared_ptr<ZVSessionStorer>(new ZVSessionStorer(service, users, std::move(repo)));
}

ZVSessionStorerFactory ZVSessionStorer::factory(std::shared_ptr<ZVSessionRepositoryProtocol> repo,
                                                ZVCommandTiming timing) {
    // Each call builds one storer with the shared users cache, wires the request and the context
    // into it, and only then starts it. The setters must all run before storeSessionPages or
    // storeSessions, which read what they set.
    return
        [repo = std::move(repo), timing](const ZVSessionStoringRequest &request,
                                         const ZVSessionStoringContext &context) -> std::shared_ptr<ZVSessionStoring> {
            auto storer = create(context.service.lock(), nullptr, repo);
            storer->setCommandFactory(context.commandFactory);
            storer->setUsbDevice(request.usbDevice);
            storer->setDeviceInfo(request.deviceInfo);
            storer->setDeviceMgr(context.deviceMgr.lock());
            storer->setStorePages(request.storePages);
            storer->setSyncAfterStoring(request.syncAfterStoring);
            storer->setForceStoring(request.forceStoring);
            storer->setCommandTiming(timing);
            storer->setStoringSessions(context.storing);
            // A request that carries its own sessions skips the list and header steps and goes
            // straight to storing those sessions' pages.
            if (request.sessionPages)
                storer->storeSessionPages(*request.sessionPages);
            else
                storer->storeSessions();
            return storer;
        };
}

// Without a users cache, the shared instance is used. The inquirer gets no data-file settling, so
// its checks settle data files themselves.
ZVSessionStorer::ZVSessionStorer(const std::shared_ptr<ZVServiceProtocol> &service, ZVDataLookup *users,
                                 std::shared_ptr<ZVSessionRepositoryProtocol> repo)
    : service_(service), queue_(ZVOperationQueue::create(QStringLiteral("ZVSessionFetcher queue"))),
      statusInquirer_(std::make_shared<ZVSessionStatusInquirer>(service, repo)),
      users_(users ? users : &ZVDataLookup::sharedInstance()), repo_(std::move(repo)) {}

ZVSessionStorer::~ZVSessionStorer() {
    // Only a full flow that never heard from its list and never reported.
    if (fullFlow_ && !receivedCallbackFromCommand_ && !reported_ && deviceInfo_) {
        // Captures the device record by value: the storer is being destroyed, so the main-thread
        // post cannot refer to it.
        ZVRunOnMainThread([info = deviceInfo_] {
            info->setFetchStatus(ZVDeviceFetchStatusFailed);
            info->setFetchErrorInformation(listFailureText());
            ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(
                QString::fromLatin1(kOnDeviceSessionFetchStatusChanged), std::any(info));
        });
    }
}

// Set through setFetchErrorInformation when the list or the header and removal work fails.
QString ZVSessionStorer::listFailureText() {
    return QCoreApplication::translate(
        "ZVSessionStorer", "Error in fetching data from the device. Please try to re-insert the device in the usb");
}

QString ZVSessionStorer::savingFailureText() {
    return QCoreApplication::translate("ZVSessionStorer",
                                       "Error occurred during the saving of the sessions data pages in the local "
                                       "storage. Please try to re-insert the device into the USB");
}

// A new inquirer is built for the new service. A check already begun by the old one runs on, since
// each check keeps what it needs alive.
void ZVSessionStorer::setService(const std::shared_ptr<ZVServiceProtocol> &service) {
    service_ = service;
    statusInquirer_ = std::make_shared<ZVSessionStatusInquirer>(service, repo_);
}

// Empty when no device record is set; used in every log line.
QByteArray ZVSessionStorer::serialText() const { return deviceInfo_ ? deviceInfo_->serial().toUtf8() : QByteArray(); }

// Runs file work on a worker while holding a strong reference to the storer. Any exception
// escaping work is logged and reported on the main thread as a failed fetch with failureText. On
// success, work itself hops back to the main thread for its next step.
void ZVSessionStorer::onWorker(std::function<void()> work, QString failureText) {
    auto self = shared_from_this();
    ZVRunOnWorker([self, work = std::move(work), failureText] {
        const auto failed = [&](const char *what) {
            ZVLOG("(%s)-An exception occurred during session storer file work. Exception: %s",
                  self->serialText().constData(), what);
            ZVRunOnMainThread([self, failureText] { self->notifyFetchingFailed(failureText); });
        };
        try {
            work();
        } catch (const std::exception &e) {
            failed(e.what());
        } catch (...) {
            failed("unknown");
        }
    });
}

void ZVSessionStorer::holdUntilReported() {
    // self_ keeps the storer alive until notifyFetchingCompleted or notifyFetchingFailed moves it
    // out. Once the storer has reported, a new run does not hold it again.
    if (!reported_)
        self_ = shared_from_this();
}

void ZVSessionStorer::postDevice(const char *name) {
    // The device record itself is the notification object.
    ZVNotificationCenter::defaultCenter().postNotificationOnMainThreadName(QString::fromLatin1(name),
                                                                           std::any(deviceInfo_));
}

// --- the full flow -------------------------------------------------------------------------

void ZVSessionStorer::storeSessions() {
    // Precondition: setDeviceInfo has been called.
    if (!deviceInfo_)
        throw std::invalid_argument("a session storer needs the module's record");
    fullFlow_ = true;
    // Holds itself before the command starts, so the storer outlives its caller's reference until
    // it reports.
    holdUntilReported();
    deviceInfo_->setFetchStatus(ZVDeviceFetchStatusFetching);
    postDevice(kOnDeviceSessionFetchStatusChanged);

    const auto factory = commandFactory_.lock();
    if (!factory) {
        ZVLOG("(%s)-No command factory to read the session list with", serialText().constData());
        // Set so that the destructor does not also post its own failure.
        receivedCallbackFromCommand_ = true;
        notifyFetchingFailed(listFailureText());
        return;
    }
    // Asks for every session from tick 1 up to 1 January 2100.
    const auto command = factory->createGetSessionListCommand(zvapiusb::ZorvalinTime(1), year2100());
    command->setDevice(usbDevice_);
    // Aliasing shared_ptr: it points at this storer as the delegate but shares the storer's
    // ownership, so the command keeps the storer alive while it may still call back.
    command->setCommandDelegate(std::shared_ptr<ZVCommandDelegate>(shared_from_this(), this));
    command->setAllowRetry(true);
    command->setRetryNumber(5);
    command->setTiming(timing_);
    command->execute();
}

void ZVSessionStorer::onCommandExecuted(const std::shared_ptr<ZVCommand> &,
                                        const std::shared_ptr<zvapiusb::ZorvalinUSBDevice> &, ZVCommandStatus status,
                                        const ZVCommandResult &result) {
    // Progress reports are ignored; only a final answer goes on.
    if (status == ZVCommandStatusInProgress)
        return;
    auto self = shared_from_this();
    // Every later step runs on the main thread, where the list and the run's flags are changed.
    if (!onMainThread()) {
        ZVRunOnMainThread([self, status, result] { self->listAnswered(status, result); });
        return;
    }
    listAnswered(status, result);
}

void ZVSessionStorer::listAnswered(ZVCommandStatus status, const ZVCommandResult &result) {
    const QByteArray s = serialText();
    ZVLOG("(%s)-onCommandExecuted (get list) begin", s.constData());
    // Marked before the reported check, so a storer that has reported is not reported again by its
    // destructor.
    receivedCallbackFromCommand_ = true;
    if (reported_)
        return;
    try {
        // Only Failed and Succeeded are acted on; any other final status reports nothing here.
        if (status == ZVCommandStatusFailed) {
            ZVLOG("(%s)-Failed fetching session list", s.constData());
            notifyFetchingFailed(listFailureText());
        } else if (status == ZVCommandStatusSucceeded) {
            // A second successful answer that arrives while a save is running is dropped, so the
            // list is never saved twice at once.
            if (currentlyUpdatingSessions_) {
                ZVLOG("(%s)-onCommandExecuted (get list) race condition; ending prematurely", s.constData());
            } else {
                currentlyUpdatingSessions_ = true;
                const auto *listed = std::get_if<ZVSessionList>(&result);
                // The result must hold a session list; anything else throws, and the catch below
                // turns it into a failed fetch.
                if (!listed)
                    throw std::logic_error("a session list answer without sessions");
                // Appended, not replaced: sessionsInDevice_ keeps growing across answers, and the
                // whole accumulated list is saved.
                sessionsInDevice_.insert(sessionsInDevice_.end(), listed->begin(), listed->end());
                auto step = std::make_shared<SaveStep>();
                step->sessions = sessionsInDevice_;
                ZVLOG("(%s)-saveSessions begin", s.constData());
                saveSessions(step);
            }
        }
    } catch (const std::exception &e) {
        ZVLOG("(%s)-An exception occurred during session storer oncommandexecuted. Exception: %s, Stack: %s",
              s.constData(), e.what(), "(not available)");
        notifyFetchingFailed(listFailureText());
    }
    ZVLOG("(%s)-onCommandExecuted (get list) end", s.constData());
}

void ZVSessionStorer::saveSessions(std::shared_ptr<SaveStep> step) {
    // Every session starts as known; lookUpUser fills in the flags by index.
    step->unknownUser.assign(step->sessions.size(), 0);
    lookUpUser(std::move(step), 0);
}

// The users one after another: each answer comes back to the main thread and asks the next.
void ZVSessionStorer::lookUpUser(std::shared_ptr<SaveStep> step, std::size_t index) {
    // After the last user, or at once for an empty list, the headers are saved.
    if (index == step->sessions.size()) {
        saveHeaders(std::move(step));
        return;
    }
    const auto userId = step->sessions[index]->userId();
    auto self = shared_from_this();
    const auto next = [self, step, index](bool known) {
        ZVRunOnMainThread([self, step, index, known] {
            // Only a cache that has its users can say that a user is not the account's.
            step->unknownUser[index] = !known && self->users_->areUsersLoaded();
            self->lookUpUser(step, index + 1);
        });
    };
    // A missing or negative user id is never looked up and counts as not found.
    if (!userId || *userId < 0) {
        next(false);
        return;
    }
    // An error answer and an empty answer both count as not found.
    users_->findUserById(uint64_t(*userId), [next](const zvapiusb::ZvResult<std::optional<ZVUser>> &answer) {
        next(answer && answer->has_value());
    });
}

// Headers and the migration of old data files: file work, on a background thread.
void ZVSessionStorer::saveHeaders(std::shared_ptr<SaveStep> step) {
    auto self = shared_from_this();
    onWorker(
        [self, step, s = serialText()] {
            ZVSessionRepositoryProtocol &repo = *self->repo_;
            // Every session starts as Failed. A store error leaves it that way, and sessionsSaved
            // then does nothing for it.
            step->outcomes.assign(step->sessions.size(), SaveStep::Failed);
            step->oldStarts.assign(step->sessions.size(), std::nullopt);
            for (std::size_t i = 0; i < step->sessions.size(); ++i) {
                const auto &session = step->sessions[i];
                const QByteArray d = session->description().toUtf8();
                const zvapiusb::ZvResult<bool> exists = repo.doesSessionExist(*session);
                QString disagreement;
                // The stored header is read only for an existing session of a known user. An
                // existing session of an unknown user keeps its header and ends up Existing.
                if (exists.ok() && *exists && !step->unknownUser[i])
                    disagreement = headerDisagreement(repo, *session, &step->oldStarts[i]);
                if (!exists.ok()) {
                    ZVLOG(
                        "(%s)-Error while checking for already existing session in the DB. Session: [%s]. Error: [%s]",
                        s.constData(), d.constData(), exists.error().description().c_str());
                } else if (*exists && disagreement.isEmpty()) {
                    // A header that could not be read also yields no disagreement, so it counts as
                    // Existing here.
                    step->outcomes[i] = SaveStep::Existing;
                } else if (!*exists && step->unknownUser[i]) {
                    // A new session whose user the account does not know is not written at all.
                    step->outcomes[i] = SaveStep::Skipped;
                } else {
                    // The module's own description is what the header must say: a header that says
                    // otherwise is written anew, as a missing or unreadable one is.
                    if (!disagreement.isEmpty())
                        ZVLOG("(%s)-The header of session [%s] disagrees with its module (%s): it is written anew "
                              "from the module",
                              s.constData(), d.constData(), disagreement.toUtf8().constData());
                    ZVLOG("(%s)-add session : [%s] begin", s.constData(), d.constData());
                    const zvapiusb::ZvResult<void> added = repo.addSession(*session);
                    ZVLOG("(%s)-add session : [%s] end", s.constData(), d.constData());
                    if (!added) {
                        ZVLOG("(%s)-Error while adding session to the DB. Session: [%s]. Error: [%s]", s.constData(),
                              d.constData(), added.error().description().c_str());
                    } else {
                        session->setSyncStatus(ZVSessionSyncStatusNotStored);  // announced with the list
                        // Added only for a session the store did not hold. A disagreeing header
                        // gives Rewritten, so sessionsSaved can move the listed entry.
                        step->outcomes[i] = disagreement.isEmpty() ? SaveStep::Added : SaveStep::Rewritten;
                    }
                }
            }
            // Runs after every header is written, for each session whatever its outcome. The run's
            // storing sessions, when set, let settling wait while an old file is encrypted.
            for (const auto &session : step->sessions)
                migrateOldDataFile(session, repo, self->storing_.get());
            // The worker does not touch step after this, so the main thread reads the outcomes
            // alone.
            ZVRunOnMainThread([self, step] { self->sessionsSaved(step); });
        },
        listFailureText());
}

void ZVSessionStorer::sessionsSaved(const std::shared_ptr<SaveStep> &step) {
    if (reported_)
        return;
    const QByteArray s = serialText();
    // The shown list is changed in place here and then passed whole to the inquirer.
    auto &list = deviceInfo_->sessions();
    for (std::size_t i = 0; i < step->sessions.size(); ++i) {
        const auto &session = step->sessions[i];
        switch (step->outcomes[i]) {
        case SaveStep::Existing:
            // An existing session whose user is now unknown leaves the shown list but stays in the
            // store.
            if (step->unknownUser[i]) {
                // The store keeps it; the account no longer sees its user.
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const auto &listed) { return sameStart(*listed, *session); }),
                           list.end());
            } else {
                giveListedRecord(list, *session);
            }
            break;
        case SaveStep::Added:
            // A header written anew (the old one was missing or unreadable) of a session listed
            // from it earlier: the listed one stays, with the module's record.
            if (!giveListedRecord(list, *session))
                list.push_back(session);
            break;
        case SaveStep::Rewritten: {
            // The session listed from the old header now says what the new one says.
            if (const auto old = step->oldStarts[i]; old && old != session->start())
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const auto &listed) { return listed->start() == old; }),
                           list.end());
            bool listed = false;
            for (const auto &entry : list) {
                if (sameStart(*entry, *session)) {
                    // The listed object is kept and given the session's stored fields instead of
                    // being replaced by the module's object.
                    entry->takeStoredFields(*session);
                    listed = true;
                }
            }
            if (!listed)
                list.push_back(session);
            break;
        }
        case SaveStep::Failed:
        case SaveStep::Skipped:
            break;
        }
    }
    ZVLOG("(%s)-saveSessions end", s.constData());
    ZVLOG("(%s)-removeOldSessions begin", s.constData());
    auto self = shared_from_this();
    // The whole shown list is checked, not only this run's sessions. statusChecked runs once every
    // status is final.
    statusInquirer_->updateSessionsStatusAsync(list, [self] { self->statusChecked(); });
}

// removeOldSessions: the limit is the module's earliest session.
void ZVSessionStorer::statusChecked() {
    if (reported_)
        return;
    // Example: module sessions start at T1 and T2, with T1 the earlier. The limit is then T1, and
    // only listed sessions starting before T1 can be removed.
    zvapiusb::ZorvalinTime limit = year2100();
    bool any = false;
    for (const auto &session : sessionsInDevice_) {
        if (const auto start = session->start()) {
            limit = any ? std::min(limit, *start) : *start;
            any = true;
        }
    }
    std::vector<std::shared_ptr<ZVSession>> old;
    for (const auto &session : deviceInfo_->sessions()) {
        const auto status = session->syncStatus();
        const auto start = session->start();
        // Only synced or not-stored sessions qualify; sessions with any other status stay,
        // whatever their start.
        if (start && *start < limit && (status == ZVSessionSyncStatusSynced || status == ZVSessionSyncStatusNotStored))
            old.push_back(session);
    }
    auto self = shared_from_this();
    onWorker(
        [self, old, s = serialText()] {
            ZVSessionRepositoryProtocol &repo = *self->repo_;
            std::vector<std::shared_ptr<ZVSession>> removedSessions;
            for (const auto &session : old) {
                const QByteArray d = session->description().toUtf8();
                // The data of a session the cloud does not hold is never thrown away, whatever
                // its status says: a whole data file keeps its session listed and stored.
                if (!session->alreadySynced() && repo.hasWholeDataFile(*session).value_or(true)) {
                    ZVLOG("(%s)-Session [%s] is kept: its data is stored and not uploaded yet", s.constData(),
                          d.constData());
                    continue;
                }
                ZVLOG("(%s)-Remove session:[%s] begin", s.constData(), d.constData());
                const zvapiusb::ZvResult<void> removed = repo.removeSession(*session);
                ZVLOG("(%s)-Remove session:[%s] end", s.constData(), d.constData());
                if (!removed)
                    ZVLOG("(%s)-Error occured during deleting of the session [%s]. Error: %s", s.constData(),
                          d.constData(), removed.error().description().c_str());
                // Passed on whether or not the store removal succeeded, so the session leaves the
                // shown list either way.
                removedSessions.push_back(session);
            }
            ZVRunOnMainThread([self, removedSessions] { self->oldSessionsRemoved(removedSessions); });
        },
        listFailureText());
}

void ZVSessionStorer::oldSessionsRemoved(const std::vector<std::shared_ptr<ZVSession>> &removed) {
    if (reported_)
        return;
    const QByteArray s = serialText();
    auto &list = deviceInfo_->sessions();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto &session) {
                                  // Matched by pointer identity, so only the exact objects chosen
                                  // above leave the list.
                                  return std::find(removed.begin(), removed.end(), session) != removed.end();
                              }),
               list.end());
    ZVStorageCleaner::sharedInstance().clean(*repo_);
    ZVLOG("(%s)-removeOldSessions end", s.constData());
    // Sorted newest first before the list change is posted.
    ZVHelper::sortSessionsDesc(list);
    postDevice(kOnSessionListChangedForDevice);
    // With storePages_ set, the pages step decides the report. Otherwise
    // processSavingSessionsCompleted reports at once unless an earlier page storer is still
    // pending.
    if (storePages_) {
        ZVLOG("(%s)-storeSessionPages begin", s.constData());
        storeSessionPages(list);
        ZVLOG("(%s)-storeSessionPages end", s.constData());
    } else {
        processSavingSessionsCompleted();
    }
    // Cleared only after the next step has started; a list answer that arrives before this is
    // dropped.
    currentlyUpdatingSessions_ = false;
}

// --- storing the sessions' pages ------------------------------------------------------------

void ZVSessionStorer::storeSessionPages(std::vector<std::shared_ptr<ZVSession>> sessions) {
    if (!deviceInfo_)
        throw std::invalid_argument("a session storer needs the module's record");
    holdUntilReported();
    // Oldest first. Sessions without a start sort before all others and keep their order among
    // themselves. Example: starts [none, 5, 3] become [none, 3, 5].
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto &a, const auto &b) {
        const auto sa = a->start(), sb = b->start();
        return sb && (!sa || *sa < *sb);
    });
    // Which sessions lack their data: file work, on a background thread.
    auto self = shared_from_this();
    // Read now, on the main thread, so the worker uses the value in force at this call.
    const bool force = forceStoring_;
    onWorker(
        [self, sessions, force, s = serialText()] {
            ZVSessionRepositoryProtocol &repo = *self->repo_;
            std::vector<PageVerdict> verdicts(sessions.size(), PageVerdict::Nothing);
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                const auto &session = sessions[i];
                const bool finalState = session->isInSyncFinalState();
                // A session in its final sync state is passed over unless storing is forced.
                if (finalState && !force)
                    continue;
                // A data file that is not whole is removed here: the session is then copied again.
                const zvapiusb::ZvResult<bool> whole = repo.settleDataFile(*session);
                if (!whole.ok()) {
                    ZVLOG("(%s)-Error in feth session file path. Session:[%s]. Error:%s", s.constData(),
                          session->description().toUtf8().constData(), whole.error().description().c_str());
                    continue;
                }
                const bool stored = *whole;
                // Without force, a session is copied only when its data is missing, it has no CRC
                // corruption, it is not final and its last copy was not refused. With force, any
                // session that is not stored is copied, CRC corruption included.
                const bool needsStoring =
                    !stored && !session->crcCorruption() && !finalState && !session->storeRefused();
                if (!stored && !force && session->storeRefused())
                    ZVLOG("(%s)-Session [%s] is not copied again on its own: the store refused the data file of its "
                          "last copy",
                          s.constData(), session->description().toUtf8().constData());
                // Stored is stored, forced or not: a writer never replaces a whole data file, so a
                // copy would only fail (the file may have just gone back in place, or another run
                // stored it meanwhile).
                verdicts[i] = stored                  ? PageVerdict::AlreadyStored
                              : needsStoring || force ? PageVerdict::StorePages
                                                      : PageVerdict::Nothing;
            }
            // The verdicts are indexed like sessions.
            ZVRunOnMainThread([self, sessions, verdicts] { self->queuePageStorers(sessions, verdicts); });
        },
        savingFailureText());
}

void ZVSessionStorer::queuePageStorers(const std::vector<std::shared_ptr<ZVSession>> &sessions,
                                       const std::vector<PageVerdict> &verdicts) {
    if (reported_)
        return;
    const QByteArray s = serialText();
    const auto factory = commandFactory_.lock();
    bool queued = false;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto &session = sessions[i];
        // Each page storer runs on queue_ with the run's command factory, store, device, timing
        // and, when set, the session's store mark.
        if (verdicts[i] == PageVerdict::StorePages) {
            ZVLOG("(%s)-session [%s] doesn't have all the pages in the DB. Will store pages", s.constData(),
                  session->description().toUtf8().constData());
            auto storer = ZVSessionPageStorer::create();
            storer->setCommandFactory(factory);
            storer->setRepository(repo_);
            storer->setSession(session);
            storer->setDevice(usbDevice_);
            storer->setDeviceInfo(deviceInfo_);
            storer->setCommandTiming(timing_);
            if (storing_)
                storer->setStoreMark(storing_->mark(*session));
            // The completion holds this storer only weakly: self_, not the page storer, keeps the
            // run alive.
            storer->setCompletion([weak = weak_from_this(), session](ZVSessionPageStorer::End end) {
                if (const auto self = weak.lock())
                    self->pageStorerEnded(session, end == ZVSessionPageStorer::End::Stored);
            });
            // cancelStoring sets cancelled_, so page storers queued after it start out cancelled.
            if (cancelled_)
                storer->cancel();
            // Sessions that share a start share one entry, and the first of their page storers to
            // end decides it.
            storageInfoDic_[startKey(*session)] = PageOutcome::Pending;
            queue_->addOperation(storer);
            queued = true;
        } else if (verdicts[i] == PageVerdict::AlreadyStored && syncAfterStoring_) {
            if (const auto manager = deviceMgr_.lock()) {
                if (forceStoring_)
                    manager->forceSyncSession(session, deviceInfo_);
                else
                    manager->syncSession(session, deviceInfo_);
            }
        }
    }
    // With nothing to copy, the run ends as fetched at once.
    if (!queued)
        notifyFetchingCompleted();
}

// One of this run's page storers has ended (its completion, on the main thread).
void ZVSessionStorer::pageStorerEnded(const std::shared_ptr<ZVSession> &session, bool stored) {
    if (reported_)
        return;
    const uint64_t key = startKey(*session);
    const auto pending = storageInfoDic_.find(key);
    if (pending == storageInfoDic_.end() || pending->second != PageOutcome::Pending)
        return;  // another page storer of a session with this start has ended already
    // A failed copy is recorded, and the run ends as failed once nothing is pending.
    if (!stored) {
        pending->second = PageOutcome::Failed;
        processSavingSessionsCompleted();
        return;
    }
    const auto &list = deviceInfo_->sessions();
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto &s) { return sameStart(*s, *session); });
    // A session no longer in the shown list counts as stored without a status check.
    if (found == list.end()) {
        pending->second = PageOutcome::Stored;
        processSavingSessionsCompleted();
        return;
    }
    // Its cloud status first; then it counts as stored and may go to uploading.
    auto self = shared_from_this();
    const auto listed = *found;
    // The entry stays Pending until the check's completion, so the run cannot report before this
    // session's status is final.
    statusInquirer_->updateSessionsStatusAsync({listed}, [self, key, listed] {
        self->storageInfoDic_[key] = PageOutcome::Stored;
        self->processSavingSessionsCompleted();
        // Sync starts after the report step, which may already have ended the run.
        if (self->syncAfterStoring_) {
            if (const auto manager = self->deviceMgr_.lock()) {
                if (self->forceStoring_)
                    manager->forceSyncSession(listed, self->deviceInfo_);
                else
                    manager->syncSession(listed, self->deviceInfo_);
            }
        }
    });
}

void ZVSessionStorer::processSavingSessionsCompleted() {
    if (reported_)
        return;
    bool failed = false;
    // Any pending entry defers the report; otherwise a single failure fails the whole run. An
    // empty map reports completed.
    for (const auto &[start, outcome] : storageInfoDic_) {
        if (outcome == PageOutcome::Pending)
            return;
        failed = failed || outcome == PageOutcome::Failed;
    }
    if (failed)
        notifyFetchingFailed(savingFailureText());
    else
        notifyFetchingCompleted();
}

void ZVSessionStorer::cancelStoring() {
    // cancelled_ reaches page storers queued later; the ones already queued are cancelled through
    // the queue.
    cancelled_ = true;
    queue_->cancelAllOperations();
}

// --- the end of a run -------------------------------------------------------------------------

void ZVSessionStorer::notifyFetchingCompleted() {
    if (reported_)
        return;
    // reported_ makes the two notify methods run only once between them, and every main-thread
    // step checks it first.
    reported_ = true;
    deviceInfo_->setFetchStatus(ZVDeviceFetchStatusFetched);
    postDevice(kOnDeviceSessionFetchStatusChanged);
    // The hold moves into a local that is released when the method returns, after the post. If it
    // was the last owner, the storer is destroyed then.
    const auto keep = std::move(self_);  // the run has ended
}

void ZVSessionStorer::notifyFetchingFailed(const QString &text) {
    if (reported_)
        return;
    reported_ = true;
    deviceInfo_->setFetchStatus(ZVDeviceFetchStatusFailed);
    // The error text is set before the post, so listeners read it together with the failed status.
    deviceInfo_->setFetchErrorInformation(text);
    postDevice(kOnDeviceSessionFetchStatusChanged);
    const auto keep = std::move(self_);
}

}  // namespace zvservices
