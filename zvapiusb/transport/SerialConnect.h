#pragma once
// One raw serial port: opening in full raw mode, a reader thread that hands every received chunk
// to its delegate, and writes that are complete packets or fail at once.
//
// Thread contract:
//  - activate()/desactivate() may be called from any thread; they hold the port mutex. activate()
//    tries a node that is busy for a moment again (Options: up to openAttempts tries with
//    attemptPause between them), so it is never called on the main thread: a module's port is
//    opened on a thread of its own (cdcDeviceManager).
//  - sendSerialBytes() may be called from any thread (the device worker writes directly); it holds
//    the port mutex, so a write never interleaves with another write or with closing the fd.
//  - One thread at a time reads the line. By default that is the reader thread, which hands every
//    received chunk to the delegate, then once "hung up" when the line reports POLLHUP/EIO (the
//    module went away); it stops reading after a hang-up. A thread that expects bytes (the device
//    worker while a reply is due) may take reading over with holdReading(): the reader thread
//    then leaves the line alone, and the holder reads with readHeldNow() and readHeldUntil()
//    (nothing reaches the delegate) until releaseReading(), when the reader thread reads again.
//    Bytes are taken in line order across the hand-overs. A hang-up the holder sees is reported
//    by the reader thread once reading has been released.
//  - desactivate() wakes the reader and a holder waiting in readHeldUntil() (through the port's
//    stop eventfd, or the holder's own eventfd when it gave one), waits until every read beside
//    the reader thread's has ended, lets the reader stop and joins it before the fd is closed, so
//    none can read a reused descriptor number. Called on the reader thread (from a delegate
//    callback) it closes the fds and the reader ends when the callback returns; the library's
//    joiner joins it then (ThreadJoiner.h), as it does when the port goes on its reader.
//  - Test-only hooks live in SerialConnectTesting.h.

#include "zvapiusb/protocol/ZvApiExport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace zvapiusb {

/// Opens a device node read/write, non-blocking, not as controlling terminal, exclusive (TIOCEXCL),
/// and puts it in full raw mode (cfmakeraw: no CR/LF translation, no flow control, no echo)
/// at `speed` baud, 8N1, receiver on, modem lines ignored. Returns the descriptor (>= 0), or -1 when
/// the open fails, -2 when the attributes cannot be read, -3 when they cannot be applied; on -2/-3
/// the descriptor is closed before returning. On failure errno tells why.
ZVAPIUSB_EXPORT int serialport_init(const char *path, int speed);

class SerialTransport;

/// Receiver of a port's events (called on the port's reader thread).
class ZVAPIUSB_EXPORT SerialConnectProtocol {
public:
    virtual ~SerialConnectProtocol() = default;
    /// A non-empty chunk of received bytes.
    virtual void SerialConnectDidReceivedData(SerialTransport &port, const uint8_t *bytes, std::size_t length) = 0;
    /// The line hung up (POLLHUP, POLLERR or EIO): nothing more will be read.
    virtual void SerialConnectDidHangUp(SerialTransport &port) { (void)port; }
};

/// Status codes of a write.
enum SerialWriteStatus : int {
    SerialWriteDone = 0,
    SerialWritePortGone = -4098,  ///< the port is not active or the line failed
    SerialWriteTimedOut = -4099,  ///< the line did not take the bytes within the write time-out
};

/// What one read by the holder of reading found.
struct HeldRead {
    enum Outcome {
        Bytes,     ///< `length` bytes were read
        Nothing,   ///< no bytes yet (the line is empty now, or the wait was interrupted)
        Woken,     ///< the caller's own eventfd is readable (it is not read here)
        TimedOut,  ///< the deadline passed
        Closed,    ///< the port is closed, or reading is not held (any more)
        HungUp,    ///< the line hung up; release reading so that the reader reports it
    } outcome = Nothing;
    std::size_t length = 0;
};

/// The byte-stream interface under a normal-mode device. SerialConnect is the termios one;
/// tests may put anything else behind it.
class ZVAPIUSB_EXPORT SerialTransport {
public:
    virtual ~SerialTransport() = default;
    virtual bool activate() = 0;
    virtual bool desactivate() = 0;
    virtual bool activated() const = 0;
    /// Writes all `length` bytes as one packet, or fails (SerialWriteStatus).
    virtual int sendSerialBytes(const uint8_t *bytes, std::size_t length) = 0;
    /// The delegate is held weakly; it is called on the reader thread.
    virtual void setDelegate(std::weak_ptr<SerialConnectProtocol> delegate) = 0;
    virtual std::string deviceNameString() const = 0;
    virtual void setBaudrate(int baudrate) = 0;
    virtual int baudrate() const = 0;

