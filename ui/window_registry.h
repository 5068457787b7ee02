#pragma once
// The secondary windows that are open now, in the order they were opened. The registry owns
// them: a window enters through keep() and, when it closes, leaves the list and is deleted once
// control returns to the event loop (hold it in a QPointer to outlive that). Main thread only.

#include "ui/esc_window.h"

#include <QString>
#include <memory>

namespace mscan::Windows {

// Takes `window` into the list; returns it for showing.
EscWindow* keep(std::unique_ptr<EscWindow> window);

// The first open window whose title is exactly `title`, or nullptr.
EscWindow* existing(const QString& title);

} // namespace mscan::Windows
