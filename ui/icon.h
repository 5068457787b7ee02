#pragma once
// The status icon: the agent's mark on an 18-point square. Panels differ in colour and few tint
// a tray icon for themselves, so the mark is drawn in the palette's text colour with a thin rim
// of its window colour, legible on light and on dark panels. Main thread.

#include <QIcon>
#include <QPalette>

namespace mscan::Icon {

// The side of the icon in points.
inline constexpr int side = 18;

// The icon for the application's palette, with pixmaps for the sizes panels ask for. Its name is
// that of the application icon in the user's icon theme (AppInfo::bundleId(), as the menu entry
// installs it), which a tray panel may show instead, or the symbolic variant installed beside it.
QIcon menuBar();
// The same for `palette`.
QIcon menuBar(const QPalette& palette);

} // namespace mscan::Icon
