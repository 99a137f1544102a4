#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"

#include "zvapiusb/firmware/BackgroundStages.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZvCrypto.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr int kCancelled = -4097;       // ZorvalinErrorQueryCancelled
constexpr int kNotConnected = -4100;    // ZorvalinErrorDeviceNotConnected
constexpr int kUploadFailed = -4365;    // ZorvalinErrorFirmwareUploadFailed
constexpr int kPage = int(kPartitionPageSize);

QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char(v >> (8 * k));
    return b;
}

// Integer value of the text's leading number (spaces, an optional sign, digits); 0 when none.
long long leadingInteger(const QString &text)
{
    qsizetype k = 0;
    while (k < text.size() && text[k].isSpace())
        ++k;
    bool negative = false;
    if (k < text.size() && (text[k] == QLatin1Char('-') || text[k] == QLatin1Char('+'))) {
        negative = text[k] == QLatin1Char('-');
        ++k;
    }
    long long v = 0;
    for (; k < text.size() && text[k] >= QLatin1Char('0') && text[k] <= QLatin1Char('9'); ++k)
        if (v < 1000000000)
            v = v * 10 + (text[k].unicode() - '0');
    return negative ? -v : v;
}

// One run of commands of the same kind, each sent when the one before has been answered with
// success. The state outlives a run that timed out, so late answers land harmlessly.
struct ChainState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    size_t answered = 0;
    QByteArray payload;
    PartitionCommand command = PartitionCommand::Open;
    std::vector<QByteArray> parameters;
    std::weak_ptr<PartitionChannel> channel;
};

void finishChain(ChainState &st, int status)
{
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.done) {
        st.status = status;
        st.done = true;
        st.cv.notify_all();
    }
}

// Sends piece `index`; its answer sends the next one from the answering thread, so the waiting
// thread is woken once per run and not once per piece.
bool sendChainPiece(const std::shared_ptr<ChainState> &st, size_t index)
{
    const auto channel = st->channel.lock();
    const bool queued = channel && channel->sendPartitionCommand(
        st->command, st->parameters[index], [st, index](int status, const QByteArray &payload) {
            bool sendNext = false;
            {
                std::lock_guard<std::mutex> lock(st->mutex);
                if (st->done)
                    return;
                st->answered = index + 1;
                st->payload = payload;
                if (status != 0 || index + 1 == st->parameters.size()) {
                    st->status = status;
                    st->done = true;
                } else {
                    sendNext = true;
                }
                st->cv.notify_all();
            }
            if (sendNext && !sendChainPiece(st, index + 1))
                finishChain(*st, kNotConnected);
        });
    return queued;
}


}  // namespace

ZorvalinPartitionWriter::ZorvalinPartitionWriter(std::shared_ptr<PartitionChannel> channel,
                                                 std::chrono::milliseconds stepTimeout, std::stop_token stop)
    : m_channel(std::move(channel)), m_timeout(stepTimeout), m_stop(std::move(stop))
{
}

void ZorvalinPartitionWriter::progress(const char *text) const
{
    if (m_progress)
        m_progress(text);
    else
        std::fputs(text, stderr);
}

int ZorvalinPartitionWriter::runStep(PartitionCommand command, const QByteArray &parameter, QByteArray *response)
{
    return runChain(command, {parameter}, response);
}

int ZorvalinPartitionWriter::runChain(PartitionCommand command, std::vector<QByteArray> parameters, QByteArray *response)
{
    if (m_stop.stop_requested())
        return kCancelled;
    if (!m_channel || !m_channel->isPortOpen())
        return kNotConnected;
    if (parameters.empty())
        return 0;
    auto st = std::make_shared<ChainState>();
    st->command = command;
    st->parameters = std::move(parameters);
    st->channel = m_channel;
    if (!sendChainPiece(st, 0))
        return kNotConnected;
    // A stop ends the run at once; the pieces not yet sent are never sent.
    std::stop_callback onStop(m_stop, [st] { finishChain(*st, kCancelled); });
    std::unique_lock<std::mutex> lock(st->mutex);
    // Each command has the step time-out for its answer.
    size_t seen = st->answered;
    while (!st->done) {
        if (!st->cv.wait_for(lock, m_timeout, [&] { return st->done || st->answered != seen; })) {
            st->done = true;
            return kUploadFailed;
        }
        seen = st->answered;
    }
    if (response)
        *response = st->payload;
    return st->status;
}

