#pragma once
// The agent's item in the desktop's panel: the status icon, a tooltip and a menu, through Qt's
// tray icon (a StatusNotifierItem on the session bus where a panel hosts them, an XEmbed tray
// icon where that is all there is). A click on the icon itself runs `activate`, since few panels
// open an item's menu on a plain click. Main thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace mscan {

class StatusItem final : public QObject {
public:
    // Shows the item with `menu` (kept by the caller, which may share it with a later item).
    StatusItem(QMenu* menu, const QString& toolTip, std::function<void()> activate);
    ~StatusItem() override;

    // Whether the desktop shows tray icons now.
    static bool available();

    QString toolTip() const;
    void setToolTip(const QString& toolTip);
    QMenu* menu() const;
    // Takes the item off the panel (before the program gives its place to another).
    void hide();

private:
    std::unique_ptr<QSystemTrayIcon> tray_;
    QMenu* menu_;
};

} // namespace mscan
