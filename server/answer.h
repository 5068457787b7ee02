#pragma once
// The service's answer to one request head from one peer, decided without doing anything: whether
// the peer may ask at all (on this machine, a process of this user, from a page the build allows),
// and whether the request is refused, is a browser's preflight, or goes to the routes. Pure
// functions over text, so the same code runs in the service, its tests and the fuzzer.

#include "server/connection.h"
#include "server/scan_backend.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mscan {

// The cross-origin headers of one response.
struct CorsHeaders {
    // "*" for a request without an Origin, else that origin; empty when the origin is refused.
    std::string allowOrigin = "*";
    bool varyOrigin = false;     // true when allowOrigin depends on the request
    bool privateNetwork = false; // answers a preflight of a page on the public internet
};

// Who asks.
struct Peer {
    Endpoint endpoint;
    std::optional<uid_t> owner; // the user whose process holds the other end; nothing when unknown
};

// Whom the service serves.
struct AnswerPolicy {
    std::string_view allowedOrigins = "*"; // the build's origins, comma-separated, or "*": the user is asked
    std::string moreOrigins;               // further origins (the test build's preference), comma-separated
    uid_t user = 0;                        // the one user whose processes may ask
    // Under "*": the user's answer kept for an origin (true allowed), nothing when not asked yet.
    // Unset: nothing is kept.
    std::function<std::optional<bool>(const std::string& origin)> kept;
};

struct Answer {
    enum class Kind {
        reply, // answered here: `status`, `body` and the line to log, if any
        route, // for the routes: `method` and `target`
        ask,   // for the routes once the user has allowed `origin`, which nobody has answered yet
    };
    Kind kind = Kind::reply;
    bool head = false; // a HEAD request: the body bytes are not sent
    CorsHeaders cors;
    int status = 0;
    std::string body;
    std::optional<std::string> logLine;
    std::string method;                // upper-cased
    std::string target;                // the request line's second token, as received
    std::optional<std::string> origin; // the request's Origin header
};

Answer answerTo(std::string_view headText, const Peer& peer, const AnswerPolicy& policy);
// The answer to `request` (one for the routes) once its origin is refused after all: the user
// said no, or the question ran out.
Answer refusedOrigin(const Answer& request);
// The answer to a "/next" of `request` while the current scan is another page's.
Answer refusedPages(const Answer& request);

// A request target, taken apart: the path lower-cased, and the decoded query.
struct Asked {
    std::string path;
    QueryParams params;
};
Asked askedBy(std::string_view target);
// The query string decoded: lower-cased, split at "&" and the first "=", "+" as a space, percent
// escapes undone (kept as they are when malformed or not UTF-8).
QueryParams decodeQuery(std::string_view text);
// The log line of a request: the method, the path and the parameters other than "key" and "host",
// sorted.
std::string requestLine(std::string_view method, const Asked& asked);
// Whether the endpoint is this machine: 127.0.0.1, ::1, ::ffff:127.0.0.1 or "localhost".
bool onThisMachine(const Endpoint& endpoint);

} // namespace mscan
