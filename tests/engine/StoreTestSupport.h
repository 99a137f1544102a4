#pragma once
// Shared pieces of the local store tests: a temporary data home, a capture of the shared log,
// complete sessions, a decimal-comma locale, and a way to meet permissions as root does not.

#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionFileRepository.h"
#include "zvservices/foundation/ZVLogger.h"
#include "zvservices/foundation/ZVSession.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Readable QString values in assertion messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace zvtest {

using zvapiusb::ZorvalinTime;
using zvservices::ZVSession;
using zvservices::ZVSessionFileRepository;

// Every line of the shared logger, kept for the test to look at.
class LogCapture : public zvservices::ZVLogOutput {
public:
    static std::shared_ptr<LogCapture> install() {
        auto capture = std::make_shared<LogCapture>();
        zvservices::ZVLogger::sharedInstance().addOutput(capture);
        zvservices::ZVLogger::turnLogOn();
        return capture;
    }
    void logMessage(const zvservices::ZVLogMessage &message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ << message.text;
    }
    QStringList lines() {
        zvservices::ZVLogger::sharedInstance().flush();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const QString &part) { return !lines().filter(part).isEmpty(); }
    void clear() {
        zvservices::ZVLogger::sharedInstance().flush();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

// The shared capture of a test program (the logger keeps its outputs for the process).
inline LogCapture &logCapture() {
    static std::shared_ptr<LogCapture> capture = LogCapture::install();
    return *capture;
}

// A store rooted in a new temporary folder for each test (where the program's would be below a
// data home of that name).
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        logCapture().clear();
    }

    QString home() const { return home_.path(); }
    QString root() const { return home_.path() + "/ZvServices/DATA/DEV"; }
    // Every path below the data home, sorted, relative to it.
    QStringList tree() const {
        QStringList out;
        walk(home_.path(), QString(), &out);
        out.sort();
        return out;
    }

private:
    QTemporaryDir home_;

protected:
    /// The store below root(), and the same as the shared pointer the engine's components take.
    std::shared_ptr<ZVSessionFileRepository> store = std::make_shared<ZVSessionFileRepository>(root());
    ZVSessionFileRepository &repo = *store;

private:
    static void walk(const QString &base, const QString &rel, QStringList *out) {
        const QDir dir(base + rel);
        for (const QFileInfo &info :
             dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            const QString child = rel + "/" + info.fileName();
            out->append(child.mid(1));
            if (info.isDir() && !info.isSymLink())
                walk(base, child, out);
        }
    }
};

// While alive, every removal by ZVFileSystem::unlinkIfSame stops right after the given step, as
// when the program is killed there: what the steps so far left stays in the folder.
class RemovalStopsAfter {
public:
    explicit RemovalStopsAfter(zvservices::ZVFileSystem::RemovalStep step) {
        stopAt().store(step);
        zvservices::ZVFileSystem::setRemovalStepHook(&stops);
    }
    ~RemovalStopsAfter() { zvservices::ZVFileSystem::setRemovalStepHook(nullptr); }
    RemovalStopsAfter(const RemovalStopsAfter &) = delete;
    RemovalStopsAfter &operator=(const RemovalStopsAfter &) = delete;

private:
    static std::atomic<zvservices::ZVFileSystem::RemovalStep> &stopAt() {
        static std::atomic<zvservices::ZVFileSystem::RemovalStep> step{};
        return step;
    }
    static bool stops(zvservices::ZVFileSystem::RemovalStep step, const QString &) { return step == stopAt().load(); }
};

// The entries of a folder, hidden ones too, sorted.
inline QStringList entriesOf(const QString &folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

// A session with all fifteen stored fields set.
inline std::shared_ptr<ZVSession> makeSession(const QString &serial = "ZV0000000000000042",
                                              uint64_t startTicks = 1'700'000'000ull * 256 + 128) {
    auto s = std::make_shared<ZVSession>();
    s->setStart(ZorvalinTime(startTicks));
    s->setEnd(ZorvalinTime(startTicks + 3600 * 256 + 3));
    s->setStartPage(100);
    s->setEndPage(103);
    s->setUserId(4711);
    s->setApplicationId("APP-1");
    s->setPageCount(4);
    QByteArray data(64, '\0');
    for (int i = 0; i < 40; ++i)
        data[i] = char(i * 7 + 1);
    s->setData(data);
    s->setSoftwareProtocol(3);
    s->setSoftwareUid("SWUID");
    s->setDeviceUid("DEVUID-\xC3\xA9");
    s->setDeviceSerial(serial);
    s->setFirmwareRev("1.2.3");
    s->setCrcCorruption(true);
    s->setAlreadySynced(false);
    return s;
}

inline QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// While alive, this thread meets file permissions as an ordinary user does even when the tests run
// as root: the effective capabilities that bypass them are dropped (capabilities are per thread).
class PermissionsEnforced {
public:
    PermissionsEnforced() {
        if (::geteuid() != 0)
            return;
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, data_) != 0)
            return;
        saved_[0] = data_[0];
        saved_[1] = data_[1];
        data_[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        active_ = ::syscall(SYS_capset, &header_, data_) == 0;
    }
    ~PermissionsEnforced() {
        if (active_)
            ::syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct data_[2]{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// While alive, files of this process cannot grow past the given size: a write past it fails with
// EFBIG, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

// The C library and Qt both format numbers with a decimal comma while alive, when a German locale
// is installed or can be made with localedef; otherwise active() is false.
class DecimalCommaLocale {
public:
    DecimalCommaLocale() : savedQt_(QLocale()) {
        const char *old = std::setlocale(LC_ALL, nullptr);
        saved_ = old ? old : "C";
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (!active_ && makeLocale())
            active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, saved_.c_str());
        QLocale::setDefault(savedQt_);
    }
    bool active() const { return active_; }

private:
    static bool makeLocale() {
        static QTemporaryDir dir;  // one compiled locale per test program
        static const bool made = dir.isValid() && QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8",
                                                                                  dir.path() + "/de_DE.UTF-8"}) == 0;
        if (made)
            qputenv("LOCPATH", dir.path().toLocal8Bit());
        return made;
    }
    std::string saved_;
    QLocale savedQt_;
    bool active_ = false;
};

}  // namespace zvtest
