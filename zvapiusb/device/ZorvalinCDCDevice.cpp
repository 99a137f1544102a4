#include "zvapiusb/device/ZorvalinCDCDevice.h"

#include "zvapiusb/protocol/ZorvalinError.h"
#include "zvapiusb/transport/ZvLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <pthread.h>
#include <stdexcept>

namespace zvapiusb {

namespace {

std::vector<uint8_t> le(uint64_t value, int count)
{
    std::vector<uint8_t> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[std::size_t(i)] = uint8_t(value >> (8 * i));
    return out;
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

std::vector<uint8_t> timeBytes(ZorvalinTime t)
{
    auto a = t.zorvalinData();
    return {a.begin(), a.end()};
}

} // namespace

std::shared_ptr<ZorvalinCDCDevice> ZorvalinCDCDevice::ZorvalinCDCDeviceWithCDCDevice(std::shared_ptr<cdcDevice> port,
                                                                                     Options options)
{
    if (!port)
        throw std::invalid_argument("Cannot initialize a ZorvalinCDCDevice without a Serial Connect.");
    std::shared_ptr<ZorvalinCDCDevice> device(new ZorvalinCDCDevice(std::move(port), std::move(options)));
    device->_openPort();
    if (device->options_.readIdentity)
        device->_getZorvalinInformations();
    return device;
}

ZorvalinCDCDevice::ZorvalinCDCDevice(std::shared_ptr<cdcDevice> port, Options options)
    : options_(std::move(options)), zorvalinPort_(std::move(port))
{
    decoder_.setWarningHandler([](const char *line) { zvLog("%s", line); });
}

ZorvalinCDCDevice::~ZorvalinCDCDevice()
{
    // The worker holds the object while it runs, so by now it has ended or is ending here.
    _closePort();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
}

void ZorvalinCDCDevice::terminate()
{
    _closePort();
}

void ZorvalinCDCDevice::_openPort()
{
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

void ZorvalinCDCDevice::_closePort()
{
    {
        std::lock_guard lock(lock_);
        if (!portOpened_)
            return;
        portOpened_ = false;
        wakeUp_.store(true, std::memory_order_release);
        cv_.notify_all();
    }
    zorvalinPort_->setDelegate({});
    zorvalinPort_->terminate();
}

bool ZorvalinCDCDevice::waitUntilClosed(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock lock(lock_);
        if (!workerStarted_)
            return !portOpened_;
        if (!cv_.wait_for(lock, timeout, [&] { return workerEnded_; }))
            return false;
    }
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
    return true;
}

bool ZorvalinCDCDevice::cancelQuery()
{
    std::lock_guard lock(lock_);
    cancelled_ = true;
    wakeUp_.store(true, std::memory_order_release);
    cv_.notify_all();
    return true;
}

int32_t ZorvalinCDCDevice::locationID() const { return int32_t(zorvalinPort_->locationID()); }
std::string ZorvalinCDCDevice::deviceName() const { return zorvalinPort_->deviceName(); }
std::string ZorvalinCDCDevice::manufacturerName() const { return zorvalinPort_->manufacturerName(); }
std::string ZorvalinCDCDevice::serial() const { return zorvalinPort_->serial(); }
uint16_t ZorvalinCDCDevice::vendorID() const { return zorvalinPort_->vendorID(); }
uint16_t ZorvalinCDCDevice::productID() const { return zorvalinPort_->productID(); }
std::string ZorvalinCDCDevice::portPath() const { return zorvalinPort_->portPath(); }

bool ZorvalinCDCDevice::connected() const
{
    std::lock_guard lock(lock_);
    return portOpened_;
}

std::optional<ZorvalinInformations> ZorvalinCDCDevice::deviceInformations() const
{
    std::lock_guard lock(lock_);
    return deviceInformations_;
}

// ---------------------------------------------------------------------------------------------
// queue and worker

bool ZorvalinCDCDevice::_queueQuery(std::shared_ptr<ZorvalinUSBQuery> query)
{
    std::lock_guard lock(lock_);
    if (!portOpened_)
        return false;
    queue_.push_back(std::move(query));
    cv_.notify_all();
    return true;
}

bool ZorvalinCDCDevice::command(int32_t direction, int32_t type, std::vector<uint8_t> parameters,
                                ZorvalinDeviceCallback cb, std::any userinfo)
{
    auto query = std::make_shared<ZorvalinUSBQuery>();
    query->direction = direction;
    query->type = type;
    query->parameters = std::move(parameters);
    query->timeout = zorvalinQueryTimeoutForType(type);
    if (cb)
        query->selector = std::move(cb);
    query->userinfo = std::move(userinfo);
    return _queueQuery(std::move(query));
}

std::chrono::microseconds ZorvalinCDCDevice::waitFor(double tableSeconds) const
{
    if (options_.timeoutPolicy)
        return options_.timeoutPolicy(tableSeconds);
    return std::chrono::microseconds(int64_t(tableSeconds * 1e6));
}

void ZorvalinCDCDevice::workerLoop()
{
    pthread_setname_np(pthread_self(), "zv.cdc.execute");
    for (;;) {
        std::shared_ptr<ZorvalinUSBQuery> query;
        std::deque<std::shared_ptr<ZorvalinUSBQuery>> dropped;
        {
            std::unique_lock lock(lock_);
            cv_.wait(lock, [&] { return !queue_.empty() || !portOpened_; });
            if (!portOpened_) {
                dropped.swap(queue_);
            } else {
                query = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (!query) {
            // The port closed: every accepted query still gets its answer.
            for (auto &q : dropped) {
                q->status = ZorvalinErrorQueryDisconnected;
                _respondQuery(*q, ZorvalinErrorQueryDisconnected);
                q->clean();
            }
            std::lock_guard lock(lock_);
            workerEnded_ = true;
            cv_.notify_all();
            return;
        }
        executeQuery(query);
    }
}

void ZorvalinCDCDevice::executeQuery(const std::shared_ptr<ZorvalinUSBQuery> &query)
{
    {
        std::lock_guard lock(lock_);
        if (!portOpened_ || query_) {
            query->status = ZorvalinErrorQueryDisconnected;
        } else {
            query_ = query;
            cancelled_ = false;
            query->status = 0;
            // Whatever the decoder still holds belongs to earlier queries (late replies, partial
            // bytes): drop it so it can never be taken as this query's answer.
            auto stale = decoder_.getAllResponseMessage();
            uint64_t bytes = decoder_.bufferedByteCount();
            if (!stale.empty() || bytes) {
                zvLog("Dropped %zu stale replies and %llu unframed bytes before %s", stale.size(),
                      static_cast<unsigned long long>(bytes), query->description().c_str());
                decoder_.reset();
            }
        }
    }
    if (query->status != 0) {
        _respondQuery(*query);
        query->clean();
        return;
    }
    if (options_.queryObserver)
        options_.queryObserver(*query);

    int written = SerialWritePortGone;
    wakeUp_.store(false, std::memory_order_relaxed);
    if (auto packet = query->packet())
        written = zorvalinPort_->sendSerialBytes(packet->data(), packet->size());

    // A reply usually follows within a few dozen microseconds: watch for it briefly before
    // sleeping on the condition, which saves the wake-up of this thread on fast links.
    if (written == SerialWriteDone && options_.replySpin.count() > 0) {
        const auto spinEnd = std::chrono::steady_clock::now() + options_.replySpin;
        while (!wakeUp_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd)
            cpuRelax();
    }
    {
        std::unique_lock lock(lock_);
        if (written != SerialWriteDone && query->status == 0)
            query->status = written == SerialWriteTimedOut ? ZorvalinErrorQueryTimeout : ZorvalinErrorQueryDisconnected;
        const auto deadline = std::chrono::steady_clock::now() + waitFor(query->timeout);
        cv_.wait_until(lock, deadline, [&] { return query->status != 0 || !portOpened_ || cancelled_; });
        if (query->status == 0) {
            query->status = ZorvalinErrorQueryTimeout;
            query->response.clear();
        }
        if (!portOpened_ || cancelled_) {
            zvLog("Query cancelled (%i) or port closed (%i).", int(cancelled_), int(!portOpened_));
            query->status = portOpened_ ? ZorvalinErrorQueryCancelled : ZorvalinErrorQueryDisconnected;
        }
        query_.reset();
    }
    _respondQuery(*query);
    query->clean();
}

void ZorvalinCDCDevice::_respondQuery(ZorvalinUSBQuery &query, int64_t forcedStatus)
{
    auto *cb = std::any_cast<ZorvalinDeviceCallback>(&query.selector);
    if (!cb || !*cb)
        return;
    int64_t status = forcedStatus <= 0 ? forcedStatus : (query.status >= 1 ? 0 : query.status);
    std::any result = status == 0 ? _responseFromQuery(query) : std::any();
    try {
        (*cb)(shared_from_this(), status, result, query.userinfo);
    } catch (const std::exception &e) {
        zvLogWarning("A device callback threw: %s", e.what());
    } catch (...) {
        zvLogWarning("A device callback threw");
    }
}

// ---------------------------------------------------------------------------------------------
// receiving

void ZorvalinCDCDevice::cdcDeviceDidReceivedData(cdcDevice &, const uint8_t *bytes, std::size_t length)
{
    std::lock_guard lock(lock_);
    decoder_.insertDataInBuffer(std::span<const uint8_t>(bytes, length));
    matchReplies();
}

void ZorvalinCDCDevice::matchReplies()
{
    decoder_.decode();
    if (!query_ || query_->status != 0)
        return;  // replies wait in the decoder; the next query drops them
    while (auto reply = decoder_.getResponseMessage()) {
        if (reply->type == query_->type && reply->direction == query_->direction) {
            query_->response = std::move(reply->parameter);
            query_->status = 1;
            wakeUp_.store(true, std::memory_order_release);
            cv_.notify_all();
            return;
        }
        if (reply->type == ZorvalinQueryTypeError && reply->direction == query_->direction) {
            int64_t code = 0;
            if (reply->parameter.size() >= 2)
                code = int64_t(reply->parameter[0]) | int64_t(reply->parameter[1]) << 8;
            // An error reply always fails the query, also one that carries the code 0.
            query_->status = code ? -code : ZorvalinErrorQueryProcessing;
            wakeUp_.store(true, std::memory_order_release);
            cv_.notify_all();
            return;
        }
        zvLog("Warning, response (%i/%i) does not match the query (%i, %i).", reply->direction, reply->type,
              query_->direction, query_->type);
    }
}

void ZorvalinCDCDevice::cdcDeviceDidDisconnect(cdcDevice &)
{
    _closePort();
}

// ---------------------------------------------------------------------------------------------
// results

int64_t ZorvalinCDCDevice::_numberWithData(const std::vector<uint8_t> &bytes)
{
    uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        v |= uint64_t(bytes[i]) << (8 * i);
    return int64_t(v);
}

void ZorvalinCDCDevice::_notifyCaller(const ZorvalinDeviceCallback &cb, int64_t status, std::any response,
                                      std::any userinfo)
{
    if (!cb)
        return;
    auto self = shared_from_this();
    auto call = [self, cb, status, response = std::move(response), userinfo = std::move(userinfo)] {
        try {
            cb(self, status, response, userinfo);
        } catch (...) {
            zvLogWarning("A device callback threw");
        }
    };
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    // Delivered later on the main thread; this thread does not wait for it.
    QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// identity chain

void ZorvalinCDCDevice::_getZorvalinInformations()
{
    command(ZorvalinQueryDirectionGet, ZorvalinQueryTypeInfo, {},
            [](const std::shared_ptr<ZorvalinCDCDevice> &d, int64_t status, const std::any &result, const std::any &) {
                std::lock_guard lock(d->lock_);
                auto *info = std::any_cast<ZorvalinInformations>(&result);
                d->tempInfo_ = status == 0 && info ? std::optional<ZorvalinInformations>(*info) : std::nullopt;
            },
            {});
    command(ZorvalinQueryDirectionGet, ZorvalinQueryTypeRCInfo, {},
            [](const std::shared_ptr<ZorvalinCDCDevice> &d, int64_t status, const std::any &result, const std::any &) {
                std::lock_guard lock(d->lock_);
                auto *text = std::any_cast<std::string>(&result);
                if (d->tempInfo_)
                    d->tempInfo_->setFwRCRevision(status == 0 && text ? *text : std::string("XX"));
            },
            {});
    command(ZorvalinQueryDirectionGet, ZorvalinQueryTypeZVBSLInfo, {},
            [](const std::shared_ptr<ZorvalinCDCDevice> &d, int64_t status, const std::any &result, const std::any &) {
                std::optional<ZorvalinInformations> info;
                {
                    std::lock_guard lock(d->lock_);
                    auto *text = std::any_cast<std::string>(&result);
                    if (d->tempInfo_)
                        d->tempInfo_->setZvBslRevision(status == 0 && text ? *text : std::string("XX"));
                    d->deviceInformations_ = d->tempInfo_;
                    info = d->tempInfo_;
                }
                if (d->options_.identityObserver)
                    d->options_.identityObserver(d, info);
            },
            {});
}

// ---------------------------------------------------------------------------------------------
// commands

#define ZV_GET(type) command(ZorvalinQueryDirectionGet, type, {}, std::move(cb), std::move(userinfo))
#define ZV_SET(type, params) command(ZorvalinQueryDirectionSet, type, params, std::move(cb), std::move(userinfo))

bool ZorvalinCDCDevice::getRTCAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeRTC); }
bool ZorvalinCDCDevice::setRTC(ZorvalinTime date, ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeRTC, timeBytes(date)); }
bool ZorvalinCDCDevice::getDefaultUserAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeDefaultUser); }
bool ZorvalinCDCDevice::setDefaultUser(uint32_t user, ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeDefaultUser, le(user, 4)); }
bool ZorvalinCDCDevice::getBatteryInformationsAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeBattLevel); }
bool ZorvalinCDCDevice::getBatteryValueAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeRawBattVal); }
bool ZorvalinCDCDevice::getCoreTemperatureAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeCoreTemp); }
bool ZorvalinCDCDevice::getCoreTemperatureValueAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeRawCoreTempVal); }
bool ZorvalinCDCDevice::getBluetoothInformation(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeBTInfo); }
bool ZorvalinCDCDevice::getCoreDeviceInformation(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeMCUInfo); }
bool ZorvalinCDCDevice::getCoreDeviceStatus(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeDeviceStat); }
bool ZorvalinCDCDevice::identifyAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeIdentify); }
bool ZorvalinCDCDevice::performDiagnosticAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeDiag); }
bool ZorvalinCDCDevice::eraseSDCardAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeEraseAll, {}); }
bool ZorvalinCDCDevice::resetToFactoryDefaultAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeFactory, {}); }
bool ZorvalinCDCDevice::restartAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeRestart, {}); }
bool ZorvalinCDCDevice::enterBSLAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeEnterBSL, {}); }
bool ZorvalinCDCDevice::enterZVBSLAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeZVBSLInfo, {}); }
bool ZorvalinCDCDevice::getFWPartitionInfoAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeCurrentFWInfo); }
bool ZorvalinCDCDevice::getFlaggedPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeFlagPartition); }
bool ZorvalinCDCDevice::startRecorderAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeStart, {}); }
bool ZorvalinCDCDevice::stopRecorderAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeStop, {}); }
bool ZorvalinCDCDevice::getChargerStatusAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeCharger); }
bool ZorvalinCDCDevice::setChargerStatus(char status, ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeCharger, std::vector<uint8_t>{uint8_t(status)}); }
bool ZorvalinCDCDevice::openPartition(uint8_t partition, ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeActivatePartition, std::vector<uint8_t>{partition}); }
bool ZorvalinCDCDevice::closePartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return openPartition(255, std::move(cb), std::move(userinfo)); }
bool ZorvalinCDCDevice::getPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeActivatePartition); }
bool ZorvalinCDCDevice::getPartitionSizeAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeSizePartition); }
bool ZorvalinCDCDevice::tellPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeSeekPartition); }
bool ZorvalinCDCDevice::seekPartition(uint32_t page, ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeSeekPartition, le(page, 4)); }
bool ZorvalinCDCDevice::readPartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeRWPartition); }
bool ZorvalinCDCDevice::erasePartitionAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_SET(ZorvalinQueryTypeErasePartition, {}); }
bool ZorvalinCDCDevice::writePartition(const std::vector<uint8_t> &bytes, ZorvalinDeviceCallback cb, std::any userinfo)
{
    if (bytes.size() != 32)
        return false;
    return ZV_SET(ZorvalinQueryTypeRWPartition, bytes);
}
bool ZorvalinCDCDevice::getSDCardPage(uint64_t page, ZorvalinDeviceCallback cb, std::any userinfo)
{
    return command(ZorvalinQueryDirectionGet, ZorvalinQueryTypePage, le(page & 0xFFFFFFFFu, 4), std::move(cb), std::move(userinfo));
}
bool ZorvalinCDCDevice::getSDCardPageChkSum(uint64_t page, ZorvalinDeviceCallback cb, std::any userinfo)
{
    return command(ZorvalinQueryDirectionGet, ZorvalinQueryTypePageSum, le(page & 0xFFFFFFFFu, 4), std::move(cb), std::move(userinfo));
}
bool ZorvalinCDCDevice::findRecordWithTime(ZorvalinTime date, ZorvalinDeviceCallback cb, std::any userinfo)
{
    return command(ZorvalinQueryDirectionGet, ZorvalinQueryTypeFindRecord, timeBytes(date), std::move(cb), std::move(userinfo));
}
bool ZorvalinCDCDevice::listRecordAndNotify(ZorvalinDeviceCallback cb, std::any userinfo) { return ZV_GET(ZorvalinQueryTypeListRecords); }
bool ZorvalinCDCDevice::getSDCardRangeWithTime(ZorvalinTime from, ZorvalinTime to, ZorvalinDeviceCallback cb, std::any userinfo)
{
    auto params = timeBytes(from);
    auto b = timeBytes(to);
    params.insert(params.end(), b.begin(), b.end());
    return command(ZorvalinQueryDirectionGet, ZorvalinQueryTypePlaybackParameters, std::move(params), std::move(cb),
                   std::move(userinfo));
}

#undef ZV_GET
#undef ZV_SET

} // namespace zvapiusb
