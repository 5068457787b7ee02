// A panel's side of the tray protocol on the session bus, for the tray tests: it owns
// org.kde.StatusNotifierWatcher, says a host is there, and when an item registers reads it back
// as a panel would. It prints, one a line:
//   ready                       once the watcher's name is taken
//   item <service>              when an item registers
//   title <title>               the item's title, as panels list it
//   iconname <name>             the name of its icon in the icon theme
//   tooltip <title>             the item's tooltip title, and again each time the item says it
//                               changed
//   entry <id>\t<type>\t<label> each menu entry in order (type "separator" or "standard")
//   done                        after the last entry
// and reads commands from its input: "click <label>" sends the menu's click on that entry.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

namespace {

QTextStream out(stdout);

void say(const QString& line) {
    out << line << '\n';
    out.flush();
}

struct Entry {
    int id;
    QString type;
    QString label;
};

// One node of a dbusmenu layout, (ia{sv}av), with its children in order.
void readLayout(const QDBusArgument& argument, std::vector<Entry>& entries, bool root) {
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    if (!root) {
        entries.push_back({id,
                           properties.value(QStringLiteral("type"), QStringLiteral("standard")).toString(),
                           properties.value(QStringLiteral("label")).toString()});
    }
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        readLayout(child.variant().value<QDBusArgument>(), entries, false);
    }
    argument.endArray();
    argument.endStructure();
}

class Watcher final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    explicit Watcher(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }

    // Runs the click command on the menu last read.
    void click(const QString& label) {
        for (const auto& entry : entries_) {
            if (entry.label != label) continue;
            QDBusMessage event = QDBusMessage::createMethodCall(
                service_, menuPath_, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
            event << entry.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
                  << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
            QDBusConnection::sessionBus().call(event, QDBus::NoBlock);
            return;
        }
        say(QStringLiteral("no entry ") + label);
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        // An item names its bus name, or only its object path on the caller's connection.
        service_ = service.startsWith('/') ? message.service() : service;
        const QString path = service.startsWith('/') ? service : QStringLiteral("/StatusNotifierItem");
        items_ << service_ + path;
        say(QStringLiteral("item ") + service_);
        QMetaObject::invokeMethod(
            this, [this, path] { readItem(path); }, Qt::QueuedConnection);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private slots:
    // Not a method of the watcher's interface: only a public slot of an adaptor is one.
    void toolTipChanged() { sayToolTip(itemPath_); }

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QVariant property(const QString& path, const char* name) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            service_, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        QDBusMessage reply = QDBusConnection::sessionBus().call(get);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            say(QStringLiteral("error ") + reply.errorMessage());
            return {};
        }
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    // ToolTip: (icon name, pixmaps a(iiay), title, text).
    void sayToolTip(const QString& path) {
        const QDBusArgument tip = property(path, "ToolTip").value<QDBusArgument>();
        QString iconName, title, text;
        tip.beginStructure();
        tip >> iconName;
        tip.beginArray();
        while (!tip.atEnd()) {
            int w = 0, h = 0;
            QByteArray pixels;
            tip.beginStructure();
            tip >> w >> h >> pixels;
            tip.endStructure();
        }
        tip.endArray();
        tip >> title >> text;
        tip.endStructure();
        say(QStringLiteral("tooltip ") + title);
    }

    void readItem(const QString& path) {
        itemPath_ = path;
        say(QStringLiteral("title ") + property(path, "Title").toString());
        say(QStringLiteral("iconname ") + property(path, "IconName").toString());
        // As a panel does: the tooltip read again whenever the item says it changed.
        QDBusConnection::sessionBus().connect(service_, path, QStringLiteral("org.kde.StatusNotifierItem"),
                                              QStringLiteral("NewToolTip"), this, SLOT(toolTipChanged()));
        sayToolTip(path);

        menuPath_ = property(path, "Menu").value<QDBusObjectPath>().path();
        QDBusMessage layout = QDBusMessage::createMethodCall(
            service_, menuPath_, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
        layout << 0 << -1 << QStringList();
        QDBusMessage reply = QDBusConnection::sessionBus().call(layout);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
            say(QStringLiteral("error ") + reply.errorMessage());
            return;
        }
        entries_.clear();
        readLayout(reply.arguments().at(1).value<QDBusArgument>(), entries_, true);
        for (const auto& entry : entries_)
            say(QStringLiteral("entry %1\t%2\t%3").arg(entry.id).arg(entry.type, entry.label));
        say(QStringLiteral("done"));
    }

    QStringList items_;
    QString service_;
    QString itemPath_;
    QString menuPath_;
    std::vector<Entry> entries_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QObject root;
    auto* watcher = new Watcher(&root);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &root) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        say(QStringLiteral("error no watcher name"));
        return 1;
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[512];
        if (!fgets(line, sizeof line, stdin)) {
            QCoreApplication::quit();
            return;
        }
        QString command = QString::fromUtf8(line).trimmed();
        if (command.startsWith(QStringLiteral("click "))) watcher->click(command.mid(6));
    });
    say(QStringLiteral("ready"));
    return QCoreApplication::exec();
}

#include "tray_watcher_main.moc"
