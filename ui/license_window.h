#pragma once
// The user agreement on screen: asked for at start-up (run) or only shown, from the About
// window (show). Main thread only.

#include <QString>

namespace mscan::LicenseWindow {

// The window's title: the name and version for a first start, the name and
// " - ново споразумение" for a changed agreement.
QString title(bool first);

// The words above the agreement: what the program is and where the user finds it, the panel's
// icon when `tray` (the desktop shows tray icons), else the application menu.
QString introduction(bool first, bool tray);

// Shows the agreement in a modal window until the user presses "Продължи" (true; it is enabled
// only while "Приемам споразумението" is ticked) or "Отказ" (false; also Escape). `first`: nothing
// has been accepted yet, otherwise the agreement has changed since. Returns false, too, when the
// application quits under the window.
bool run(bool first);

// Opens a window that only shows the agreement, kept in the window registry while open; returns
// at once.
void show();

} // namespace mscan::LicenseWindow
