/*
 * Answers from its arguments alone, in a fixed order: a missing Origin first, then the open status
 * route, then the origin's state.
 */
#include "server/origin_decision.h"

#include "base/text.h"

#include <cstdio>

namespace mscan {

bool reachesScanners(std::string_view path) {
    return path == "/devicelist" || path == "/scan" || path == "/next";
}

Access access(std::string_view path, bool preflight, const std::optional<std::string>& origin,
              const std::optional<std::string>& secFetchSite, OriginState state) {
    if (!origin) {
        std::string site = secFetchSite ? text::lowercased(text::trimSpaces(*secFetchSite)) : "";
        // An absent header, "none" or "same-origin" is served; " Cross-Site " is trimmed and
        // lower-cased first, so it is refused.
        return site == "cross-site" || site == "same-site" ? Access::refuse : Access::serve;
    }
    // Stands before the switch so that even a refused origin gets its answer here.
    if (path == "/status" && !preflight) return Access::serve;
    switch (state) {
    case OriginState::allowed:
        return Access::serve;
    case OriginState::refused:
        return Access::refuse;
    case OriginState::unanswered:
        break;
    }
    // The question comes with the request that would use the scanners, not with its preflight
    // nor with a path that only answers 404.
    return reachesScanners(path) && !preflight ? Access::ask : Access::serve;
}

std::string shownOrigin(std::string_view origin) {
    std::string shown;
    shown.reserve(origin.size());
    for (char c : origin) {
        auto byte = static_cast<unsigned char>(c);
        if (isControlByte(byte)) {
            // Four characters and the terminating null: a line feed becomes \x0A.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

} // namespace mscan
