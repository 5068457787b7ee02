#pragma once
// The status icon in the desktop's panel. A panel does not tint a tray icon to its own colours,
// and it may be dark or light whatever the windows' theme, so the icon is the application icon:
// the agent's mark in white on its accent-coloured tile, which reads on any panel. Its name is
// that of the application icon in the user's icon theme (AppInfo::bundleId(), as the menu entry
// installs it, with the symbolic variant beside it), which a panel that looks icons up by name
// shows instead, in the theme's own drawing. Main thread.

#include <QIcon>

namespace mscan::Icon {

// The icon, with pixmaps for the sizes panels ask for.
QIcon tray();

} // namespace mscan::Icon
