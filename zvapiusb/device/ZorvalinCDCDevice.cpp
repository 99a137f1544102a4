#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include "zvapiusb/device/ZorvalinQueryResults.h"
#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/transport/ThreadJoiner.h"
#include "zvapiusb/transport/ZvLog.h"
#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zvapiusb {

namespace {

// The device object whose worker the calling thread is, if any.
thread_local const ZorvalinCDCDevice *tlsWorkerOf = nullptr;

std::vector<uint8_t> le(uint64_t value, int count) {
    std::vector<uint8_t> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[std::size_t(i)] = uint8_t(value >> (8 * i));
    return out;
}

std::vector<uint8_t> timeBytes(ZorvalinTime t) {
    auto a = t.zorvalinData();
    return {a.begin(), a.end()};
}

}  // namespace

std::shared_ptr<ZorvalinCDCDevice> ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(std::shared_ptr<cdcDevice> port,
                                                                                     Options options) {
    if (!port)
        throw std::invalid_argument("Cannot initialize a ZorvalinCDCDevice without a Serial Connect.");
    std::shared_ptr<ZorvalinCDCDevice> device(new ZorvalinCDCDevice(std::move(port), std::move(options)));
    device->_openPort();
    if (device->options_.readIdentity)
        device->_getZorvalinInformations();
    return device;
}

ZorvalinCDCDevice::ZorvalinCDCDevice(std::shared_ptr<cdcDevice> port, Options options)
    : options_(std::move(options)), zorvalinPort_(std::move(port)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0)
        zvLogWarning("No eventfd for the worker (%s): replies are read by the port's reader", std::strerror(errno));
    decoder_.setWarningHandler([this](const char *line) {
        if (decoderLog_.admit())
            zvLog("%s", line);
    });
}

ZorvalinCDCDevice::~ZorvalinCDCDevice() {
    // The worker holds the object while it runs, so by now it has ended or is ending here: its
    // last reference went on it, and the library's joiner joins it once it has ended.
    _closePort();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id())
            ThreadJoiner::joinLater(std::move(worker_));
        else
            worker_.join();
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void ZorvalinCDCDevice::terminate() { _closePort(); }

void ZorvalinCDCDevice::_openPort() {
    {
        std::lock_guard lock(lock_);
        if (portOpened_)
            return;
        portOpened_ = zorvalinPort_->opened();
        if (!portOpened_)
            return;
    }
    zorvalinPort_->setDelegate(weak_from_this());
    std::lock_guard lock(lock_);
    if (!workerStarted_) {
        workerStarted_ = true;
        worker_ = std::thread([self = shared_from_this()] { self->workerLoop(); });
    }
}

void ZorvalinCDCDevice::_closePort() {
    {
        std::lock_guard lock(lock_);
        if (!portOpened_)
            return;
        portOpened_ = false;
        reportDropped(true);
        wakeWorker();
    }
    zorvalinPort_->setDelegate({});
    zorvalinPort_->terminate();
}

bool ZorvalinCDCDevice::isOwnWorkerThread() const { return tlsWorkerOf == this; }

