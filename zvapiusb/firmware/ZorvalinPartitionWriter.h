// Writing firmware images into the module's SD partitions for its own boot loader.
//
// Partition 1 takes the main processor's image, partition 3 the second processor's, and
// partition 4 holds one descriptor page per partition. Every step sends one partition command
// and waits (on the caller's thread, which must not be the one that delivers answers) for its
// answer or for the step time-out (10 s; injectable). A page is written as sixteen 32-byte
// commands; written data is read back and compared by MD5 before a descriptor goes back to
// complete. Statuses: 0, a module error code passed up unchanged, -4100 (port closed), -4365
// (no answer in time) or -1 (read-back mismatch, no usable descriptor, nothing to write).
//
// The module side is reached through PartitionChannel, so the writer runs over the device
// object's command session in the library and over an in-memory store in tests.
//
// Threads: the steps and the _perform operations run on the calling thread and block it while
// they wait (never call them on the main thread). A writer made with a stop token stops before its
// next command, and wakes from a wait, once stop is requested (status -4097). The public
// asynchronous operations run on a thread of their own, owned by the library and joined, and call
// their `done` on the main thread (the thread of the QCoreApplication; with no application object,
// on the operation's own thread).
#pragma once

#include "zvapiusb/firmware/ZorvalinPartitionInformation.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

class ZorvalinFirmwareFile;

enum class PartitionCommand {
    Open,    // "Activate Partition" SET, 1 byte (255 closes)
    Seek,    // "Seek Partition" SET, page as 4 bytes little-endian
    Tell,    // "Seek Partition" GET, answer 4 bytes little-endian
    Read,    // "R/W Partition" GET, answer the 512-byte page
    Write,   // "R/W Partition" SET, exactly 32 bytes
    Erase,   // "Erase Partition" SET
    Flag,    // "Flag Partition" SET, 1 byte
    FWInfo,  // "Current FW info" GET
};

class PartitionChannel
{
public:
    // status: 0 or a negative error code; payload: the answer's bytes for a GET.
    using Answer = std::function<void(int status, const QByteArray &payload)>;
    virtual ~PartitionChannel() = default;

    virtual bool isPortOpen() const = 0;
    // Queues the command; false when it cannot be queued (then `answer` is never called).
    // Otherwise `answer` runs once, on another thread, unless the port closes first.
    virtual bool sendPartitionCommand(PartitionCommand command, const QByteArray &parameter, Answer answer) = 0;
    // The module's model name (identity) and boot-loader revision text.
    virtual QString modelName() const = 0;
    virtual QString zvBslRevision() const = 0;
};

// A running asynchronous operation of the writer. The operation keeps itself alive until it ends;
// dropping the handle does not stop it. cancel() never waits: the operation sends no further
// command, and its `done` is not called once cancel() has returned on the main thread.
class ZorvalinPartitionOperation
{
public:
    void cancel() { m_stop.request_stop(); }
    bool cancelled() const { return m_stop.stop_requested(); }
    std::stop_source stopSource() const { return m_stop; }

private:
    std::stop_source m_stop;
};

class ZorvalinPartitionWriter
{
public:
    static constexpr int kPartitionMain = 1;
    static constexpr int kPartitionSecond = 3;
    static constexpr int kPartitionDescriptors = 4;
    static constexpr int kMaxFileLength = 127999;

    explicit ZorvalinPartitionWriter(std::shared_ptr<PartitionChannel> channel,
                                     std::chrono::milliseconds stepTimeout = std::chrono::seconds(10),
                                     std::stop_token stop = {});

    // Progress text ("Opening: ", page indices, "DONE\n", "PART FLAG: 0x31"...); standard error by default.
    void setProgress(std::function<void(const char *)> progress) { m_progress = std::move(progress); }

