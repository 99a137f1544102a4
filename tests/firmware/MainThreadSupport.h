// Shared by the firmware tests whose answers come on the main thread: the application object, the
// wait that serves the main thread until a condition holds, and the main-thread check.
#pragma once

#include "tests/support/testutils/EventLoopWait.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>
#include <optional>

namespace updatetest {

inline QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "firmware_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return instance ? *instance : *QCoreApplication::instance();
}

// Waiting while the main event loop runs: the one wait of zv_testutils.
using zvtest::waitFor;

inline bool onTheMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// What an asynchronous call answered, and whether the answer came on the main thread.
template <typename Result>
struct Answer {
    std::optional<Result> result;
    bool onMainThread = false;

    std::function<void(const Result &)> callback() {
        return [this](const Result &r) {
            result = r;
            onMainThread = onTheMainThread();
        };
    }
    bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        return waitFor([this] { return result.has_value(); }, deadline);
    }
};

}  // namespace updatetest
