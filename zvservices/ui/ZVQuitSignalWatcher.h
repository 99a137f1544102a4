#pragma once
// Turns SIGTERM and SIGINT into an ordinary request to quit, delivered on the main thread's
// event loop: the signal handler only writes the signal number to a pipe, whose read end sits on
// a QSocketNotifier. One watcher per process; its destructor puts the previous handlers back.

#include <QObject>

class QSocketNotifier;

namespace zvservices {

class ZVQuitSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit ZVQuitSignalWatcher(QObject *parent = nullptr);
    ~ZVQuitSignalWatcher() override;

    /// False when the pipe or the handlers could not be set up (the signals then keep their
    /// default action).
    bool isActive() const { return notifier_ != nullptr; }

signals:
    /// SIGTERM or SIGINT arrived (signalNumber says which).
    void quitRequested(int signalNumber);

private:
    void drain();

    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace zvservices