bool ZorvalinCDCDevice::waitUntilClosed(std::chrono::milliseconds timeout) {
    if (isOwnWorkerThread())
        return false;
    {
        std::unique_lock lock(lock_);
        if (!workerStarted_)
            return !portOpened_;
        if (!cv_.wait_for(lock, timeout, [&] { return workerEnded_; }))
            return false;
    }
    // Two callers may wait at once: one of them joins.
    std::lock_guard join(joinMutex_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
    return true;
}

bool ZorvalinCDCDevice::cancelQuery() {
    std::lock_guard lock(lock_);
    cancelled_ = true;
    wakeWorker();
    return true;
}

int32_t ZorvalinCDCDevice::locationID() const { return int32_t(zorvalinPort_->locationID()); }
std::string ZorvalinCDCDevice::deviceName() const { return zorvalinPort_->deviceName(); }
std::string ZorvalinCDCDevice::manufacturerName() const { return zorvalinPort_->manufacturerName(); }
std::string ZorvalinCDCDevice::serial() const { return zorvalinPort_->serial(); }
uint16_t ZorvalinCDCDevice::vendorID() const { return zorvalinPort_->vendorID(); }
uint16_t ZorvalinCDCDevice::productID() const { return zorvalinPort_->productID(); }
std::string ZorvalinCDCDevice::portPath() const { return zorvalinPort_->portPath(); }

bool ZorvalinCDCDevice::connected() const {
    std::lock_guard lock(lock_);
    return portOpened_;
}

std::optional<ZorvalinInformations> ZorvalinCDCDevice::deviceInformations() const {
    std::lock_guard lock(lock_);
    return deviceInformations_;
}

// ---------------------------------------------------------------------------------------------
// queue and worker

bool ZorvalinCDCDevice::_queueQuery(std::shared_ptr<ZorvalinUSBQuery> query, ZorvalinCallback<void> cb) {
    if (!query)
        return false;
    std::lock_guard lock(lock_);
    if (!portOpened_)
        return false;
    queue_.push_back({std::move(query), statusResponder(std::move(cb))});
    cv_.notify_all();
    return true;
}

bool ZorvalinCDCDevice::enqueue(int32_t direction, int32_t type, std::vector<uint8_t> parameters, Responder respond) {
    auto query = std::make_shared<ZorvalinUSBQuery>();
    query->direction = direction;
    query->type = type;
    query->parameters = std::move(parameters);
    query->timeout = zorvalinQueryTimeoutForType(type);
    std::lock_guard lock(lock_);
    if (!portOpened_)
        return false;
    queue_.push_back({std::move(query), std::move(respond)});
    cv_.notify_all();
    return true;
}

ZorvalinCDCDevice::Responder ZorvalinCDCDevice::statusResponder(ZorvalinCallback<void> cb) {
    if (!cb)
        return {};
    return [cb = std::move(cb)](const std::shared_ptr<ZorvalinCDCDevice> &self, int64_t status,
                                const ZorvalinUSBQuery &) { cb(self, ZorvalinResult<void>{status}); };
}

bool ZorvalinCDCDevice::statusOnly(int32_t direction, int32_t type, std::vector<uint8_t> parameters,
                                   ZorvalinCallback<void> cb) {
    return enqueue(direction, type, std::move(parameters), statusResponder(std::move(cb)));
}

template <class T>
bool ZorvalinCDCDevice::get(int32_t type, std::vector<uint8_t> parameters, Reader<T> read, ZorvalinCallback<T> cb) {
    Responder respond;
    if (cb) {
        respond = [read, cb = std::move(cb)](const std::shared_ptr<ZorvalinCDCDevice> &self, int64_t status,
                                             const ZorvalinUSBQuery &query) {
            ZorvalinResult<T> result;
            result.status = status;
            if (status == 0 && !query.response.empty())
                result.value = read(query);
            cb(self, result);
        };
    }
    return enqueue(ZorvalinQueryDirectionGet, type, std::move(parameters), std::move(respond));
}

std::chrono::microseconds ZorvalinCDCDevice::waitFor(double tableSeconds) const {
    if (options_.timeoutPolicy)
        return options_.timeoutPolicy(tableSeconds);
    return std::chrono::microseconds(int64_t(tableSeconds * 1e6));
}

void ZorvalinCDCDevice::workerLoop() {
    pthread_setname_np(pthread_self(), "zv.cdc.execute");
    tlsWorkerOf = this;
    for (;;) {
        std::optional<QueuedQuery> entry;
        std::deque<QueuedQuery> dropped;
        {
            std::unique_lock lock(lock_);
            if (queue_.empty() && holdingReading_) {
                // No query follows at once: the reader thread takes what the module sends unasked.
                lock.unlock();
                releaseReading();
                lock.lock();
            }
            cv_.wait(lock, [&] { return !queue_.empty() || !portOpened_; });
            if (!portOpened_) {
                dropped.swap(queue_);
            } else {
                entry = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (!entry) {
            // The port closed: every accepted query still gets its answer.
            releaseReading();
            for (auto &q : dropped) {
                q.query->status = ZorvalinErrorQueryDisconnected;
                _respondQuery(q, ZorvalinErrorQueryDisconnected);
                q.query->clean();
            }
            std::lock_guard lock(lock_);
            workerEnded_ = true;
            cv_.notify_all();
            return;
        }
        executeQuery(*entry);
    }
}

void ZorvalinCDCDevice::executeQuery(QueuedQuery &entry) {
    ZorvalinUSBQuery &query = *entry.query;
    const QueryKind kind{query.direction, query.type};
    {
        std::lock_guard lock(lock_);
        cancelled_ = false;  // a cancel from here on ends this query, during the resynchronisation too
    }
    // While earlier packets are unanswered, resynchronise first (see the header): once more while
    // the module is heard and a packet of this query's kind still waits for its reply.
    for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
        {
            std::lock_guard lock(lock_);
            if (unanswered_.empty() || cancelled_ || !portOpened_)
                break;
            if (attempt > 0 && oldestUnansweredLocked(kind) < 0)
                break;
        }
        if (!resynchronise())
            break;
    }
    if (options_.queryObserver)
        options_.queryObserver(query);
    std::unique_lock lock(lock_);
    if (oldestUnansweredLocked(kind) >= 0 && !cancelled_ && portOpened_) {
        lock.unlock();
        // The module has not answered since a packet of this kind went unanswered: that reply may
        // still come and would be taken for this query's. Fail it without sending; the next
        // query resynchronises again.
        zvLog("%s not sent: an earlier query of its kind is still unanswered, and the module has not answered since",
              query.description().c_str());
        query.status = ZorvalinErrorQueryTimeout;
    } else {
        // A cancel that has landed already ends it unsent, as cancelled (see transact).
        lock.unlock();
        noteUnanswered(query, transact(query, false));
    }
    _respondQuery(entry);
    query.clean();
}

ZorvalinCDCDevice::Exchange ZorvalinCDCDevice::transact(ZorvalinUSBQuery &query, bool sync) {
    Exchange exchange;
    // This thread reads the reply itself (see the header): it takes reading over from the port's
    // reader thread for as long as queries follow one another. What waits on the line is read
    // first when something can wait there: after the reader thread had the line, or unless the
    // last exchange took its own reply and nothing else.
    bool readFirst = !lineQuiet_;
    lineQuiet_ = false;
    if (!holdingReading_ && wakeFd_ >= 0) {
        holdingReading_ = zorvalinPort_->holdReading();
        readFirst = true;
    }
    if (holdingReading_ && readFirst)
        takeWaitingBytes();
    uint64_t framedAtWrite = 0, droppedAtWrite = 0;
    {
        std::lock_guard lock(lock_);
        if (!portOpened_) {
            query.status = ZorvalinErrorQueryDisconnected;
            return exchange;
        }
        if (cancelled_) {
            // Nothing goes on the wire, so no reply of it can come.
            zvLog("%s cancelled before it was sent.", query.description().c_str());
            query.status = ZorvalinErrorQueryCancelled;
            return exchange;
        }
        // Whatever the decoder holds now arrived before this packet was written: it cannot be
        // this query's answer. Framed replies go as unsolicited (late ones counted off); the
        // start of a reply still arriving is kept while a late reply may be on its way.
        matchReplies();
        if (const uint64_t bytes = decoder_.bufferedByteCount();
            bytes && (unanswered_.empty() || !decoder_.holdsPartialReply())) {
            if (!burstReplies_ && !burstBytes_)
                burstStart_ = std::chrono::steady_clock::now();
            burstBytes_ += bytes;
            decoder_.reset();
        }
        reportDropped(false);
        query_ = &query;
        syncing_ = sync;
        query.status = 0;
        framedAtWrite = repliesFramed_;
        droppedAtWrite = decoder_.droppedByteCount();
    }

    // The time-out runs from the moment the packet goes out.
    const auto deadline = std::chrono::steady_clock::now() + waitFor(query.timeout);
    int written = SerialWritePortGone;
    if (auto packet = query.packet())
        written = zorvalinPort_->sendSerialBytes(packet->data(), packet->size());
    // A write that timed out may have put part of the packet on the line.
    exchange.sent = written != SerialWritePortGone;

    // Until the reply has been matched (or the port closed, the query was cancelled or the time
    // ran out) this thread waits in poll on the port and reads and matches what arrives; where it
    // cannot hold reading, it sleeps until the reader thread has matched the reply. It never
    // spins. Every way out of the loop clears the query in flight, under the lock.
    std::unique_lock lock(lock_);
    bool writeFailed = false;
    if (written != SerialWriteDone && query.status == 0) {
        query.status = written == SerialWriteTimedOut ? ZorvalinErrorQueryTimeout : ZorvalinErrorQueryDisconnected;
        writeFailed = true;
    }
    const auto ended = [&] { return query.status != 0 || !portOpened_ || cancelled_; };
    while (!ended()) {
        if (!holdingReading_) {
            cv_.wait_until(lock, deadline, ended);
            break;
        }
        lock.unlock();
        const HeldRead read = zorvalinPort_->readHeldUntil(readBuffer_.data(), readBuffer_.size(), wakeFd_, deadline);
        if (read.outcome == HeldRead::Woken) {
            uint64_t count;
            ssize_t n = ::read(wakeFd_, &count, sizeof count);
            (void)n;
        } else if (read.outcome == HeldRead::Closed || read.outcome == HeldRead::HungUp) {
            // The port is closing, or the line hung up: the reader thread reports that, once it
            // reads again; the rest of the wait is the reader's.
            releaseReading();
        }
        lock.lock();
        if (read.outcome == HeldRead::Bytes) {
            receivedLocked(readBuffer_.data(), read.length);
            // A module that sends faster than it is read keeps the line readable, so the wait
            // above never times out: the time-out is looked at after every read as well.
            if (!ended() && std::chrono::steady_clock::now() >= deadline)
                break;
        } else if (read.outcome == HeldRead::TimedOut) {
            break;
        }
    }
    // Its own reply (or error reply) was taken: nothing of it can come later, whatever follows.
    exchange.replied = query.status != 0 && !writeFailed;
    if (query.status == 0) {
        query.status = ZorvalinErrorQueryTimeout;
        query.response.clear();
    }
    if (!portOpened_ || cancelled_) {
        zvLog("Query cancelled (%i) or port closed (%i).", int(cancelled_), int(!portOpened_));
        query.status = portOpened_ ? ZorvalinErrorQueryCancelled : ZorvalinErrorQueryDisconnected;
    }
    lineQuiet_ = exchange.replied && unanswered_.empty() && repliesFramed_ - framedAtWrite == 1 &&
                 decoder_.droppedByteCount() == droppedAtWrite && decoder_.bufferedByteCount() == 0;
    query_ = nullptr;
    syncing_ = false;
    return exchange;
}

void ZorvalinCDCDevice::takeWaitingBytes() {
    // What has arrived since the last reply, read without waiting. A module that keeps sending
    // is read at most this much here; the rest is taken while the reply is waited for.
    for (int chunk = 0; chunk < 16 && holdingReading_; ++chunk) {
        const HeldRead read = zorvalinPort_->readHeldNow(readBuffer_.data(), readBuffer_.size());
        if (read.outcome == HeldRead::Closed || read.outcome == HeldRead::HungUp)
            releaseReading();
        if (read.outcome != HeldRead::Bytes)
            return;
        {
            std::lock_guard lock(lock_);
            receivedLocked(readBuffer_.data(), read.length);
        }
        if (read.length < readBuffer_.size())
            return;
    }
}

void ZorvalinCDCDevice::releaseReading() {
    if (!holdingReading_)
        return;
    holdingReading_ = false;
    zorvalinPort_->releaseReading();
}

void ZorvalinCDCDevice::wakeWorker() {
    cv_.notify_all();
    if (wakeFd_ < 0)
        return;
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

std::ptrdiff_t ZorvalinCDCDevice::oldestUnansweredLocked(QueryKind kind) const {
    const auto it = std::find(unanswered_.begin(), unanswered_.end(), kind);
    return it == unanswered_.end() ? -1 : it - unanswered_.begin();
}

bool ZorvalinCDCDevice::settleLocked(QueryKind kind) {
    // An error reply names its direction only: it may answer any packet of that direction.
    const bool error = kind.type == ZorvalinQueryTypeError;
    const auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [&](const QueryKind &sent) {
        return error ? sent.direction == kind.direction : sent == kind;
    });
    if (it == unanswered_.end())
        return false;
    // The module answers in order: whatever went out before the packet answered here has been
    // answered already or never reached the module.
    unanswered_.erase(unanswered_.begin(), it + 1);
    return true;
}

void ZorvalinCDCDevice::noteUnanswered(const ZorvalinUSBQuery &query, const Exchange &exchange) {
    // A query whose packet went out and that ended without its reply may still be answered
    // later: a time-out, or a cancel before the reply was taken. Kinds that are never answered
    // (the own-boot-loader SET) cannot be.
    if (!exchange.sent || exchange.replied)
        return;
    if (query.status != ZorvalinErrorQueryTimeout && query.status != ZorvalinErrorQueryCancelled)
        return;
    const auto *command = zorvalinCommandForType(query.type);
    if (!command || command->replyLength(query.direction) == kZorvalinPayloadInvalid)
        return;
    std::lock_guard lock(lock_);
    if (!portOpened_)
        return;
    unanswered_.push_back({query.direction, query.type});
    if (unanswered_.size() > kUnansweredKept)
        unanswered_.pop_front();
}

bool ZorvalinCDCDevice::resynchronise() {
    // Harmless reads every module answers at once. A kind with no packet unanswered is taken
    // first: its reply can only be its own answer, which settles the line. When every one has a
    // packet unanswered, the kind whose oldest unanswered packet is the newest: its reply ends
    // the wait for the most packets.
    static constexpr QueryKind kCandidates[] = {
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeInfo},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeBattLevel},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeRawBattVal},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeRCInfo},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeCoreTemp},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeRawCoreTempVal},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeCharger},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeMCUInfo},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeDeviceStat},
        {ZorvalinQueryDirectionGet, ZorvalinQueryTypeRTC},
    };
    QueryKind kind = kCandidates[0];
    uint64_t framedBefore;
    {
        std::lock_guard lock(lock_);
        std::ptrdiff_t newestOldest = -1;
        for (const auto &candidate : kCandidates) {
            const std::ptrdiff_t oldest = oldestUnansweredLocked(candidate);
            if (oldest < 0) {
                kind = candidate;
                break;
            }
            if (oldest > newestOldest) {
                newestOldest = oldest;
                kind = candidate;
            }
        }
        framedBefore = repliesFramed_;
    }
    ZorvalinUSBQuery sync;
    sync.direction = kind.direction;
    sync.type = kind.type;
    sync.timeout = zorvalinQueryTimeoutForType(kind.type);
    const Exchange exchange = transact(sync, true);
    // Its own answer has settled the line (matchReplies); without it the line stays unsettled,
    // and the reply of the resynchronisation itself may still come.
    noteUnanswered(sync, exchange);
    if (!exchange.replied)
        zvLog("No answer to %s while resynchronising after a time-out or cancel (%lld)", sync.description().c_str(),
              static_cast<long long>(sync.status));
    std::lock_guard lock(lock_);
    return repliesFramed_ != framedBefore;
}

