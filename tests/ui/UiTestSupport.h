#pragma once
// Shared pieces of the screen tests: the application object, a temporary home with its XDG
// folders, waiting while the event loop runs, and finding the open alerts.

#include "tests/support/testutils/EventLoopWait.h"
#include "zvservices/foundation/ZVNotificationCenter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>

// Readable QString values in assertion messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace zvtest {

// The offscreen platform's notice about size hints says nothing about the screens under test.
inline QtMessageHandler previousMessageHandler = nullptr;
inline void quietMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (message.contains(QLatin1String("does not support propagateSizeHints")))
        return;
    if (previousMessageHandler)
        previousMessageHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// One QApplication for the whole test program, made on the main thread before any test.
class QtWidgetsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!QApplication::instance()) {
            static int argc = 1;
            static char name[] = "ui_test";
            static char *argv[] = {name, nullptr};
            previousMessageHandler = qInstallMessageHandler(quietMessageHandler);
            app_ = new QApplication(argc, argv);
            QApplication::setQuitOnLastWindowClosed(false);
        }
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QApplication *app_ = nullptr;
};

inline ::testing::Environment *const kWidgetsEnv = ::testing::AddGlobalTestEnvironment(new QtWidgetsEnvironment);

// Waiting while the event loop runs is zv_testutils' one wait: waitFor(condition) and spin(span),
// with spans written as 20ms.
using namespace std::chrono_literals;

// The visible alerts of the application, oldest first.
inline QList<QMessageBox *> openAlerts() {
    QList<QMessageBox *> boxes;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible() && !boxes.contains(box))
            boxes << box;
        for (QMessageBox *box : top->findChildren<QMessageBox *>())
            if (box->isVisible() && !boxes.contains(box))
                boxes << box;
    }
    return boxes;
}

// The buttons' captions of an alert, in their order.
inline QStringList buttonTexts(QMessageBox *box) {
    QStringList texts;
    for (QAbstractButton *b : box->buttons())
        texts << b->text();
    return texts;
}

// Presses the alert's button with that caption.
inline bool pressAlertButton(QMessageBox *box, const QString &caption) {
    for (QAbstractButton *b : box->buttons()) {
        if (b->text() == caption) {
            b->click();
            return true;
        }
    }
    return false;
}

// Closes every open alert with its escape button and lets the deletions run.
inline void closeAllAlerts() {
    for (QMessageBox *box : openAlerts()) {
        if (box->escapeButton())
            box->escapeButton()->click();
        else
            box->close();
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Points HOME and the XDG folders at a fresh temporary folder for each test.
class TemporaryHome : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        for (const char *var : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            qputenv(var, (home.path() + "/" + var).toUtf8());
        qunsetenv("ZV_SERVER_URL");
        qunsetenv("ZV_FW_FILE_URL");
    }
    void TearDown() override { closeAllAlerts(); }

    QString homePath() const { return home.path() + "/HOME"; }

    QTemporaryDir home;
};

// Counts one notification name on the default centre.
class NotificationCounter {
public:
    explicit NotificationCounter(const char *name) {
        zvservices::ZVNotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(name), &context_, [this](const zvservices::ZVNotification &) { ++count_; });
    }
    int count() const { return count_; }

private:
    QObject context_;
    int count_ = 0;
};

}  // namespace zvtest
