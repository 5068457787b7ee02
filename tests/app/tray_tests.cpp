// The status item over the tray protocol: a panel's watcher on the test's own session bus (a
// separate process, tray_watcher) sees the agent's item, reads its tooltip and its menu, and
// clicks "Изход". Runs under Xvfb, where Qt picks the session bus's tray when a host is there.
#include "app/app.h"
#include "base/unique_fd.h"
#include "server/server.h"
#include "tests/app/agent_env.h"
#include "tests/ui/modal_driver.h"
#include "ui/status_item.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mscan::testing {
namespace {

// Holds the first port of the list, so that the service takes the second.
UniqueFd occupy(std::uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd.get(), 4), 0);
    return fd;
}

TEST(Tray, PanelSeesTheItemWithItsPortAndMenuAndIzhodAsksThenQuits) {
    AgentHome home;
    UniqueFd first = occupy(Server::ports[0]);

    QProcess watcher;
    watcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    watcher.start(QStringLiteral(MSCAN_TRAY_WATCHER), {});
    ASSERT_TRUE(watcher.waitForStarted());
    ASSERT_TRUE(watcher.waitForReadyRead(10000));
    ASSERT_EQ(watcher.readLine().trimmed(), QByteArray("ready"));

    QStringList asked;
    ModalDriver driver([&](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (!box) return;
        asked << box->text();
        for (auto* button : box->buttons()) {
            if (button->text() == QStringLiteral("Спри")) static_cast<QPushButton*>(button)->click();
        }
    });

    QStringList lines;
    bool bold = false, noKeys = true;
    {
        App app({"/tray"});
        QObject::connect(&watcher, &QProcess::readyReadStandardOutput, &app, [&] {
            while (watcher.canReadLine()) {
                QString line = QString::fromUtf8(watcher.readLine()).trimmed();
                lines << line;
                if (line == QStringLiteral("done")) watcher.write("click Изход\n");
            }
        });
        QTimer::singleShot(0, &app, [&] {
            app.applicationDidFinishLaunching();
            ASSERT_NE(app.item(), nullptr);
            EXPECT_TRUE(StatusItem::available());
            const auto actions = app.item()->menu()->actions();
            ASSERT_EQ(actions.size(), 5);
            bold = actions[0]->font().bold();
            for (auto* action : actions)
                noKeys = noKeys && action->shortcuts().isEmpty();
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] {
            ADD_FAILURE() << "the application did not end";
            QCoreApplication::quit();
        });
        watchdog.start(30000);
        QApplication::exec();
    }
    watcher.closeWriteChannel();
    watcher.waitForFinished(5000);

    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("item "))) << lines.join('\n').toStdString();
    const QStringList expected = {
        QStringLiteral("tooltip MERIVANTIS Scan for Mac TEST @ 10222"),
        QStringLiteral("standard\tОтвори"),
        QStringLiteral("standard\tДиагностика"),
        QStringLiteral("standard\tЗа програмата"),
        QStringLiteral("separator"),
        QStringLiteral("standard\tИзход"),
        QStringLiteral("done"),
    };
    QStringList seen;
    for (const QString& line : lines.mid(1)) {
        // Entry ids are the menu's own; the order, types and titles are what the panel shows.
        seen << (line.startsWith(QStringLiteral("entry ")) ? line.section('\t', 1) : line);
    }
    EXPECT_EQ(seen, expected) << lines.join('\n').toStdString();
    EXPECT_TRUE(bold);
    EXPECT_TRUE(noKeys);
    EXPECT_EQ(asked, QStringList{QStringLiteral("Да се спре ли MERIVANTIS Scan for Mac TEST?")});
    EXPECT_TRUE(home.logHas("Изход от менюто."));
    EXPECT_EQ(home.messages().back(), "Край.");
    EXPECT_EQ(home.count("Работният плот не показва икони"), 0);
}

} // namespace
} // namespace mscan::testing
