#pragma once
// The application icon, as the desktop's menu and the windows show it: the agent's mark (the
// status icon's shape) in white on a rounded square in the accent colour. Drawn at any size from
// the one geometry in IconShape. Main thread only (a QGuiApplication must exist).

#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <string>

namespace mscan::AppIcon {

// The rounded square in an icon of `side`: inset a little, as icon themes expect, so that it does
// not look larger than its neighbours in a menu.
QPainterPath tile(qreal side);
// The square the mark is drawn into, so that the mark sits in the middle of the tile.
QRectF markSquare(qreal side);

// The icon of `pixels` by `pixels`, transparent outside the tile.
QImage image(int pixels);
// image() as the bytes of a PNG file; empty when it could not be encoded.
std::string png(int pixels);
// The icon at the sizes windows and task bars ask for.
QIcon icon();
// The mark alone as a symbolic icon (an SVG file in one colour, which the desktop tints to its
// panel): the variant a tray panel that prefers symbolic icons picks for the status item.
std::string symbolicSvg();

// Gives the application's windows the icon, and the window class (X11) and application id
// (Wayland) that name the menu entry, AppInfo::bundleId(), so that the desktop shows the windows
// under the entry; the application's name is then AppInfo::name(), which the tray item's title
// shows. Call once, after the QApplication is made and before its first window: the window class
// is fixed when the first window appears.
void setOnWindows();

} // namespace mscan::AppIcon
