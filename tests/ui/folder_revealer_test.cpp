// Showing a session folder: the file manager's ShowItems on the session bus (a private bus here
// with a file manager of the test's own), and the folder opened when no file manager answers.
#include "tests/support/systemfakes/PrivateBus.h"
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/ZVFolderRevealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDesktopServices>
#include <QUrl>

using namespace zvservices;
using namespace zvtest;

namespace {

// The file manager's object: records what ShowItems is asked.
class FileManager : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override {
        return QStringLiteral("<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
                              "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                              "</method></interface>");
    }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() != QLatin1String("ShowItems") || message.arguments().size() != 2)
            return false;
        shown << message.arguments()[0].toStringList();
        connection.send(message.createReply());
        return true;
    }
    QStringList shown;
};

// Where QDesktopServices would open file addresses.
class Opener : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl &url) { opened << url; }

public:
    QList<QUrl> opened;
};

TEST(FolderRevealer, AsksTheFileManagerElseOpensTheFolder) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.problem().toStdString();
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("revealer-client"));
    QDBusConnection server = QDBusConnection::connectToBus(bus.address(), QStringLiteral("file-manager"));
    ASSERT_TRUE(client.isConnected() && server.isConnected());
    Opener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const QString folder = QStringLiteral("/tmp/zv sessions/ZV0000000000000042/1709283600.000000");

    // No file manager on the bus: the folder itself is opened.
    ZVFolderRevealer::revealFolderOn(client, folder);
    ASSERT_TRUE(waitFor([&] { return !opener.opened.isEmpty(); }));
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl::fromLocalFile(folder)});

    FileManager fileManager;
    ASSERT_TRUE(server.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager));
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    ZVFolderRevealer::revealFolderOn(client, folder);
    ASSERT_TRUE(waitFor([&] { return !fileManager.shown.isEmpty(); }));
    EXPECT_EQ(fileManager.shown, QStringList{QUrl::fromLocalFile(folder).toString()});
    spin(50ms);
    EXPECT_EQ(opener.opened.size(), 1);

    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    server.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    QDBusConnection::disconnectFromBus(QStringLiteral("revealer-client"));
}

}  // namespace

#include "folder_revealer_test.moc"