void ZorvalinCDCDevice::_respondQuery(QueuedQuery &entry, int64_t forcedStatus) {
    if (!entry.respond)
        return;
    const ZorvalinUSBQuery &query = *entry.query;
    int64_t status = forcedStatus <= 0 ? forcedStatus : (query.status >= 1 ? 0 : query.status);
    zvRunLogged("A device callback", [&] { entry.respond(shared_from_this(), status, query); });
}

// ---------------------------------------------------------------------------------------------
// receiving

void ZorvalinCDCDevice::cdcDeviceDidReceivedData(cdcDevice &, const uint8_t *bytes, std::size_t length) {
    bool answered;
    {
        std::lock_guard lock(lock_);
        answered = receivedLocked(bytes, length);
    }
    // The answer was recorded under the lock, which the worker's wait checks: signalled after
    // the lock is released, the worker wakes straight into a free lock instead of blocking on it
    // once more.
    if (answered)
        cv_.notify_all();
}

bool ZorvalinCDCDevice::receivedLocked(const uint8_t *bytes, std::size_t length) {
    decoder_.insertDataInBuffer(std::span<const uint8_t>(bytes, length));
    return matchReplies();
}

bool ZorvalinCDCDevice::matchReplies() {
    bool answered = false;
    decoder_.decode();
    while (auto reply = decoder_.getResponseMessage()) {
        ++repliesFramed_;
        // The reply of an older packet still unanswered comes before the query in flight's own
        // (the module answers in order): it is that packet's, and dropped.
        const QueryKind kind{reply->direction, reply->type};
        if (settleLocked(kind)) {
            noteUnsolicited();
            continue;
        }
        // Only a query whose packet is on the wire and that is still unanswered takes a reply.
        if (!query_ || query_->status != 0) {
            noteUnsolicited();
            continue;
        }
        const bool own = kind == QueryKind{query_->direction, query_->type};
        const bool error = reply->type == ZorvalinQueryTypeError && reply->direction == query_->direction;
        if (!own && !error) {
            // Resynchronising, anything but its answer goes without a word.
            if (syncing_)
                noteUnsolicited();
            else if (moduleLog_.admit())
                zvLog("Warning, response (%i/%i) does not match the query (%i, %i).", reply->direction, reply->type,
                      query_->direction, query_->type);
            continue;
        }
        // Its own reply: every older packet has been answered or never reached the module.
        if (!unanswered_.empty()) {
            zvLog("The module answers again: %zu earlier queries will get no reply", unanswered_.size());
            unanswered_.clear();
        }
        answered = true;
        if (own) {
            query_->response = std::move(reply->parameter);
            query_->status = 1;
            continue;
        }
        uint16_t code = 0;
        if (reply->parameter.size() >= 2)
            code = uint16_t(reply->parameter[0] | reply->parameter[1] << 8);
        // An error reply always fails the query; a code outside the module's own range is still
        // the module's error, never one of the library's statuses.
        query_->status = ZorvalinError::statusForModuleCode(code);
        if ((code < ZorvalinError::kFirstModuleCode || code > ZorvalinError::kLastModuleCode) && moduleLog_.admit())
            zvLog("The module answered %s with the error code 0x%04X, outside its range", query_->description().c_str(),
                  unsigned(code));
    }
    if (burstReplies_)
        reportDropped(false);
    return answered;
}