// ---- steps ----------------------------------------------------------------------------------

int ZorvalinPartitionWriter::_openPart(uint8_t partition)
{
    return runStep(PartitionCommand::Open, QByteArray(1, char(partition)));
}

int ZorvalinPartitionWriter::_closePart()
{
    return runStep(PartitionCommand::Open, QByteArray(1, char(0xFF)));
}

int ZorvalinPartitionWriter::_seekPart(uint32_t page) { return runStep(PartitionCommand::Seek, le32(page)); }

int ZorvalinPartitionWriter::_erasePart() { return runStep(PartitionCommand::Erase, {}); }

std::optional<QByteArray> ZorvalinPartitionWriter::_readPagePart()
{
    QByteArray page;
    if (runStep(PartitionCommand::Read, {}, &page) != 0 || page.size() != kPage)
        return std::nullopt;
    return page;
}

int ZorvalinPartitionWriter::_writePagePart(const QByteArray &page)
{
    if (page.size() != kPage)
        return -1;
    std::vector<QByteArray> pieces;
    for (int off = 0; off < kPage; off += 32)
        pieces.push_back(page.mid(off, 32));
    return runChain(PartitionCommand::Write, std::move(pieces));
}

int ZorvalinPartitionWriter::_flagPart(uint8_t partition)
{
    return runStep(PartitionCommand::Flag, QByteArray(1, char(flagByte(partition, _needsCyFirmware()))));
}

uint32_t ZorvalinPartitionWriter::_tellPart()
{
    QByteArray answer;
    const int status = runStep(PartitionCommand::Tell, {}, &answer);
    if (status == kNotConnected)
        return uint32_t(kNotConnected);
    if (status != 0 || answer.size() < 4)
        return 0xFFFFFFFFu;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v |= uint32_t(uint8_t(answer[k])) << (8 * k);
    return v;
}

std::optional<QByteArray> ZorvalinPartitionWriter::_readFWPartitionInfo()
{
    QByteArray answer;
    if (runStep(PartitionCommand::FWInfo, {}, &answer) != 0)
        return std::nullopt;
    return answer;
}

// ---- composite steps ------------------------------------------------------------------------

int ZorvalinPartitionWriter::_writeFilePart(const QByteArray &data)
{
    int status = _seekPart(0);
    if (status != 0)
        return status;
    const qsizetype whole = data.size() / kPage;
    char text[32];
    for (qsizetype p = 0; p < whole; ++p) {
        status = _writePagePart(data.mid(p * kPage, kPage));
        if (status != 0)
            return status;
        std::snprintf(text, sizeof text, "%lu ", static_cast<unsigned long>(p));
        progress(text);
    }
    if (data.size() % kPage != 0) {
        QByteArray last = data.mid(whole * kPage);
        last.append(QByteArray(kPage - last.size(), '\0'));
        status = _writePagePart(last);
        if (status != 0)
            return status;
        progress("<last> ");
    }
    return 0;
}

std::optional<QByteArray> ZorvalinPartitionWriter::_readFilePartLength(qsizetype length)
{
    if (length < 0 || _seekPart(0) != 0)
        return std::nullopt;
    QByteArray out;
    out.reserve(length);
    const qsizetype whole = length / kPage;
    char text[32];
    for (qsizetype p = 0; p < whole; ++p) {
        const auto page = _readPagePart();
        if (!page)
            return std::nullopt;
        out.append(*page);
        std::snprintf(text, sizeof text, "%lu ", static_cast<unsigned long>(p));
        progress(text);
    }
    if (length % kPage != 0) {
        const auto page = _readPagePart();
        if (!page)
            return std::nullopt;
        out.append(page->left(length % kPage));
        progress("<last> ");
    }
    return out;
}