    /// Takes reading over from the reader thread (see the thread contract); false when the port is
    /// not active or the transport cannot hand reading over: then the delegate gets every byte.
    virtual bool holdReading() { return false; }
    /// Hands reading back to the reader thread (nothing when it is not held).
    virtual void releaseReading() {}
    /// By the holder of reading: takes up to `capacity` bytes the line holds now, without waiting:
    /// Bytes, Nothing (an empty line), Closed or HungUp.
    virtual HeldRead readHeldNow(uint8_t *buffer, std::size_t capacity) {
        (void)buffer, (void)capacity;
        return {HeldRead::Closed, 0};
    }
    /// By the holder of reading: waits until bytes arrive, the port closes, `wakeFd` (an eventfd
    /// of the caller's, or -1) becomes readable or `deadline` passes, then reads up to `capacity`
    /// bytes. A line that polls readable but gives no bytes has hung up.
    virtual HeldRead readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                                   std::chrono::steady_clock::time_point deadline) {
        (void)buffer, (void)capacity, (void)wakeFd, (void)deadline;
        return {HeldRead::Closed, 0};
    }
};

class ZVAPIUSB_EXPORT SerialConnect final : public SerialTransport, public std::enable_shared_from_this<SerialConnect> {
public:
    struct Options {
        int openAttempts = 500;                      ///< tries of a node that is busy for a moment (NodeOpen.h)
        std::chrono::milliseconds attemptPause{10};  ///< pause after a failed try
        /// Opens the node (serialport_init unless set; tests put the system's refusals here).
        std::function<int(const char *path, int speed)> openPort;
        /// Once stop is requested, activate() tries no more (the module has gone meanwhile).
        std::stop_token openStop;
        std::chrono::milliseconds writeTimeout{2000};  ///< a write that cannot finish fails
    };

    static std::shared_ptr<SerialConnect> serialConnectWithDeviceName(const std::string &path);
    static std::shared_ptr<SerialConnect> serialConnectWithDeviceName(const std::string &path, Options options);
    ~SerialConnect() override;

    SerialConnect(const SerialConnect &) = delete;
    SerialConnect &operator=(const SerialConnect &) = delete;

    bool activate() override;
    bool desactivate() override;
    bool activated() const override;
    /// Why the last activate() failed: an errno value (0: it did not fail, or no reason is known).
    int openError() const;
    int sendSerialBytes(const uint8_t *bytes, std::size_t length) override;
    /// Bytes that are available right now, without waiting (empty when inactive or while reading
    /// is held). Not from the delegate's callbacks.
    std::string read();
    void setDelegate(std::weak_ptr<SerialConnectProtocol> delegate) override;
    std::string deviceNameString() const override { return path_; }
    void setBaudrate(int baudrate) override;
    int baudrate() const override;
    bool holdReading() override;
    void releaseReading() override;
    HeldRead readHeldNow(uint8_t *buffer, std::size_t capacity) override;
    HeldRead readHeldUntil(uint8_t *buffer, std::size_t capacity, int wakeFd,
                           std::chrono::steady_clock::time_point deadline) override;
    /// The port has disappeared: deactivates it.
    void disconnected();

private:
    friend class SerialConnectTesting;
    class ReadBesideReader;
    SerialConnect(std::string path, Options options);
    /// One read() of the line by a thread beside the reader thread; `pollSaidReadable`: an empty
    /// read is the end of the line (else, in raw mode, just an empty line).
    static HeldRead readLine(int fd, uint8_t *buffer, std::size_t capacity, bool pollSaidReadable);
    void readerLoop(int fd, int stopFd, int nudgeFd, std::shared_ptr<std::atomic<bool>> stop);
    bool desactivateLocked(std::unique_lock<std::mutex> &lock);
    void nudgeReaderLocked();

    const std::string path_;
    const Options options_;
    mutable std::mutex mutex_;  // the port mutex: state, fds, writes
    int fd_ = -1;
    int baudrate_ = 9600;
    bool activated_ = false;
    int openError_ = 0;
    std::thread reader_;
    std::shared_ptr<std::atomic<bool>> stopReader_;

    // Who reads. Never held across a read or a write, so the reader thread never waits for a
    // write (a module that floods while a write waits for room must still be read).
    std::mutex holdMutex_;
    std::condition_variable readsBesideReaderEnded_;
    int readFd_ = -1;   // the line, for reading; -1 once closing
    int stopFd_ = -1;   // written once by desactivate(); never read
    int nudgeFd_ = -1;  // tells the reader thread that reading was held or came back to it
    bool held_ = false;
    uint64_t takenOver_ = 0;     // times another thread took the line: a poll of the reader's is stale once it moved
    int readsBesideReader_ = 0;  // threads reading the line beside the reader thread: the holder, read()
    int holderWakeFd_ = -1;      // the eventfd of a holder waiting in readHeldUntil(): closing writes it
    // Held by the reader thread from taking bytes to handing them over, and by holdReading() and
    // read(): they wait for a chunk the reader has taken to be delivered first.
    std::mutex readMutex_;

    std::mutex delegateMutex_;
    std::weak_ptr<SerialConnectProtocol> delegate_;

    // Tests only (SerialConnectTesting.h); set before activate().
    std::function<void(bool lineReadable)> readerPolled_;
};

}  // namespace zvapiusb
