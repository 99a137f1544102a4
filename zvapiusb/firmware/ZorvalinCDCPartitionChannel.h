// The partition commands of a module in normal mode, sent through its device object, for the
// own-boot-loader writer; plus the device-side operations that stand on the writer.
//
// Threads: sendPartitionCommand's answer and flagPartition's callback come on the device's query
// thread (the device object's worker); prepareFirmwareUpdate's `done` comes on the main thread.
#pragma once

#include "zvapiusb/device/ZorvalinCDCDevice.h"
#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"
#include "zvapiusb/protocol/ZvApiExport.h"

#include <functional>
#include <memory>
#include <string>

class ZVAPIUSB_EXPORT ZorvalinCDCPartitionChannel : public PartitionChannel {
public:
    // Keeps the device object alive as long as the channel (a running write holds the channel).
    explicit ZorvalinCDCPartitionChannel(std::shared_ptr<zvapiusb::ZorvalinCDCDevice> device);

    bool isPortOpen() const override;
    bool sendPartitionCommand(PartitionCommand command, const QByteArray &parameter, Answer answer) override;
    QString modelName() const override;
    QString zvBslRevision() const override;
    std::string moduleName() const override;

    // One "Flag Partition" SET with the byte as its only parameter, answered like any query;
    // false (nothing queued) when the port is not open.
    static bool flagPartition(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device, uint8_t flag,
                              zvapiusb::ZorvalinCallback<void> cb);

    // Writes the package at the path into the module's partitions and flags them for its boot
    // loader (ZorvalinPartitionWriter::prepareFirmwareUpdate over this device): the running write,
    // whose `done` runs once, on the main thread, with the result; or why it was refused.
    [[nodiscard]] static zvapiusb::ZvResult<ZorvalinPartitionWriter::Operation>
    prepareFirmwareUpdate(const std::shared_ptr<zvapiusb::ZorvalinCDCDevice> &device, const std::string &packagePath,
                          ZorvalinPartitionWriter::Done done,
                          ZorvalinPartitionWriter::Timeout stepTimeout = ZorvalinPartitionWriter::kStepTimeout);

private:
    std::shared_ptr<zvapiusb::ZorvalinCDCDevice> m_device;
};
