// Put into ZvServices with LD_PRELOAD by the whole-program test of a stop after an internal error:
// the program's first call of QCoreApplication::exit() throws, as an internal error in the event
// loop would, and every later call is Qt's own.
#include <QCoreApplication>

#include <atomic>
#include <dlfcn.h>
#include <stdexcept>

void QCoreApplication::exit(int returnCode) {
    static std::atomic<bool> thrown{false};
    if (!thrown.exchange(true))
        throw std::runtime_error("the test's internal error");
    using Exit = void (*)(int);
    static const auto qtExit = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "_ZN16QCoreApplication4exitEi"));
    qtExit(returnCode);
}
