/*
 * Bridges SIGTERM and SIGINT to a Qt signal through a pipe kept in file-scope statics. The handler
 * writes the signal number as one byte, a QSocketNotifier on the read end calls drain on the event
 * loop, and drain emits quitRequested. The pipe descriptors also mark that a watcher already owns
 * the handlers.
 */
#include "zvservices/ui/ZVQuitSignalWatcher.h"

#include "zvservices/foundation/ZVLogger.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace zvservices {

namespace {

constexpr std::array<int, 2> kSignals{SIGTERM, SIGINT};
int pipeFds[2] = {-1, -1};
struct sigaction previous[kSignals.size()];

void onSignal(int signalNumber) {
    // write may set errno; restoring it keeps the interrupted code's errno intact.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing else is safe here; a full pipe already holds a request to quit.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

ZVQuitSignalWatcher::ZVQuitSignalWatcher(QObject *parent) : QObject(parent) {
    if (pipeFds[0] >= 0) {
        ZVLOG("A quit signal watcher exists already; this one watches nothing");
        return;
    }
    // Non-blocking ends: the handler's write never stalls on a full pipe, and drain's read loop
    // stops once the pipe is empty.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ZVLOG("Cannot watch SIGTERM and SIGINT: no pipe (errno %d)", errno);
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &action, &previous[i]);
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ZVQuitSignalWatcher::drain);
}

ZVQuitSignalWatcher::~ZVQuitSignalWatcher() {
    if (!notifier_)
        return;
    for (size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &previous[i], nullptr);
    delete notifier_;
    notifier_ = nullptr;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void ZVQuitSignalWatcher::drain() {
    unsigned char byte = 0;
    int last = 0;
    // Several signals may have queued; only the last byte read is reported, and a zero byte emits
    // nothing.
    while (::read(pipeFds[0], &byte, 1) == 1)
        last = byte;
    if (last != 0)
        emit quitRequested(last);
}

}  // namespace zvservices
