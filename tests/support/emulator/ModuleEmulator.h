#pragma once
// A module in normal mode on a pseudo-terminal. It reads query packets from the pty master,
// answers them from its own copy of the command table (reply framing is done here, not by the
// library's codec, so a codec fault cannot hide in both) and can misbehave on request: delays,
// dropped replies, error replies, garbage before replies, replies split across writes, late
// replies, unplug at a chosen query, and bytes sent unasked (stray replies, floods, noise).
// Like the module's single loop, it answers in order: a reply never overtakes the reply of an
// earlier query, so a slow answer delays the ones after it.
//
// Commands are handlers keyed by letter. The standard set lives in EmulatorCoreCommands.cpp; a
// further set can live in a file of its own that registers an installer with
// ZV_EMULATOR_COMMAND_SET (see the end of this header); every emulator calls every installer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

/// One query as the emulator received it.
struct EmulatedQuery {
    uint8_t start = '?';  ///< '?' GET, '!' SET
    uint8_t letter = 0;
    std::vector<uint8_t> parameters;
    bool isSet() const { return start == '!'; }
};

/// What a command handler answers.
struct EmulatedReply {
    enum Kind { Payload, Error, Silent, Raw } kind = Payload;
    std::vector<uint8_t> payload;  ///< Payload: the reply payload; Raw: the exact bytes to send
    uint16_t errorCode = 0;        ///< Error: the module's code (sent little-endian after "E")

    static EmulatedReply payloadOf(std::vector<uint8_t> bytes) { return {Payload, std::move(bytes), 0}; }
    static EmulatedReply empty() { return {Payload, {}, 0}; }
    static EmulatedReply error(uint16_t code) { return {Error, {}, code}; }
    static EmulatedReply silent() { return {Silent, {}, 0}; }
};

/// How to deliver the answer to one query (the misbehaviour knobs).
struct ReplyPlan {
    std::chrono::microseconds delay{0};         ///< before the reply is written (late replies too)
    bool drop = false;                          ///< no reply at all
    std::optional<uint16_t> errorCode;          ///< answer with an error reply instead
    std::vector<uint8_t> garbageBefore;         ///< bytes written before the reply
    std::size_t splitEvery = 0;                 ///< write the reply in pieces of this size (0: whole)
    std::chrono::microseconds splitPause{200};  ///< pause between pieces
    bool unplug = false;                        ///< close the pty instead of answering
};

/// Emulated module state; handlers read and change it with the emulator's state lock held.
struct EmulatedModuleState {
    std::string info = "ZV-M1,ZV0000000000000042,2.1,3.4.5,0123456789AB";  ///< Info reply text
    std::vector<uint8_t> rcInfo = {'0', '7'};
    std::vector<uint8_t> zvBslInfo = std::vector<uint8_t>(128, 0);
    uint8_t battery = 0xE4;  ///< level 100, charging
    uint16_t rawBattery = 3987;
    uint8_t coreTemperature = 31;
    uint16_t rawCoreTemperature = 1234;
    uint64_t clock = 0;  ///< device time; set by SET H
    uint32_t defaultUser = 0;
    uint16_t diagnostic = 0x001F;
    std::vector<uint8_t> coreInformation = std::vector<uint8_t>(24, 0x21);
    std::vector<uint8_t> coreStatus = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
    std::string bluetoothInfo = "\"Maker\",\"1.0\",\"2.0\",\"3.0\",\"HW\"";
    uint8_t charger = 1;
    bool recording = false;
    int identifyCount = 0;
    int eraseCount = 0;
    int factoryCount = 0;
    std::vector<uint8_t> currentFirmwareInfo = std::vector<uint8_t>(68, 0);
    /// The SD card, page 0 first (512 bytes a page), and its recorded range.
    std::vector<uint8_t> sdImage;
    uint32_t recordedFirstPage = 0;
    uint32_t recordedPageCount = 0;
    /// Free for command sets added elsewhere (partition emulation...).
    std::map<std::string, std::vector<uint8_t>> extra;
};

class ModuleEmulator {
public:
    using Handler = std::function<EmulatedReply(ModuleEmulator &, EmulatedModuleState &, const EmulatedQuery &)>;
    using Planner = std::function<ReplyPlan(const EmulatedQuery &, int index)>;

    ModuleEmulator();
    ~ModuleEmulator();
    ModuleEmulator(const ModuleEmulator &) = delete;
    ModuleEmulator &operator=(const ModuleEmulator &) = delete;

    /// Opens the pty and starts serving; false when no pty can be had.
    bool start();
    /// The pty's slave path (what the host opens).
    std::string path() const { return path_; }
    /// Closes the pty (the host sees a hang-up); the emulator stops serving.
    void unplug();
    bool unplugged() const;