void ZorvalinCDCDevice::noteUnsolicited() {
    ++unsolicitedReplies_;
    if (burstReplies_++ == 0 && !burstBytes_)
        burstStart_ = std::chrono::steady_clock::now();
}

void ZorvalinCDCDevice::reportDropped(bool now) {
    // One line for a burst of unsolicited replies; a burst that goes on is reported once per
    // interval, with the warnings held back meanwhile.
    if (!burstReplies_ && !burstBytes_)
        return;
    if (!now && std::chrono::steady_clock::now() - burstStart_ < kBurstReport)
        return;
    zvLog("Dropped %llu replies and %llu bytes that no query waited for",
          static_cast<unsigned long long>(burstReplies_), static_cast<unsigned long long>(burstBytes_));
    if (const uint64_t n = moduleLog_.takeHeldBack())
        zvLog("%llu more warnings about the module's replies held back", static_cast<unsigned long long>(n));
    if (const uint64_t n = decoderLog_.takeHeldBack())
        zvLog("%llu more decoder warnings held back", static_cast<unsigned long long>(n));
    burstReplies_ = burstBytes_ = 0;
}

uint64_t ZorvalinCDCDevice::unsolicitedReplyCount() const {
    std::lock_guard lock(lock_);
    return unsolicitedReplies_;
}

