#pragma once
// A user at the X server of the test's own: sees windows come (waiting on the server's map events,
// not on a clock), gives one of them the keyboard and types into it with xdotool, which sends
// the keys through the server's XTEST extension as a keyboard does.

#include "base/process.h"
#include "tests/app/shown_windows.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace mscan::testing {

class DesktopUser {
public:
    static constexpr const char* xdotool = "/usr/bin/xdotool";

    DesktopUser() : events_(xcb_connect(nullptr, nullptr), xcb_disconnect) {
        if (!screen_.connected() || xcb_connection_has_error(events_.get())) return;
        // Every window mapped on the root (no window manager reparents them under Xvfb).
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(events_.get())).data->root;
        xcb_change_window_attributes(events_.get(), root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(events_.get());
        connected_ = true;
    }

    bool connected() const { return connected_; }
    const ShownWindows& screen() const { return screen_; }

    // Waits until `condition` (which looks at the screen) holds, at most `limit`, looking again
    // whenever the server reports a window mapped, unmapped or changed on the root, and at least
    // every 100 ms for a title set after its window was mapped, which no event of the root tells.
    template <typename Condition>
    bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            waitForEvent(std::min(left, std::chrono::milliseconds(100)));
        }
        return true;
    }
    // The shown windows of `title`, from the bottom of the stack to its top.
    std::vector<xcb_window_t> titled(const std::string& title) const {
        std::vector<xcb_window_t> ids;
        for (const auto& window : screen_.windows()) {
            if (ShownWindows::titled(window.title, title)) ids.push_back(window.id);
        }
        return ids;
    }
    // The topmost window of `title` that is not among `known`, once one shows within `limit`.
    std::optional<xcb_window_t> waitForWindow(const std::string& title, const std::set<xcb_window_t>& known,
                                              std::chrono::milliseconds limit) {
        std::optional<xcb_window_t> found;
        waitUntil(
            [&] {
                auto ids = titled(title);
                auto it =
                    std::find_if(ids.rbegin(), ids.rend(), [&](xcb_window_t id) { return !known.count(id); });
                if (it != ids.rend()) found = *it;
                return found.has_value();
            },
            limit);
        return found;
    }
    // Whether `window` is gone from the screen within `limit`.
    bool waitUntilGone(xcb_window_t window, std::chrono::milliseconds limit) {
        return waitUntil([&] { return !shownIds().count(window); }, limit);
    }
    std::set<xcb_window_t> shownIds() const {
        std::set<xcb_window_t> ids;
        for (const auto& window : screen_.windows())
            ids.insert(window.id);
        return ids;
    }

    // Gives `window` the keyboard and presses `keys` (xdotool's names: "Tab", "space", "Return",
    // "shift+Tab"), one after the other.
    bool type(xcb_window_t window, const std::vector<std::string>& keys) {
        std::vector<std::string> arguments{"windowfocus", "--sync",  std::to_string(window),
                                           "key",         "--delay", "30"};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        process::Options options;
        options.timeout = std::chrono::seconds(10);
        return process::run(xdotool, arguments, options).exitStatus == 0;
    }

private:
    void waitForEvent(std::chrono::milliseconds limit) {
        pollfd p{xcb_get_file_descriptor(events_.get()), POLLIN, 0};
        if (!pollPending()) poll(&p, 1, static_cast<int>(limit.count()));
        pollPending();
    }
    // Takes every event that has come; whether there was one.
    bool pollPending() {
        bool any = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(events_.get())) {
            free(event);
            any = true;
        }
        return any;
    }

    ShownWindows screen_;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> events_;
    bool connected_ = false;
};

} // namespace mscan::testing
