// Serves an SD image on a pseudo-terminal as an emulated module in normal mode.
//   zv_module_emulator [--image FILE [--first-page N]] [--sessions three|N] [--turnaround-us U] [--frame-us U]
// Prints the pty path on its first line of standard output, then serves until SIGINT/SIGTERM. Without an image it
// serves an empty card; --sessions three builds the three-session fixture image, --sessions N one session of N pages.

#include "tests/support/emulator/ModuleEmulator.h"
#include "tests/support/fixtures/SdImageFixtures.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char **argv) {
    std::string image, sessions;
    unsigned firstPage = 0;
    long turnaroundUs = 0;
    long frameUs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--image")
            image = value();
        else if (arg == "--first-page")
            firstPage = unsigned(std::strtoul(value().c_str(), nullptr, 0));
        else if (arg == "--sessions")
            sessions = value();
        else if (arg == "--turnaround-us")
            turnaroundUs = std::strtol(value().c_str(), nullptr, 0);
        else if (arg == "--frame-us")
            frameUs = std::strtol(value().c_str(), nullptr, 0);
        else {
            std::fprintf(
                stderr,
                "usage: %s [--image FILE [--first-page N]] [--sessions three|N] [--turnaround-us U] [--frame-us U]\n",
                argv[0]);
            return 2;
        }
    }
    zvtest::ModuleEmulator emulator;
    if (!image.empty()) {
        std::ifstream in(image, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", image.c_str());
            return 1;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        emulator.setSdImage(std::move(bytes), firstPage);
    } else if (!sessions.empty()) {
        auto builder = sessions == "three"
                           ? zvtest::SdImageBuilder::threeSessions()
                           : zvtest::SdImageBuilder::oneSession(uint32_t(std::strtoul(sessions.c_str(), nullptr, 0)));
        emulator.setSdImage(builder.image(), builder.firstPage());
    }
    emulator.setTurnaround(std::chrono::microseconds(turnaroundUs));
    emulator.setFrameInterval(std::chrono::microseconds(frameUs));
    if (!emulator.start()) {
        std::fprintf(stderr, "no pseudo-terminal available\n");
        return 1;
    }
    std::printf("%s\n", emulator.path().c_str());
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!stopRequested)
        ::poll(nullptr, 0, 200);
    emulator.unplug();
    return 0;
}