void ZorvalinCDCDevice::cdcDeviceDidDisconnect(cdcDevice &) { _closePort(); }

// ---------------------------------------------------------------------------------------------
// results

int64_t ZorvalinCDCDevice::_numberWithData(const std::vector<uint8_t> &bytes) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        v |= uint64_t(bytes[i]) << (8 * i);
    return int64_t(v);
}

void ZorvalinCDCDevice::postToMainThread(std::function<void()> fn) {
    auto call = [fn = std::move(fn)] { zvRunLogged("A device callback", fn); };
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    // Delivered later on the main thread; this thread does not wait for it.
    zvPostToMainThread(std::move(call));
}

// ---------------------------------------------------------------------------------------------
// identity chain

void ZorvalinCDCDevice::_getZorvalinInformations() {
    using R = ZorvalinQueryResults;
    using Self = std::shared_ptr<ZorvalinCDCDevice>;
    get<ZorvalinInformations>(ZorvalinQueryTypeInfo, {}, &R::informations,
                              [](const Self &d, const ZorvalinResult<ZorvalinInformations> &r) {
                                  std::lock_guard lock(d->lock_);
                                  d->tempInfo_ = r.ok() ? r.value : std::nullopt;
                              });
    get<std::string>(ZorvalinQueryTypeRCInfo, {}, &R::rcRevision,
                     [](const Self &d, const ZorvalinResult<std::string> &r) {
                         std::lock_guard lock(d->lock_);
                         if (d->tempInfo_)
                             d->tempInfo_->setFwRCRevision(r.ok() && r.value ? *r.value : std::string("XX"));
                     });
    get<std::string>(ZorvalinQueryTypeZVBSLInfo, {}, &R::zvBslRevision,
                     [](const Self &d, const ZorvalinResult<std::string> &r) {
                         std::optional<ZorvalinInformations> info;
                         {
                             std::lock_guard lock(d->lock_);
                             if (d->tempInfo_)
                                 d->tempInfo_->setZvBslRevision(r.ok() && r.value ? *r.value : std::string("XX"));
                             d->deviceInformations_ = d->tempInfo_;
                             info = d->tempInfo_;
                         }
                         if (d->options_.identityObserver)
                             d->options_.identityObserver(d, info);
                     });
}