int ZorvalinPartitionWriter::_compareFile(const QByteArray &data)
{
    const auto back = _readFilePartLength(data.size());
    if (!back || back->size() != data.size() || zvcrypto::md5Sum(*back) != zvcrypto::md5Sum(data))
        return -1;
    return 0;
}

// ---- operations -----------------------------------------------------------------------------

int ZorvalinPartitionWriter::_performWriteFile(const QByteArray &data, uint8_t partition)
{
    progress("Opening: ");
    int status = _openPart(partition);
    if (status != 0)
        return status;
    progress("DONE\n");

    auto failAndClose = [this](int failure) {
        _closePart();
        return failure;
    };
    progress("Erasing: ");
    if ((status = _erasePart()) != 0)
        return failAndClose(status);
    progress("DONE\nWriting: ");
    if ((status = _writeFilePart(data)) != 0)
        return failAndClose(status);
    progress("DONE\nChecking: ");
    if ((status = _compareFile(data)) != 0)
        return failAndClose(status);
    progress("DONE\nClosing: ");
    status = _closePart();
    if (status == 0)
        progress("DONE\n");
    return status;
}

std::pair<int, std::shared_ptr<ZorvalinPartitionInformation>>
ZorvalinPartitionWriter::_performReadPartitionInfo(uint8_t partition)
{
    const std::pair<int, std::shared_ptr<ZorvalinPartitionInformation>> none{-1, nullptr};
    _closePart();
    if (_openPart(kPartitionDescriptors) != 0)
        return none;
    if (_seekPart(partition) != 0) {
        _closePart();
        return none;
    }
    const auto page = _readPagePart();
    const int closed = _closePart();
    if (!page || closed != 0)
        return none;
    // A page without the "FTABLE" mark gives no descriptor.
    auto info = ZorvalinPartitionInformation::partitionInfoWithData(*page);
    if (!info)
        return none;
    return {0, info};
}

int ZorvalinPartitionWriter::_performWritePartitionInfo(const ZorvalinPartitionInformation &info)
{
    const QByteArray page = info.data();
    if (partition_info_verify(reinterpret_cast<const uint8_t *>(page.constData()), size_t(page.size())) != 0)
        return -1;
    int status = _openPart(kPartitionDescriptors);
    if (status != 0)
        return status;
    status = _seekPart(info.partitionID());
    if (status != 0) {
        _closePart();
        return status;
    }
    const int written = _writePagePart(page);
    const int closed = _closePart();
    return written != 0 ? written : closed;
}

int ZorvalinPartitionWriter::_performWriteBinaryData(const QByteArray &data, uint32_t address, const QString &revision,
                                                    uint8_t partition)
{
    const QByteArray scrambled = ZorvalinFirmwareFile::encodeData(data);
    if (scrambled.size() != data.size())
        return -1;

    auto [status, read] = _performReadPartitionInfo(partition);
    auto info = std::dynamic_pointer_cast<ZorvalinFWPartitionInformation>(read);
    // Only a firmware descriptor of this very partition is ever written back.
    if (status != 0 || !info || info->partitionID() != partition)
        return -1;

    info->setPending(true);
    info->setDataDate(zvapiusb::ZorvalinTime::now());
    info->setDataLength(quint64(scrambled.size()));
    info->setDataAddr(address);
    info->setDataDecodedMD5(zvcrypto::md5Sum(data));
    info->setDataEncodedMD5(zvcrypto::md5Sum(scrambled));
    info->setDataRevision(revision);
    status = _performWritePartitionInfo(*info);
    if (status < 0)
        return status;

    status = _performWriteFile(scrambled, partition);
    if (status < 0)
        return status;  // the descriptor stays pending

    info->setPending(false);
    return _performWritePartitionInfo(*info);
}

