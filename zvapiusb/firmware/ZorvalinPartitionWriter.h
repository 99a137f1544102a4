// Writing firmware images into the module's SD partitions for its own boot loader.
//
// Partition 1 takes the main processor's image, partition 3 the second processor's, and
// partition 4 holds one descriptor page per partition. Every step sends one partition command
// and waits (on the caller's thread, which must not be the one that delivers answers) for its
// answer or for the step time-out (10 s; injectable). A page is written as sixteen 32-byte
// commands; the pages of a file go out as one run of such commands, each sent from the answer to
// the one before (so the waiting thread is not woken per page), and are read back the same way and
// compared by MD5 before a descriptor goes back to complete.
//
// Results: every step and operation returns a ZvResult; a failure is a status of the device
// domain (statusOf() gives the number): a module error code passed up unchanged, -4100 (port
// closed), -4365 (no answer in time), -4097 (stopped) or -1 (read-back mismatch, no usable
// descriptor, nothing to write). Its context says what failed on which module; a composite step
// wraps the failing step's error as its cause and keeps its code.
//
// The module side is reached through PartitionChannel, so the writer runs over the device
// object's command session in the library and over an in-memory store in tests.
//
// Threads: the steps and the _perform operations run on the calling thread and block it while
// they wait (never call them on the main thread). A writer made with a stop token stops before its
// next command, and wakes from a wait, once stop is requested (-4097). The public asynchronous
// operations run on a thread of their own, owned by the library and joined, and call their `done`
// on the main thread (the thread of the QCoreApplication; with no application object, on the
// operation's own thread).
#pragma once

#include "zvapiusb/device/ZorvalinPartitionInformation.h"
#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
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

class ZVAPIUSB_EXPORT PartitionChannel {
public:
    // status: 0 or a negative error code; payload: the answer's bytes for a GET.
    using Answer = std::function<void(int status, const QByteArray &payload)>;
    virtual ~PartitionChannel() = default;

    virtual bool isPortOpen() const = 0;
    // Queues the command; false when it cannot be queued (then `answer` is never called).
    // Otherwise `answer` runs once, on another thread (the device's query thread), unless the
    // port closes first.
    virtual bool sendPartitionCommand(PartitionCommand command, const QByteArray &parameter, Answer answer) = 0;
    // The module's model name (identity) and boot-loader revision text.
    virtual QString modelName() const = 0;
    virtual QString zvBslRevision() const = 0;
    // How errors name the module ("ZV0000000000000042"); empty when unknown.
    virtual std::string moduleName() const { return {}; }
};

// A running asynchronous operation of the writer. The operation keeps itself alive until it ends;
// dropping the handle does not stop it. cancel() never waits: the operation sends no further
// command, and its `done` is not called once cancel() has returned on the main thread.
class ZVAPIUSB_EXPORT ZorvalinPartitionOperation {
public:
    void cancel() { m_stop.request_stop(); }
    bool cancelled() const { return m_stop.stop_requested(); }
    std::stop_source stopSource() const { return m_stop; }

private:
    std::stop_source m_stop;
};

class ZVAPIUSB_EXPORT ZorvalinPartitionWriter {
public:
    static constexpr int kPartitionMain = 1;
    static constexpr int kPartitionSecond = 3;
    static constexpr int kPartitionDescriptors = 4;
    static constexpr int kMaxFileLength = 127999;

    using Step = zvapiusb::ZvResult<void>;
    using Descriptor = std::shared_ptr<ZorvalinPartitionInformation>;

    explicit ZorvalinPartitionWriter(std::shared_ptr<PartitionChannel> channel,
                                     std::chrono::milliseconds stepTimeout = std::chrono::seconds(10),
                                     std::stop_token stop = {});

    // Progress text ("Opening: ", page indices, "DONE\n", "PART FLAG: 0x31"...); standard error by default.
    void setProgress(std::function<void(const char *)> progress) { m_progress = std::move(progress); }

    // ---- synchronous steps ----
    [[nodiscard]] Step _openPart(uint8_t partition);
    [[nodiscard]] Step _closePart();
    [[nodiscard]] Step _seekPart(uint32_t page);
    [[nodiscard]] Step _erasePart();
    [[nodiscard]] zvapiusb::ZvResult<QByteArray> _readPagePart();
    [[nodiscard]] Step _writePagePart(const QByteArray &page);
    [[nodiscard]] Step _flagPart(uint8_t partition);
    [[nodiscard]] zvapiusb::ZvResult<uint32_t> _tellPart();
    [[nodiscard]] zvapiusb::ZvResult<QByteArray> _readFWPartitionInfo();