// ---------------------------------------------------------------------------------------------
// commands

using R = ZorvalinQueryResults;
constexpr int32_t kGet = ZorvalinQueryDirectionGet;
constexpr int32_t kSet = ZorvalinQueryDirectionSet;

bool ZorvalinCDCDevice::getRTCAndNotify(ZorvalinCallback<ZorvalinTime> cb) {
    return get(ZorvalinQueryTypeRTC, {}, &R::clock, std::move(cb));
}
bool ZorvalinCDCDevice::setRTC(ZorvalinTime date, ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeRTC, timeBytes(date), std::move(cb));
}
bool ZorvalinCDCDevice::getDefaultUserAndNotify(ZorvalinCallback<int64_t> cb) {
    return get(ZorvalinQueryTypeDefaultUser, {}, &R::signedNumber, std::move(cb));
}
bool ZorvalinCDCDevice::setDefaultUser(uint32_t user, ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeDefaultUser, le(user, 4), std::move(cb));
}
bool ZorvalinCDCDevice::getBatteryInformationsAndNotify(ZorvalinCallback<ZorvalinBatteryInformations> cb) {
    return get(ZorvalinQueryTypeBattLevel, {}, &R::battery, std::move(cb));
}
bool ZorvalinCDCDevice::getBatteryValueAndNotify(ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypeRawBattVal, {}, &R::unsigned16, std::move(cb));
}
bool ZorvalinCDCDevice::getCoreTemperatureAndNotify(ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypeCoreTemp, {}, &R::firstByte, std::move(cb));
}
bool ZorvalinCDCDevice::getCoreTemperatureValueAndNotify(ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypeRawCoreTempVal, {}, &R::unsigned16, std::move(cb));
}
bool ZorvalinCDCDevice::getBluetoothInformation(ZorvalinCallback<ZorvalinBluetoothInformation> cb) {
    return get(ZorvalinQueryTypeBTInfo, {}, &R::bluetooth, std::move(cb));
}
bool ZorvalinCDCDevice::getCoreDeviceInformation(ZorvalinCallback<ZorvalinCoreDeviceInformation> cb) {
    return get(ZorvalinQueryTypeMCUInfo, {}, &R::coreInformation, std::move(cb));
}
bool ZorvalinCDCDevice::getCoreDeviceStatus(ZorvalinCallback<ZorvalinCoreDeviceStatus> cb) {
    return get(ZorvalinQueryTypeDeviceStat, {}, &R::coreStatus, std::move(cb));
}
bool ZorvalinCDCDevice::identifyAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kGet, ZorvalinQueryTypeIdentify, {}, std::move(cb));
}
bool ZorvalinCDCDevice::performDiagnosticAndNotify(ZorvalinCallback<ZorvalinDiagnostic> cb) {
    return get(ZorvalinQueryTypeDiag, {}, &R::diagnostic, std::move(cb));
}
bool ZorvalinCDCDevice::eraseSDCardAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeEraseAll, {}, std::move(cb));
}
bool ZorvalinCDCDevice::resetToFactoryDefaultAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeFactory, {}, std::move(cb));
}
bool ZorvalinCDCDevice::restartAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeRestart, {}, std::move(cb));
}
bool ZorvalinCDCDevice::enterBSLAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeEnterBSL, {}, std::move(cb));
}
bool ZorvalinCDCDevice::enterZVBSLAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeZVBSLInfo, {}, std::move(cb));
}
bool ZorvalinCDCDevice::getFWPartitionInfoAndNotify(
    ZorvalinCallback<std::shared_ptr<ZorvalinPartitionInformation>> cb) {
    return get(ZorvalinQueryTypeCurrentFWInfo, {}, &R::partitionInfo, std::move(cb));
}
bool ZorvalinCDCDevice::getFlaggedPartitionAndNotify(ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypeFlagPartition, {}, &R::firstByte, std::move(cb));
}
bool ZorvalinCDCDevice::startRecorderAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeStart, {}, std::move(cb));
}
bool ZorvalinCDCDevice::stopRecorderAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeStop, {}, std::move(cb));
}
bool ZorvalinCDCDevice::getChargerStatusAndNotify(ZorvalinCallback<bool> cb) {
    return get(ZorvalinQueryTypeCharger, {}, &R::charger, std::move(cb));
}
bool ZorvalinCDCDevice::setChargerStatus(char status, ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeCharger, {uint8_t(status)}, std::move(cb));
}
bool ZorvalinCDCDevice::openPartition(uint8_t partition, ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeActivatePartition, {partition}, std::move(cb));
}
bool ZorvalinCDCDevice::closePartitionAndNotify(ZorvalinCallback<void> cb) { return openPartition(255, std::move(cb)); }
bool ZorvalinCDCDevice::getPartitionAndNotify(ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypeActivatePartition, {}, &R::firstByte, std::move(cb));
}
bool ZorvalinCDCDevice::getPartitionSizeAndNotify(ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypeSizePartition, {}, &R::unsigned32, std::move(cb));
}
bool ZorvalinCDCDevice::tellPartitionAndNotify(ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypeSeekPartition, {}, &R::unsigned32, std::move(cb));
}
bool ZorvalinCDCDevice::seekPartition(uint32_t page, ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeSeekPartition, le(page, 4), std::move(cb));
}
bool ZorvalinCDCDevice::readPartitionAndNotify(ZorvalinCallback<std::vector<uint8_t>> cb) {
    return get(ZorvalinQueryTypeRWPartition, {}, &R::payload, std::move(cb));
}
bool ZorvalinCDCDevice::erasePartitionAndNotify(ZorvalinCallback<void> cb) {
    return statusOnly(kSet, ZorvalinQueryTypeErasePartition, {}, std::move(cb));
}
bool ZorvalinCDCDevice::writePartition(const std::vector<uint8_t> &bytes, ZorvalinCallback<void> cb) {
    if (bytes.size() != 32)
        return false;
    return statusOnly(kSet, ZorvalinQueryTypeRWPartition, bytes, std::move(cb));
}
bool ZorvalinCDCDevice::getSDCardPage(uint64_t page, ZorvalinCallback<std::vector<uint8_t>> cb) {
    return get(ZorvalinQueryTypePage, le(page & 0xFFFFFFFFu, 4), &R::payload, std::move(cb));
}
bool ZorvalinCDCDevice::getSDCardPageChkSum(uint64_t page, ZorvalinCallback<uint64_t> cb) {
    return get(ZorvalinQueryTypePageSum, le(page & 0xFFFFFFFFu, 4), &R::unsigned32, std::move(cb));
}
bool ZorvalinCDCDevice::findRecordWithTime(ZorvalinTime date, ZorvalinCallback<ZorvalinSDRange> cb) {
    return get(ZorvalinQueryTypeFindRecord, timeBytes(date), &R::range, std::move(cb));
}
bool ZorvalinCDCDevice::listRecordAndNotify(ZorvalinCallback<ZorvalinSDRange> cb) {
    return get(ZorvalinQueryTypeListRecords, {}, &R::range, std::move(cb));
}
bool ZorvalinCDCDevice::getSDCardRangeWithTime(ZorvalinTime from, ZorvalinTime to,
                                               ZorvalinCallback<ZorvalinSDRange> cb) {
    auto params = timeBytes(from);
    auto b = timeBytes(to);
    params.insert(params.end(), b.begin(), b.end());
    return get(ZorvalinQueryTypePlaybackParameters, std::move(params), &R::rangeWithTimes, std::move(cb));
}

}  // namespace zvapiusb
