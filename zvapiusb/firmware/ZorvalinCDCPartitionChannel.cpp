#include "zvapiusb/firmware/ZorvalinCDCPartitionChannel.h"

#include "zvapiusb/protocol/ZorvalinCommandTable.h"
#include "zvapiusb/protocol/ZorvalinUSBQuery.h"

using zvapiusb::ZorvalinCDCDevice;

namespace {

QByteArray bytesOf(const std::any &result)
{
    if (const auto *v = std::any_cast<std::vector<uint8_t>>(&result))
        return QByteArray(reinterpret_cast<const char *>(v->data()), qsizetype(v->size()));
    if (const auto *n = std::any_cast<uint64_t>(&result)) {
        QByteArray b(4, '\0');
        for (int k = 0; k < 4; ++k)
            b[k] = char(*n >> (8 * k));
        return b;
    }
    if (const auto *info = std::any_cast<std::shared_ptr<ZorvalinPartitionInformation>>(&result))
        return *info ? (*info)->data().left(68) : QByteArray();
    return {};
}

std::vector<uint8_t> vec(const QByteArray &b) { return std::vector<uint8_t>(b.begin(), b.end()); }

uint32_t le32(const QByteArray &b)
{
    uint32_t v = 0;
    for (int k = 0; k < 4 && k < b.size(); ++k)
        v |= uint32_t(uint8_t(b[k])) << (8 * k);
    return v;
}

}  // namespace

ZorvalinCDCPartitionChannel::ZorvalinCDCPartitionChannel(std::shared_ptr<ZorvalinCDCDevice> device)
    : m_device(std::move(device))
{
}

bool ZorvalinCDCPartitionChannel::isPortOpen() const { return m_device && m_device->connected(); }

QString ZorvalinCDCPartitionChannel::modelName() const
{
    const auto info = m_device ? m_device->deviceInformations() : std::nullopt;
    return info ? QString::fromStdString(info->model()) : QString();
}

QString ZorvalinCDCPartitionChannel::zvBslRevision() const
{
    const auto info = m_device ? m_device->deviceInformations() : std::nullopt;
    return info && info->zvBslRevision() ? QString::fromStdString(*info->zvBslRevision()) : QString();
}

std::string ZorvalinCDCPartitionChannel::moduleName() const
{
    const auto info = m_device ? m_device->deviceInformations() : std::nullopt;
    return info ? info->serial() : std::string();
}

bool ZorvalinCDCPartitionChannel::sendPartitionCommand(PartitionCommand command, const QByteArray &parameter,
                                                       Answer answer)
{
    if (!m_device)
        return false;
    auto cb = [answer = std::move(answer)](const std::shared_ptr<ZorvalinCDCDevice> &, int64_t status,
                                           const std::any &result, const std::any &) {
        answer(int(status), bytesOf(result));
    };
    const uint8_t byte = parameter.isEmpty() ? 0 : uint8_t(parameter[0]);
    switch (command) {
    case PartitionCommand::Open:
        return m_device->openPartition(byte, std::move(cb));
    case PartitionCommand::Seek:
        return m_device->seekPartition(le32(parameter), std::move(cb));
    case PartitionCommand::Tell:
        return m_device->tellPartitionAndNotify(std::move(cb));
    case PartitionCommand::Read:
        return m_device->readPartitionAndNotify(std::move(cb));
    case PartitionCommand::Write:
        return m_device->writePartition(vec(parameter), std::move(cb));
    case PartitionCommand::Erase:
        return m_device->erasePartitionAndNotify(std::move(cb));
    case PartitionCommand::Flag:
        return flagPartition(m_device, byte, std::move(cb));
    case PartitionCommand::FWInfo:
        return m_device->getFWPartitionInfoAndNotify(std::move(cb));
    }
    return false;
}

bool ZorvalinCDCPartitionChannel::flagPartition(const std::shared_ptr<ZorvalinCDCDevice> &device, uint8_t flag,
                                                zvapiusb::ZorvalinDeviceCallback cb, std::any userinfo)
{
    if (!device || !device->connected())
        return false;
    auto query = std::make_shared<zvapiusb::ZorvalinUSBQuery>();
    query->direction = zvapiusb::ZorvalinQueryDirectionSet;
    query->type = zvapiusb::ZorvalinQueryTypeFlagPartition;
    query->parameters = {flag};
    query->timeout = zvapiusb::zorvalinQueryTimeoutForType(query->type);
    if (cb)
        query->selector = std::move(cb);
    query->userinfo = std::move(userinfo);
    return device->_queueQuery(std::move(query));
}

zvapiusb::ZvResult<ZorvalinPartitionWriter::Operation> ZorvalinCDCPartitionChannel::prepareFirmwareUpdate(
    const std::shared_ptr<ZorvalinCDCDevice> &device, const std::string &packagePath, ZorvalinPartitionWriter::Done done,
    ZorvalinPartitionWriter::Timeout stepTimeout)
{
    auto channel = std::make_shared<ZorvalinCDCPartitionChannel>(device);
    return ZorvalinPartitionWriter::prepareFirmwareUpdate(channel, QString::fromStdString(packagePath), std::move(done),
                                                          stepTimeout);
}
