#include "ui/window_registry.h"

#include "ui/main_thread.h"

#include <algorithm>
#include <vector>

namespace mscan::Windows {

namespace {

// Never destroyed: windows outlive the QApplication at exit, and deleting a widget after it
// is gone is not safe.
std::vector<std::unique_ptr<EscWindow>>& open() {
    static auto* list = new std::vector<std::unique_ptr<EscWindow>>();
    return *list;
}

void forget(EscWindow* window) {
    auto& list = open();
    // Identity, not title: two windows may share a title.
    for (auto it = list.begin(); it != list.end();) {
        if (it->get() == window) {
            // The window is inside its own close event now.
            it->release()->deleteLater();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

EscWindow* keep(std::unique_ptr<EscWindow> window) {
    assert(ui::onMainThread());
    EscWindow* kept = window.get();
    QObject::connect(kept, &EscWindow::willClose, kept, [kept] { forget(kept); });
    open().push_back(std::move(window));
    return kept;
}

EscWindow* existing(const QString& title) {
    assert(ui::onMainThread());
    auto& list = open();
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const auto& window) { return window->windowTitle() == title; });
    return found == list.end() ? nullptr : found->get();
}

} // namespace mscan::Windows