    // ---- synchronous steps ----
    int _openPart(uint8_t partition);
    int _closePart();
    int _seekPart(uint32_t page);
    int _erasePart();
    std::optional<QByteArray> _readPagePart();
    int _writePagePart(const QByteArray &page);
    int _flagPart(uint8_t partition);
    uint32_t _tellPart();
    std::optional<QByteArray> _readFWPartitionInfo();

    int _writeFilePart(const QByteArray &data);
    std::optional<QByteArray> _readFilePartLength(qsizetype length);
    int _compareFile(const QByteArray &data);

    // ---- operations (each runs to its end on the calling thread) ----
    int _performWriteFile(const QByteArray &data, uint8_t partition);
    std::pair<int, std::shared_ptr<ZorvalinPartitionInformation>> _performReadPartitionInfo(uint8_t partition);
    int _performWritePartitionInfo(const ZorvalinPartitionInformation &info);
    int _performWriteBinaryData(const QByteArray &data, uint32_t address, const QString &revision, uint8_t partition);
    int _performWriteFirmwareFile(ZorvalinFirmwareFile &package);
    int _performPrepareFirmwareUpdate(ZorvalinFirmwareFile &package);

    // ---- public asynchronous operations ----
    // Each returns null (and does nothing) when refused; otherwise the running operation, whose
    // `done` is called exactly once, on the main thread, with the status (unless it is cancelled).
    using Done = std::function<void(int status)>;
    using InfoDone = std::function<void(int status, std::shared_ptr<ZorvalinPartitionInformation> info)>;
    using Timeout = std::chrono::milliseconds;
    using Operation = std::shared_ptr<ZorvalinPartitionOperation>;
    static constexpr Timeout kStepTimeout = std::chrono::seconds(10);

    // Refused: port not open, no data, or more than kMaxFileLength bytes.
    static Operation writeFile(std::shared_ptr<PartitionChannel> channel, const QByteArray &data, uint8_t partition,
                               Done done, Timeout stepTimeout = kStepTimeout);
    // Refused: port not open. The descriptor is null unless the status is 0.
    static Operation readPartitionInfo(std::shared_ptr<PartitionChannel> channel, uint8_t partition, InfoDone done,
                                       Timeout stepTimeout = kStepTimeout);
    // Refused: port not open or no descriptor.
    static Operation writePartitionInfo(std::shared_ptr<PartitionChannel> channel,
                                        std::shared_ptr<const ZorvalinPartitionInformation> info, Done done,
                                        Timeout stepTimeout = kStepTimeout);
    // Refused: port not open, no path, a package that cannot be read or opened, or one that fails
    // its integrity check.
    static Operation writeFirmware(std::shared_ptr<PartitionChannel> channel, const QString &packagePath, Done done,
                                   Timeout stepTimeout = kStepTimeout);
    // As writeFirmware, then flags partition 1 for the boot loader.
    static Operation prepareFirmwareUpdate(std::shared_ptr<PartitionChannel> channel, const QString &packagePath,
                                           Done done, Timeout stepTimeout = kStepTimeout);
    // Operations still running (for tests and diagnostics).
    static std::size_t runningOperations();

    bool _needsCyFirmware() const;
    // "a.b.c" -> a * 65536 + b * 256 + c; 0 unless three parts, and 0 when a part is 255.
    static int64_t _fwIntegerFromVersion(const QString &text);
    // The flag byte of partition n: n, or (n & 0x0F) | 0x30 when the second image is needed.
    static uint8_t flagByte(uint8_t partition, bool needsCyFirmware);

private:
    int runStep(PartitionCommand command, const QByteArray &parameter, QByteArray *response = nullptr);
    // Sends the commands one after the other, each once the one before has succeeded; the status
    // of the first failure, else 0 (response: the last answer's payload).
    int runChain(PartitionCommand command, std::vector<QByteArray> parameters, QByteArray *response = nullptr);
    void progress(const char *text) const;

    std::shared_ptr<PartitionChannel> m_channel;
    std::chrono::milliseconds m_timeout;
    std::stop_token m_stop;
    std::function<void(const char *)> m_progress;
};
