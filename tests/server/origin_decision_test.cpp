// Which requests a page gets served: its origin's state, the route and Sec-Fetch-Site, as a table.
#include "server/origin_decision.h"

#include <gtest/gtest.h>

namespace mscan::testing {
namespace {

struct Case {
    const char* path;
    bool preflight;
    std::optional<std::string> origin;
    std::optional<std::string> site;
    OriginState state;
    Access expected;
};

const std::optional<std::string> none;
const std::optional<std::string> page = std::string("https://a.example");

TEST(OriginDecision, Table) {
    using enum OriginState;
    const std::vector<Case> cases{
        // The user's own program: no Origin, and no browser saying that a page of a site made it.
        {"/scan", false, none, none, unanswered, Access::serve},
        {"/next", false, none, std::string("none"), unanswered, Access::serve},
        {"/devicelist", false, none, std::string("same-origin"), unanswered, Access::serve},
        // An <img>, a form or a no-cors fetch of another site: no Origin, but the browser tells.
        {"/scan", false, none, std::string("cross-site"), allowed, Access::refuse},
        {"/scan", false, none, std::string(" Same-Site "), allowed, Access::refuse},
        {"/status", false, none, std::string("cross-site"), allowed, Access::refuse},
        // "/status" for every page, whatever the user said of it.
        {"/status", false, page, none, unanswered, Access::serve},
        {"/status", false, page, none, refused, Access::serve},
        // The routes that reach the scanners.
        {"/devicelist", false, page, none, unanswered, Access::ask},
        {"/scan", false, page, std::string("cross-site"), unanswered, Access::ask},
        {"/next", false, page, none, unanswered, Access::ask},
        {"/devicelist", false, page, none, allowed, Access::serve},
        {"/scan", false, page, std::string("cross-site"), allowed, Access::serve},
        {"/next", false, page, none, refused, Access::refuse},
        {"/scan", false, page, none, refused, Access::refuse},
        // A preflight does nothing, so it asks nothing; a refused origin is refused it.
        {"/scan", true, page, none, unanswered, Access::serve},
        {"/scan", true, page, none, allowed, Access::serve},
        {"/scan", true, page, none, refused, Access::refuse},
        {"/status", true, page, none, refused, Access::refuse},
        // A path that only answers 404 is no reason to ask.
        {"/other", false, page, none, unanswered, Access::serve},
        {"/other", false, page, none, refused, Access::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(access(c.path, c.preflight, c.origin, c.site, c.state), c.expected)
            << c.path << (c.preflight ? " preflight" : "") << " origin=" << c.origin.value_or("-")
            << " site=" << c.site.value_or("-") << " state=" << static_cast<int>(c.state);
    }
}

TEST(OriginDecision, ShownOriginEscapesControlCharacters) {
    EXPECT_EQ(shownOrigin("https://a.example:8443"), "https://a.example:8443");
    EXPECT_EQ(shownOrigin("https://a\t\x1b[2Jb\x7f"), "https://a\\x09\\x1B[2Jb\\x7F");
    EXPECT_EQ(shownOrigin("https://пример.бг"), "https://пример.бг");
}

} // namespace
} // namespace mscan::testing
