#pragma once
// Bringing the application's windows to the user, shared by the windows of this folder.

class QWidget;

namespace mscan::ui {

// Shows `window` and makes it the active window of the application, in front of the others.
void showInFront(QWidget* window);

// Brings the open registered window titled `title` to the front; false when there is none.
bool raiseExisting(const char* title);

} // namespace mscan::ui
