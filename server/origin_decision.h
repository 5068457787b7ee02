#pragma once
// Which web pages may use the scanners: a request's page (its Origin header, or the browser's
// Sec-Fetch-Site when it sends none) against what the user and the build said of that origin.
// Pure functions, so the service, its tests and the fuzzer share them.

#include <optional>
#include <string>
#include <string_view>

namespace mscan {

// What is known of one origin.
enum class OriginState {
    allowed,    // named by the build, or allowed by the user
    refused,    // refused by the user, or not named by a build that names its origins
    unanswered, // the user has not been asked yet
};

// What becomes of one request.
enum class Access {
    serve,
    refuse,
    ask, // the user is asked first; the request waits for the answer
};

// The routes that reach the scanners: the first of them from an unanswered origin asks the user.
bool reachesScanners(std::string_view path);

// The request for `path` (lower-cased, without its query), `preflight` for a browser's OPTIONS,
// from `origin` (nothing without an Origin header) whose state is `state`, with the browser's
// `secFetchSite` when it sent one. A request without an Origin is the user's own program unless a
// browser says that a page of another site made it: such a request cannot read its answer, but it
// could start a scan. "/status" stays open to every page, so that any page can tell whether the
// agent runs; a preflight does nothing, and only a refused origin is refused it.
Access access(std::string_view path, bool preflight, const std::optional<std::string>& origin,
              const std::optional<std::string>& secFetchSite, OriginState state);

// An origin as the user and the log see it: as sent, with each control character written as
// "\xNN", so that it cannot break a line or hide what follows.
std::string shownOrigin(std::string_view origin);
// Whether `byte` is a control character: shown escaped, and never written into a file's line.
constexpr bool isControlByte(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

} // namespace mscan
