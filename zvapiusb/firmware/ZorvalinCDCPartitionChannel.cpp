/*
 * Adapts a ZorvalinCDCDevice to PartitionChannel. Each partition command becomes one device call.
 * The device's typed result is flattened back into a status code and a byte payload through
 * answering and the bytesOf overloads. Parameters arrive as raw bytes and are unpacked with le32,
 * vec or their first byte. Flag has no device method, so flagPartition builds and queues that
 * query itself. prepareFirmwareUpdate wraps the device in a new channel that the writer holds.
 */
#include "zvapiusb/firmware/ZorvalinCDCPartitionChannel.h"

#include "zvapiusb/protocol/ZorvalinCommandTable.h"
#include "zvapiusb/protocol/ZorvalinUSBQuery.h"

using zvapiusb::ZorvalinCDCDevice;

namespace {

QByteArray bytesOf(const std::vector<uint8_t> &v) {
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// Keeps only the low four bytes, least significant first. For example, 0x0000000501020304 gives 04
// 03 02 01, and the 05 is dropped.
QByteArray bytesOf(uint64_t n) {
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char(n >> (8 * k));
    return b;
}

// Only the first 68 bytes of the information are passed on; fewer are passed if data() is shorter.
// A null pointer gives an empty payload.
QByteArray bytesOf(const std::shared_ptr<ZorvalinPartitionInformation> &info) {
    return info ? info->data().left(68) : QByteArray();
}

// A device callback of result type T that hands the status and the result's bytes to the answer.
template <class T>
zvapiusb::ZorvalinCallback<T> answering(PartitionChannel::Answer answer) {
    // The answer is moved into the callback, so it is called once per device answer. A void result
    // or an empty value gives an empty payload.
    return
        [answer = std::move(answer)](const std::shared_ptr<ZorvalinCDCDevice> &, const zvapiusb::ZorvalinResult<T> &r) {
            if constexpr (std::is_void_v<T>)
                answer(int(r.status), QByteArray());
            else
                answer(int(r.status), r.value ? bytesOf(*r.value) : QByteArray());
        };
}

std::vector<uint8_t> vec(const QByteArray &b) { return std::vector<uint8_t>(b.begin(), b.end()); }

uint32_t le32(const QByteArray &b) {
    uint32_t v = 0;
    // A parameter shorter than four bytes reads its missing high bytes as zero. For example, bytes
    // 34 12 give 0x1234, and an empty parameter gives 0.
    for (int k = 0; k < 4 && k < b.size(); ++k)
        v |= uint32_t(uint8_t(b[k])) << (8 * k);
    return v;
}

}  // namespace

ZorvalinCDCPartitionChannel::ZorvalinCDCPartitionChannel(std::shared_ptr<ZorvalinCDCDevice> device)
    : m_device(std::move(device)) {}

bool ZorvalinCDCPartitionChannel::isPortOpen() const { return m_device && m_device->connected(); }

QString ZorvalinCDCPartitionChannel::modelName() const {
    // Each accessor returns an empty string when there is no device or the device has no
    // information.
    const auto info = m_device ? m_device->deviceInformations() : std::nullopt;
    return info ? QString::fromStdString(info->model()) : QString();
}

QString ZorvalinCDCPartitionChannel::zvBslRevision() const {
    const auto info = m_device ? m_device->deviceInformations() : std::nullopt;
    return info && info->zvBslRevision() ? QString::fromStdString(*info->zvBslRevision()) : QString();
}

std::string ZorvalinCDCPartitionChannel::moduleName() const {
    const auto info = m_device ? m_device->deviceInformations() : std::nullopt;
    return info ? info->serial() : std::string();
}

bool ZorvalinCDCPartitionChannel::sendPartitionCommand(PartitionCommand command, const QByteArray &parameter,
                                                       Answer answer) {
    if (!m_device)
        return false;
    // Open and Flag use only the first parameter byte. An empty parameter sends 0.
    const uint8_t byte = parameter.isEmpty() ? 0 : uint8_t(parameter[0]);
    switch (command) {
    case PartitionCommand::Open:
        return m_device->openPartition(byte, answering<void>(std::move(answer)));
    case PartitionCommand::Seek:
        return m_device->seekPartition(le32(parameter), answering<void>(std::move(answer)));
    case PartitionCommand::Tell:
        return m_device->tellPartitionAndNotify(answering<uint64_t>(std::move(answer)));
    case PartitionCommand::Read:
        return m_device->readPartitionAndNotify(answering<std::vector<uint8_t>>(std::move(answer)));
    case PartitionCommand::Write:
        return m_device->writePartition(vec(parameter), answering<void>(std::move(answer)));
    case PartitionCommand::Erase:
        return m_device->erasePartitionAndNotify(answering<void>(std::move(answer)));
    case PartitionCommand::Flag:
        return flagPartition(m_device, byte, answering<void>(std::move(answer)));
    case PartitionCommand::FWInfo:
        return m_device->getFWPartitionInfoAndNotify(
            answering<std::shared_ptr<ZorvalinPartitionInformation>>(std::move(answer)));
    }
    // Reached only for a value outside the listed commands; nothing is sent.
    return false;
}

bool ZorvalinCDCPartitionChannel::flagPartition(const std::shared_ptr<ZorvalinCDCDevice> &device, uint8_t flag,
                                                zvapiusb::ZorvalinCallback<void> cb) {
    // This is checked here because the query is queued directly rather than through a device
    // method.
    if (!device || !device->connected())
        return false;
    auto query = std::make_shared<zvapiusb::ZorvalinUSBQuery>();
    query->direction = zvapiusb::ZorvalinQueryDirectionSet;
    query->type = zvapiusb::ZorvalinQueryTypeFlagPartition;
    query->parameters = {flag};
    query->timeout = zvapiusb::zorvalinQueryTimeoutForType(query->type);
    // The callback receives the query's status, as answering<void> expects.
    return device->_queueQuery(std::move(query), std::move(cb));
}

zvapiusb::ZvResult<ZorvalinPartitionWriter::Operation>
ZorvalinCDCPartitionChannel::prepareFirmwareUpdate(const std::shared_ptr<ZorvalinCDCDevice> &device,
                                                   const std::string &packagePath, ZorvalinPartitionWriter::Done done,
                                                   ZorvalinPartitionWriter::Timeout stepTimeout) {
    // The channel shares ownership of the device, so the device lives as long as the writer keeps
    // the channel.
    auto channel = std::make_shared<ZorvalinCDCPartitionChannel>(device);
    return ZorvalinPartitionWriter::prepareFirmwareUpdate(channel, QString::fromStdString(packagePath), std::move(done),
                                                          stepTimeout);
}
