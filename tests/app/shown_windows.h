#pragma once
// What an X server shows: the titles of the top-level windows that are mapped now, read from the
// server itself (there is no window manager under Xvfb, so every top-level window is a child of
// the root), and a picture of the whole screen for a person to look at.

#include "base/process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace mscan::testing {

class ShownWindows {
public:
    ShownWindows() : connection_(xcb_connect(nullptr, nullptr), xcb_disconnect) {}

    bool connected() const { return connection_ && !xcb_connection_has_error(connection_.get()); }

    struct Window {
        xcb_window_t id;
        std::string title;
    };

    // Every viewable top-level window with its _NET_WM_NAME (UTF-8), from the bottom of the stack
    // to its top: a window mapped or raised last comes last.
    std::vector<Window> windows() const {
        std::vector<Window> windows;
        if (!connected()) return windows;
        xcb_connection_t* c = connection_.get();
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_atom_t name = atom("_NET_WM_NAME");
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (!tree) return windows;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            Reply<xcb_get_property_reply_t> title(
                xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], name, utf8, 0, 1024), nullptr));
            if (!title) continue;
            const auto* text = static_cast<const char*>(xcb_get_property_value(title.get()));
            windows.push_back(
                {children[i],
                 std::string(text, static_cast<std::size_t>(xcb_get_property_value_length(title.get())))});
        }
        return windows;
    }

    // The titles of every viewable top-level window.
    std::vector<std::string> titles() const {
        std::vector<std::string> titles;
        for (auto& window : windows())
            titles.push_back(std::move(window.title));
        return titles;
    }

    // Whether a window of `title` shows; Qt adds " — " and the application's name to a title that
    // is not that name itself.
    bool shows(const std::string& title) const { return count(title) > 0; }
    std::size_t count(const std::string& title) const {
        const auto all = titles();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& shown) { return titled(shown, title); }));
    }
    static bool titled(const std::string& shown, const std::string& title) {
        return shown == title || shown.rfind(title + " \u2014 ", 0) == 0;
    }

    // The whole screen as a PNG file (ImageMagick's import).
    static bool screenshot(const std::filesystem::path& file) {
        return process::run("/usr/bin/import", {"-window", "root", file.string()}).exitStatus == 0;
    }

private:
    struct Free {
        void operator()(void* reply) const { free(reply); }
    };
    template <typename T>
    using Reply = std::unique_ptr<T, Free>;

    xcb_atom_t atom(const char* name) const {
        xcb_connection_t* c = connection_.get();
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr));
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

protected:
    xcb_connection_t* connection() const { return connection_.get(); }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
};

} // namespace mscan::testing
