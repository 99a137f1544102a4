// A module's main processor in its USB boot loader, as TI publishes the USB BSL protocol: HID reports
// [0x3F, length, core command...] in, [0x3F, length, 0x3A data | 0x3B message] out.
//
// The simulator starts in the ROM BSL, which knows only RX PASSWORD, RX DATA BLOCK FAST and LOAD PC.
// A wrong password mass-erases the code flash, as the chip does. LOAD PC to 0x2504 with the RAM BSL's
// version bytes at 0x2500 starts the RAM BSL: the device drops off the bus and appears again (the test
// attaches a new socket), now with the full command set (data blocks, erase, CRC CHECK, TX BSL VERSION).
// A write that breaks the PMM password (PMMCTL0 high byte at 0x0121 other than 0xA5) forces a
// brown-out reset: the device drops off the bus and runs its application.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

class BslSimulator {
public:
    enum class Mode { RomBsl, RamBsl, Application };
    enum class Event { RamBslStarted, ApplicationStarted, Reset, RomBslRestarted };

    static constexpr std::uint32_t kMemorySize = 0x24400;
    static constexpr std::uint32_t kFlashStart = 0x4400;  // code flash up to kMemorySize
    static constexpr std::uint32_t kRamStart = 0x2400;
    static constexpr std::uint32_t kRamEnd = 0x4400;
    static constexpr std::uint32_t kPasswordAddress = 0xFFE0;
    static constexpr std::size_t kReportSize = 64;

    BslSimulator();
    ~BslSimulator();
    BslSimulator(const BslSimulator &) = delete;
    BslSimulator &operator=(const BslSimulator &) = delete;

    // Plugs the device in: makes a socket pair, serves one end and returns the other (the caller owns
    // it). A device still attached is first unplugged.
    int attach();
    // Unplugs the device (closes the served end).
    void detach();
    bool attached() const;

    Mode mode() const;
    void setMode(Mode mode);

    // Memory as the processor sees it (flash erased to 0xFF at start).
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length) const;
    void write(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
    void setPassword(const std::array<std::uint8_t, 32> &password);  // the vectors at 0xFFE0

    // Fault injection.
    void setRamRefusesPassword(bool refuse);  // the RAM BSL answers every password with 0x05
    // A RAM BSL that refuses every password and then falls back to the ROM BSL (drops off the bus).
    void setRamBslFallsBackOnPassword(bool fallBack);
    void setSilent(bool silent);  // no answer report at all
    // Replaces the answer to a core command (the command's bytes in; nullopt keeps the real answer).
    void setAnswerFilter(std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t> &)>);

    // Called on the simulator's thread after the device has dropped off the bus.
    void setEventHandler(std::function<void(Event)> handler);

    int massErases() const;
    int passwordAttempts() const;
    std::vector<std::uint8_t> commandsSeen() const;  // the command byte of every core command, in order
    std::size_t reportsReceived() const;

    // The CRC the chip computes for CRC CHECK (CCITT, seed 0xFFFF), bit by bit.
    static std::uint16_t crc(const std::uint8_t *data, std::size_t length);

private:
    void serve(int fd, int stopFd);
    // Handles one core command; fills the answer payload (without the report header), or leaves it
    // empty when the command gets no answer. Returns the event to raise after answering, if any.
    std::optional<Event> handle(const std::vector<std::uint8_t> &cmd, std::vector<std::uint8_t> &answer);
    void massErase();
    void storeBytes(std::uint32_t address, const std::uint8_t *data, std::size_t length, std::optional<Event> &event);
    void stopThread();

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> memory_;
    Mode mode_ = Mode::RomBsl;
    bool unlocked_ = false;
    bool ramRefusesPassword_ = false;
    bool ramFallsBack_ = false;
    bool silent_ = false;
    int massErases_ = 0;
    int passwordAttempts_ = 0;
    std::vector<std::uint8_t> commands_;
    std::size_t reports_ = 0;
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t> &)> filter_;
    std::function<void(Event)> eventHandler_;

    std::mutex threadsMutex_;
    std::thread thread_;
    std::vector<std::thread> retired_;  // serving threads that re-plugged the device and are ending
    int stopFd_ = -1;
    std::atomic<bool> attached_{false};
};

// A stand-in for TI's RAM BSL image with the published layout: blocks at 0x2500 (starting with the
// version bytes 00 05 04 34; entry point 0x2504), 0x2576 and 0xFFFE, TI-TXT with CR LF line ends.
std::string syntheticRamBslText();

}  // namespace zvtest