int ZorvalinPartitionWriter::_performWriteFirmwareFile(ZorvalinFirmwareFile &package)
{
    const bool needsCy = _needsCyFirmware();
    // Everything is settled before the module is touched: an image that cannot be built is
    // never replaced by a stale partition reported as written.
    const auto bin = package.bin();
    if (!bin)
        return -1;
    std::optional<QByteArray> cybin;
    if (needsCy && package.hasCyFirmware()) {
        cybin = package.cybin();
        if (!cybin)
            return -1;
    }
    int status = _performWriteBinaryData(*bin, package.binAddr(), package.revision(), kPartitionMain);
    if (status < 0)
        return status;
    if (cybin) {
        status = _performWriteBinaryData(*cybin, package.cybinAddr(), package.revision(), kPartitionSecond);
        if (status < 0)
            return status;
    }
    return 0;
}

int ZorvalinPartitionWriter::_performPrepareFirmwareUpdate(ZorvalinFirmwareFile &package)
{
    const int status = _performWriteFirmwareFile(package);
    if (status < 0)
        return status;
    const bool needsCy = _needsCyFirmware();
    const int flagged = _flagPart(kPartitionMain);
    char text[32];
    if (flagged == 0)
        std::snprintf(text, sizeof text, "PART FLAG: 0x%02X\n", unsigned(flagByte(kPartitionMain, needsCy)));
    else
        std::snprintf(text, sizeof text, "PART FLAG: ERROR\n");
    progress(text);
    return flagged < 0 ? flagged : 0;
}

// ---- module rules ---------------------------------------------------------------------------

int64_t ZorvalinPartitionWriter::_fwIntegerFromVersion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return 0;
    long long v[3];
    for (int k = 0; k < 3; ++k) {
        v[k] = leadingInteger(parts[k]);
        if (v[k] == 255)
            return 0;
    }
    return v[0] * 65536 + v[1] * 256 + v[2];
}

bool ZorvalinPartitionWriter::_needsCyFirmware() const
{
    if (!m_channel)
        return false;
    const QString model = m_channel->modelName();
    if (model != QLatin1String("ZVPRIME") && model != QLatin1String("Zv Prime"))
        return false;
    return _fwIntegerFromVersion(m_channel->zvBslRevision()) >= _fwIntegerFromVersion(QStringLiteral("2.0.0"));
}

uint8_t ZorvalinPartitionWriter::flagByte(uint8_t partition, bool needsCyFirmware)
{
    return needsCyFirmware ? uint8_t((partition & 0x0F) | 0x30) : partition;
}

// ---- public asynchronous operations ---------------------------------------------------------

namespace {

bool portOpen(const std::shared_ptr<PartitionChannel> &channel) { return channel && channel->isPortOpen(); }

std::optional<ZorvalinFirmwareFile> readPackage(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto package = ZorvalinFirmwareFile::zffWithFile(file.readAll());
    if (!package || !package->validateIntegrity())
        return std::nullopt;
    return package;
}

// The threads of the asynchronous operations (made on first use, before any operation starts).
zvapiusb::BackgroundStages &operationStages()
{
    static zvapiusb::BackgroundStages stages;
    return stages;
}

// Hands an operation's answer to the main thread; a cancelled operation's answer is dropped there.
void deliver(const ZorvalinPartitionWriter::Operation &operation, std::function<void()> answer)
{
    auto call = [operation, answer = std::move(answer)] {
        if (!operation->cancelled())
            answer();
    };
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    else
        call();
}

// Runs the work on a thread of the library's; the writer lives as long as the work. The operation
// handle is kept by the work until its answer has been delivered.
ZorvalinPartitionWriter::Operation runInBackground(
    std::shared_ptr<PartitionChannel> channel, ZorvalinPartitionWriter::Timeout timeout,
    std::function<std::function<void()>(ZorvalinPartitionWriter &)> work)
{
    auto operation = std::make_shared<ZorvalinPartitionOperation>();
    operationStages().start(
        [channel = std::move(channel), timeout, work = std::move(work), operation](std::stop_token stop) {
            ZorvalinPartitionWriter writer(channel, timeout, std::move(stop));
            auto answer = work(writer);
            deliver(operation, std::move(answer));
        },
        operation->stopSource());
    return operation;
}

// The answer that calls done with the status (nothing to call without done).
std::function<void()> statusAnswer(const ZorvalinPartitionWriter::Done &done, int status)
{
    return [done, status] {
        if (done)
            done(status);
    };
}

}  // namespace