    /// Loads an SD image; the recorded range becomes [firstPage, last page of the image].
    void setSdImage(std::vector<uint8_t> image, uint32_t recordedFirstPage);
    /// Runs `fn` with the state lock held.
    void withState(const std::function<void(EmulatedModuleState &)> &fn);

    /// Installs or replaces the handler of a letter (both directions); the handler decides per direction.
    void setHandler(uint8_t letter, Handler handler);
    /// Per-query delivery plan (called with the state lock not held); nullptr: answer normally.
    void setPlanner(Planner planner);
    /// Delay of every reply (the USB turnaround), added to the plan's delay.
    void setTurnaround(std::chrono::microseconds delay);
    /// USB frame interval: a reply leaves at the first frame boundary after it is ready, so at
    /// most one request/reply pair fits in a frame (0: no framing).
    void setFrameInterval(std::chrono::microseconds interval);
    /// Bytes sent unasked: `chunk` is called again and again on the serving thread and each chunk
    /// is written whole between replies, every `interval` (0: as fast as the host takes them).
    /// nullptr stops it.
    using NoiseSource = std::function<std::vector<uint8_t>()>;
    void setNoise(NoiseSource chunk, std::chrono::microseconds interval = std::chrono::microseconds(0));
    /// Unasked bytes written so far.
    uint64_t noiseBytesWritten() const;

    /// Queries received so far, in arrival order.
    std::vector<EmulatedQuery> receivedQueries() const;
    std::size_t receivedCount() const;
    /// Waits until at least n queries arrived (false after the timeout).
    bool waitForQueries(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    /// Parameter bytes the module expects after a (start, letter) pair; -1 for a pair it ignores.
    static int parameterLength(uint8_t start, uint8_t letter);
    /// Reply payload length of a (start, letter) pair as the command table gives it:
    /// -1 none (never answered), 0 to CR, else the fixed length.
    static int replyLength(uint8_t start, uint8_t letter);

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
        std::chrono::microseconds splitPause;
        std::size_t splitEvery;
        bool unplug;
    };
    void serve();
    void parseInput();
    void handle(const EmulatedQuery &query);
    std::vector<uint8_t> frame(const EmulatedQuery &query, const EmulatedReply &reply) const;
    void writeAll(const std::vector<uint8_t> &bytes, std::size_t splitEvery, std::chrono::microseconds pause);
    void closeLocked();
    void writeNoiseIfDue();

    mutable std::mutex stateMutex_;
    EmulatedModuleState state_;
    std::map<uint8_t, Handler> handlers_;

    mutable std::mutex ioMutex_;
    std::condition_variable queriesCv_;
    int master_ = -1;
    int slave_ = -1;
    int wakeFd_ = -1;
    std::string path_;
    bool unplugged_ = false;
    bool stopping_ = false;
    Planner planner_;
    std::chrono::microseconds turnaround_{0};
    std::chrono::microseconds frameInterval_{0};
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDue_{};  // when the latest reply leaves
    NoiseSource noise_;
    std::chrono::microseconds noiseInterval_{0};
    std::chrono::steady_clock::time_point noiseDue_{};
    uint64_t noiseBytes_ = 0;
    std::vector<EmulatedQuery> received_;
    std::vector<uint8_t> input_;
    std::vector<Pending> pending_;
    std::thread thread_;
};

/// Holds a module's answers back until the test lets them go, so that a test can act while a
/// query surely waits for its answer: a planner calls hold() for the queries to keep waiting;
/// the serving thread waits there, so the answers after it wait too, as on the module's single
/// loop. A gate never opened lets go after 30 s, so a failed test still ends.
class ReplyGate {
public:
    /// In a planner, on the serving thread: waits until the gate is open.
    void hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    /// Lets every held answer, and every later one, go.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    /// Whether a query has been held (tests wait for it with zvtest::waitFor where the event loop
    /// must run meanwhile).
    bool holding() {
        std::lock_guard lock(mutex_);
        return held_ > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int held_ = 0;
};

/// Command-set installers run by every new emulator (see ZV_EMULATOR_COMMAND_SET).
using EmulatorCommandSet = void (*)(ModuleEmulator &);
bool registerEmulatorCommandSet(EmulatorCommandSet installer);

/// In a .cpp of this folder: ZV_EMULATOR_COMMAND_SET(installMyCommands) registers
/// `void installMyCommands(ModuleEmulator &)`.
#define ZV_EMULATOR_COMMAND_SET(fn)                                                                                    \
    static const bool zvEmulatorCommandSet_##fn = ::zvtest::registerEmulatorCommandSet(&fn)

/// Little-endian helpers for handlers.
std::vector<uint8_t> leBytes(uint64_t value, int count);
uint64_t leValue(const std::vector<uint8_t> &bytes, std::size_t offset, int count);

}  // namespace zvtest
