// The status item over the tray protocol: a panel's watcher on the test's own session bus (a
// separate process, tray_watcher) sees the agent's item, reads its title, icon, tooltip and menu,
// follows the tooltip through a scan, and clicks "Изход". Runs under Xvfb, where Qt picks the
// session bus's tray when a host is there.
#include "app/app.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "server/server.h"
#include "tests/app/agent_env.h"
#include "tests/app/agent_process.h"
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
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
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
        // The title and icon are the bundle's (below): this process is no bundle.
        if (line.startsWith(QStringLiteral("title ")) || line.startsWith(QStringLiteral("iconname ")))
            continue;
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

// A panel's watcher in a process of its own, whose lines the test reads as they come.
class PanelWatcher {
public:
    PanelWatcher() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(MSCAN_TRAY_WATCHER), {});
    }
    ~PanelWatcher() {
        process_.closeWriteChannel();
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool waitFor(const QString& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return eventually([&] { return read().contains(line); }, limit);
    }
    // Every line so far.
    const QStringList& read() {
        while (process_.canReadLine())
            lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        return lines_;
    }
    QStringList toolTips() {
        QStringList tips;
        for (const QString& line : read())
            if (line.startsWith(QStringLiteral("tooltip "))) tips << line.mid(8);
        return tips;
    }

private:
    QProcess process_;
    QStringList lines_;
};

// A feeder scan of ten pages through the running agent, as a panel sees it: the item's title is
// the program's name and its icon the one in the user's theme (with a symbolic variant beside it);
// while the scan runs its tooltip says so with the pages the web page has taken so far, and after
// the scan's end line it is the usual one again.
TEST(Tray, WhileAFeederScanRunsTheTooltipCountsThePagesTaken) {
    AgentHome home;
    // The test backend's feeder gives ten pages; read slowly enough that the page takes each one
    // while the feeder still scans the next.
    files::replaceAtomically(home.root() / "sane" / "test.conf",
                             "number_of_devices 1\nread-limit true\nread-limit-size 4096\nread-delay true\n"
                             "read-delay-duration 20000\n");
    PanelWatcher watcher;
    ASSERT_TRUE(watcher.waitFor(QStringLiteral("ready")));
    AgentProcess agent({"/tray"});
    ASSERT_TRUE(watcher.waitFor(QStringLiteral("done"))) << watcher.read().join('\n').toStdString();
    const QString usual = QStringLiteral("MERIVANTIS Scan for Mac TEST @ 10111");
    EXPECT_TRUE(watcher.read().contains(QStringLiteral("title MERIVANTIS Scan for Mac TEST")));
    EXPECT_TRUE(watcher.read().contains(QStringLiteral("iconname bg.oskerun.MerivantisScan.test")));
    EXPECT_EQ(watcher.toolTips(), QStringList{usual});
    EXPECT_TRUE(std::filesystem::exists(
        home.root() / "data/icons/hicolor/symbolic/apps/bg.oskerun.MerivantisScan.test-symbolic.svg"));

    auto get = [&](const std::string& path) {
        auto r = process::run("/usr/bin/curl", {"-sS", "--max-time", "60", "--cacert", home.caFile().string(),
                                                "https://localhost:10111" + path});
        EXPECT_EQ(r.exitStatus, 0) << path << ": " << r.output;
        return r.output;
    };
    const std::string endLine = "Край на сканирането: успех, страници 10.";
    ASSERT_EQ(get("/scan?source=0&format=png&pixeltype=1&resolution=75"), "ok");
    int pages = 0;
    while (get("/next") != "0") {
        ASSERT_LT(++pages, 20);
        const QString count = QStringLiteral(" - Сканира се: страница ") + QString::number(pages);
        // Its count, or the scan's end: after the end the tooltip counts no more.
        EXPECT_TRUE(eventually([&] {
            return watcher.toolTips().contains(usual + count) || home.logHas(endLine);
        })) << pages;
    }
    EXPECT_EQ(pages, 10);
    ASSERT_TRUE(eventually([&] { return home.logHas(endLine); }));
    EXPECT_TRUE(eventually([&] { return watcher.toolTips().back() == usual; }));

    // What the panel showed in between: the scan from the tooltip after the usual one on, its count
    // rising, then the usual one for good (pages taken after the end tell it again).
    const QStringList tips = watcher.toolTips();
    const QString scanning = usual + QStringLiteral(" - Сканира се: страница ");
    std::vector<int> counts;
    int at = 1;
    for (; at < tips.size() && tips[at].startsWith(scanning); ++at)
        counts.push_back(tips[at].section(' ', -1).toInt());
    for (; at < tips.size(); ++at)
        EXPECT_EQ(tips[at], usual) << tips.join('\n').toStdString();
    ASSERT_FALSE(counts.empty()) << tips.join('\n').toStdString();
    EXPECT_EQ(counts.front(), 0);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << tips.join('\n').toStdString();
    EXPECT_GE(counts.back(), 2) << tips.join('\n').toStdString();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(std::chrono::seconds(20)), 0);
    if (HasFailure()) {
        for (const auto& line : home.messages())
            std::cerr << "log: " << line << "\n";
    }
}

} // namespace
} // namespace mscan::testing