std::size_t ZorvalinPartitionWriter::runningOperations() { return operationStages().running(); }

ZorvalinPartitionWriter::Operation ZorvalinPartitionWriter::writeFile(std::shared_ptr<PartitionChannel> channel,
                                                                      const QByteArray &data, uint8_t partition,
                                                                      Done done, Timeout stepTimeout)
{
    if (!portOpen(channel) || data.isEmpty() || data.size() > kMaxFileLength)
        return nullptr;
    return runInBackground(std::move(channel), stepTimeout,
                           [data, partition, done = std::move(done)](ZorvalinPartitionWriter &w) {
                               return statusAnswer(done, w._performWriteFile(data, partition));
                           });
}

ZorvalinPartitionWriter::Operation ZorvalinPartitionWriter::readPartitionInfo(std::shared_ptr<PartitionChannel> channel,
                                                                              uint8_t partition, InfoDone done,
                                                                              Timeout stepTimeout)
{
    if (!portOpen(channel))
        return nullptr;
    return runInBackground(std::move(channel), stepTimeout,
                           [partition, done = std::move(done)](ZorvalinPartitionWriter &w) -> std::function<void()> {
                               auto [status, info] = w._performReadPartitionInfo(partition);
                               return [done, status, info] {
                                   if (done)
                                       done(status, info);
                               };
                           });
}

ZorvalinPartitionWriter::Operation ZorvalinPartitionWriter::writePartitionInfo(
    std::shared_ptr<PartitionChannel> channel, std::shared_ptr<const ZorvalinPartitionInformation> info, Done done,
    Timeout stepTimeout)
{
    if (!portOpen(channel) || !info)
        return nullptr;
    return runInBackground(std::move(channel), stepTimeout, [info, done = std::move(done)](ZorvalinPartitionWriter &w) {
        return statusAnswer(done, w._performWritePartitionInfo(*info));
    });
}

namespace {

// Opens and checks the package first (refusing at once when it cannot be used), then runs one
// package operation of the writer in the background.
ZorvalinPartitionWriter::Operation runPackageOperation(std::shared_ptr<PartitionChannel> channel,
                                                       const QString &packagePath, ZorvalinPartitionWriter::Done done,
                                                       ZorvalinPartitionWriter::Timeout stepTimeout,
                                                       int (ZorvalinPartitionWriter::*operation)(ZorvalinFirmwareFile &))
{
    if (!portOpen(channel))
        return nullptr;
    auto package = readPackage(packagePath);
    if (!package)
        return nullptr;
    return runInBackground(std::move(channel), stepTimeout,
                           [package = std::move(*package), done = std::move(done), operation](ZorvalinPartitionWriter &w) mutable {
                               return statusAnswer(done, (w.*operation)(package));
                           });
}

}  // namespace

ZorvalinPartitionWriter::Operation ZorvalinPartitionWriter::writeFirmware(std::shared_ptr<PartitionChannel> channel,
                                                                          const QString &packagePath, Done done,
                                                                          Timeout stepTimeout)
{
    return runPackageOperation(std::move(channel), packagePath, std::move(done), stepTimeout,
                               &ZorvalinPartitionWriter::_performWriteFirmwareFile);
}

ZorvalinPartitionWriter::Operation ZorvalinPartitionWriter::prepareFirmwareUpdate(
    std::shared_ptr<PartitionChannel> channel, const QString &packagePath, Done done, Timeout stepTimeout)
{
    return runPackageOperation(std::move(channel), packagePath, std::move(done), stepTimeout,
                               &ZorvalinPartitionWriter::_performPrepareFirmwareUpdate);
}
