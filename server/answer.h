#pragma once
// The service's answer to one request head from one peer, decided without doing anything: whether
// the peer may ask at all (on this machine, a process of this user, from a page the build allows),
// and whether the request is refused, is a browser's preflight, or goes to the routes. Pure
// functions over text, so the same code runs in the service, its tests and the fuzzer.

#include "server/connection.h"
#include "server/scan_backend.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mscan {

// The cross-origin headers of one response.
struct CorsHeaders {
    std::string allowOrigin = "*"; // "*", or the request's own origin when the build names its origins
    bool varyOrigin = false;       // true when allowOrigin depends on the request
    bool privateNetwork = false;   // answers a preflight of a page on the public internet
};

// Who asks.
struct Peer {
    Endpoint endpoint;
    std::optional<uid_t> owner; // the user whose process holds the other end; nothing when unknown
};

// Whom the service serves.
struct AnswerPolicy {
    std::string_view allowedOrigins = "*"; // the build's origins, comma-separated, or "*" for any
    std::string moreOrigins;               // further origins (the test build's preference), comma-separated
    uid_t user = 0;                        // the one user whose processes may ask
};

struct Answer {
    enum class Kind {
        reply, // answered here: `status`, `body` and the line to log, if any
        route, // for the routes: `method` and `target`
    };
    Kind kind = Kind::reply;
    bool head = false; // a HEAD request: the body bytes are not sent
    CorsHeaders cors;
    int status = 0;
    std::string body;
    std::optional<std::string> logLine;
    std::string method; // upper-cased
    std::string target; // the request line's second token, as received
};

Answer answerTo(std::string_view headText, const Peer& peer, const AnswerPolicy& policy);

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