    [[nodiscard]] Step _writeFilePart(const QByteArray &data);
    [[nodiscard]] zvapiusb::ZvResult<QByteArray> _readFilePartLength(qsizetype length);
    [[nodiscard]] Step _compareFile(const QByteArray &data);

    // ---- operations (each runs to its end on the calling thread) ----
    [[nodiscard]] Step _performWriteFile(const QByteArray &data, uint8_t partition);
    [[nodiscard]] zvapiusb::ZvResult<Descriptor> _performReadPartitionInfo(uint8_t partition);
    [[nodiscard]] Step _performWritePartitionInfo(const ZorvalinPartitionInformation &info);
    [[nodiscard]] Step _performWriteBinaryData(const QByteArray &data, uint32_t address, const QString &revision,
                                               uint8_t partition);
    [[nodiscard]] Step _performWriteFirmwareFile(const ZorvalinFirmwareFile &package);
    [[nodiscard]] Step _performPrepareFirmwareUpdate(const ZorvalinFirmwareFile &package);

    // ---- public asynchronous operations ----
    // Each returns the running operation, or why it was refused (nothing done); `done` is called
    // exactly once, on the main thread, with the result (unless the operation is cancelled).
    using Done = std::function<void(const Step &result)>;
    using InfoDone = std::function<void(const zvapiusb::ZvResult<Descriptor> &result)>;
    using Timeout = std::chrono::milliseconds;
    using Operation = std::shared_ptr<ZorvalinPartitionOperation>;
    static constexpr Timeout kStepTimeout = std::chrono::seconds(10);

    // Refused: port not open, no data, or more than kMaxFileLength bytes.
    [[nodiscard]] static zvapiusb::ZvResult<Operation> writeFile(std::shared_ptr<PartitionChannel> channel,
                                                                 const QByteArray &data, uint8_t partition, Done done,
                                                                 Timeout stepTimeout = kStepTimeout);
    // Refused: port not open.
    [[nodiscard]] static zvapiusb::ZvResult<Operation> readPartitionInfo(std::shared_ptr<PartitionChannel> channel,
                                                                         uint8_t partition, InfoDone done,
                                                                         Timeout stepTimeout = kStepTimeout);
    // Refused: port not open or no descriptor.
    [[nodiscard]] static zvapiusb::ZvResult<Operation>
    writePartitionInfo(std::shared_ptr<PartitionChannel> channel,
                       std::shared_ptr<const ZorvalinPartitionInformation> info, Done done,
                       Timeout stepTimeout = kStepTimeout);
    // Refused: port not open, no path, a package that cannot be read or opened, or one that fails
    // its integrity check.
    [[nodiscard]] static zvapiusb::ZvResult<Operation> writeFirmware(std::shared_ptr<PartitionChannel> channel,
                                                                     const QString &packagePath, Done done,
                                                                     Timeout stepTimeout = kStepTimeout);
    // As writeFirmware, then flags partition 1 for the boot loader.
    [[nodiscard]] static zvapiusb::ZvResult<Operation> prepareFirmwareUpdate(std::shared_ptr<PartitionChannel> channel,
                                                                             const QString &packagePath, Done done,
                                                                             Timeout stepTimeout = kStepTimeout);
    // Operations still running (for tests and diagnostics).
    static std::size_t runningOperations();

    bool _needsCyFirmware() const;
    // "a.b.c" -> a * 65536 + b * 256 + c; 0 unless three parts, and 0 when a part is 255.
    static int64_t _fwIntegerFromVersion(const QString &text);
    // The flag byte of partition n: n, or (n & 0x0F) | 0x30 when the second image is needed.
    static uint8_t flagByte(uint8_t partition, bool needsCyFirmware);

private:
    // One command and its answer: success, or the status as an error whose context is `what`.
    Step runStep(PartitionCommand command, const QByteArray &parameter, const std::string &what,
                 QByteArray *response = nullptr);
    // Sends the commands one after the other, each once the one before has succeeded; the first
    // failure, else success (response: the last answer's payload; payloads: every answer's, in
    // order; succeeded: how many were answered with success).
    Step runChain(PartitionCommand command, std::vector<QByteArray> parameters, const std::string &what,
                  QByteArray *response = nullptr, std::vector<QByteArray> *payloads = nullptr,
                  size_t *succeeded = nullptr);
    // Progress text of pages written or read back: their indices, "<last> " for a last partial page.
    void pagesDone(qsizetype whole, bool last) const;
    static std::string pageName(qsizetype page, qsizetype whole);
    // "<what> of <module>" for errors.
    std::string onModule(const std::string &what) const;
    void progress(const char *text) const;

    std::shared_ptr<PartitionChannel> m_channel;
    std::chrono::milliseconds m_timeout;
    std::stop_token m_stop;
    std::function<void(const char *)> m_progress;
};
