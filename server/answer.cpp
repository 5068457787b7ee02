#include "server/answer.h"

#include "base/text.h"
#include "server/origin_decision.h"
#include "server/request_head.h"

#include <algorithm>

namespace mscan {

namespace {

// Who asked, in the refusal's line, when a program without an Origin asks for a page's scan.
constexpr std::string_view noOriginCaller = "програма без Origin";

bool originListed(std::string_view list, const std::string& origin) {
    for (const auto& entry : text::split(list, ",", true)) {
        if (text::trimSpaces(entry) == origin) return true;
    }
    return false;
}

// What the build and the user said of `origin`.
OriginState stateOf(const std::string& origin, const AnswerPolicy& policy) {
    if (originListed(policy.moreOrigins, origin)) return OriginState::allowed;
    if (policy.allowedOrigins != "*")
        return originListed(policy.allowedOrigins, origin) ? OriginState::allowed : OriginState::refused;
    auto kept = policy.kept ? policy.kept(origin) : std::nullopt;
    if (!kept) return OriginState::unanswered;
    return *kept ? OriginState::allowed : OriginState::refused;
}

// The cross-origin headers: a page reads an answer only when its origin is allowed to have it.
CorsHeaders corsFor(const std::optional<std::string>& origin, Access access) {
    if (access == Access::refuse) return CorsHeaders{"", true, false};
    if (!origin) return CorsHeaders{};
    return CorsHeaders{*origin, true, false};
}

// Undoes %XX escapes; nothing when an escape is malformed or the bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int high = hex(s[i + 1]), low = hex(s[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string decodeComponent(std::string_view s) {
    std::string plusAsSpace(s);
    std::replace(plusAsSpace.begin(), plusAsSpace.end(), '+', ' ');
    return percentDecoded(plusAsSpace).value_or(plusAsSpace);
}

Answer refusal(bool head, const std::string& who, const CorsHeaders& cors) {
    Answer answer;
    answer.head = head;
    answer.cors = cors;
    answer.status = 403;
    answer.body = "Unauthorized " + who;
    answer.logLine = "Отказана заявка от " + who;
    return answer;
}

} // namespace

Answer answerTo(std::string_view headText, const Peer& peer, const AnswerPolicy& policy) {
    auto origin = RequestHead::headerValue(headText, "Origin");
    // A browser sends no Origin with a request a page makes without CORS (an <img> of "/scan" on any
    // site), but it does say that the page is of another site; local tools send neither header.
    auto site = RequestHead::headerValue(headText, "Sec-Fetch-Site");
    auto state = origin ? stateOf(*origin, policy) : OriginState::allowed;

    auto tokens = RequestHead::requestTokens(headText);
    // A line that begins with a space has an empty method: not a request, whatever follows.
    if (tokens.size() < 2 || tokens[0].empty()) {
        Answer answer;
        answer.cors = corsFor(origin, state == OriginState::allowed ? Access::serve : Access::refuse);
        answer.status = 400;
        return answer;
    }
    auto method = text::uppercased(tokens[0]);
    bool head = method == "HEAD";
    auto access = mscan::access(askedBy(tokens[1]).path, method == "OPTIONS", origin, site, state);
    auto cors = corsFor(origin, access);

    // Another user of this computer is no more entitled than another computer: on a machine shared
    // by several people, the scanner and the pages of one are not the others'.
    if (!onThisMachine(peer.endpoint) || peer.owner != policy.user)
        return refusal(head, peer.endpoint.text(), corsFor(origin, Access::refuse));
    if (access == Access::refuse) {
        std::string who = origin ? shownOrigin(*origin)
                                 : "Sec-Fetch-Site: " + text::lowercased(text::trimSpaces(site.value_or("")));
        return refusal(head, who, cors);
    }

    Answer answer;
    answer.head = head;
    answer.cors = cors;
    answer.origin = origin;
    if (method == "OPTIONS") {
        // A browser's preflight: answering it never starts a scan nor takes a page, whose answer
        // the browser would throw away.
        answer.status = 200;
        answer.head = false;
        answer.cors.privateNetwork = true;
        answer.logLine = requestLine(method, askedBy(tokens[1]));
        return answer;
    }
    answer.kind = access == Access::ask ? Answer::Kind::ask : Answer::Kind::route;
    answer.method = std::move(method);
    answer.target = std::move(tokens[1]);
    return answer;
}

Answer refusedOrigin(const Answer& request) {
    return refusal(request.head, shownOrigin(request.origin.value_or("")),
                   corsFor(request.origin, Access::refuse));
}

Answer refusedPages(const Answer& request) {
    // The page of the scan's own origin still reads its answers; this one learns nothing.
    std::string who = request.origin ? shownOrigin(*request.origin) : std::string(noOriginCaller);
    return refusal(request.head, who, corsFor(request.origin, Access::refuse));
}

Asked askedBy(std::string_view target) {
    auto question = target.find('?');
    return {
        text::lowercased(target.substr(0, question)),
        decodeQuery(question == std::string_view::npos ? std::string_view() : target.substr(question + 1))};
}

QueryParams decodeQuery(std::string_view queryText) {
    QueryParams params;
    auto lowered = text::lowercased(queryText);
    for (const auto& piece : text::split(lowered, "&", true)) {
        auto eq = piece.find('=');
        auto key = decodeComponent(std::string_view(piece).substr(0, eq));
        auto value =
            eq == std::string::npos ? std::string() : decodeComponent(std::string_view(piece).substr(eq + 1));
        params[std::move(key)] = std::move(value);
    }
    return params;
}

std::string requestLine(std::string_view method, const Asked& asked) {
    std::vector<std::string> shown;
    for (const auto& [key, value] : asked.params) {
        if (key != "key" && key != "host") shown.push_back(key + "=" + value);
    }
    std::sort(shown.begin(), shown.end());
    std::string line(method);
    line += " " + asked.path;
    if (!shown.empty()) line += " " + text::join(shown, "&");
    return line;
}

bool onThisMachine(const Endpoint& endpoint) {
    if (endpoint.kind != Endpoint::Kind::hostPort) return false;
    const auto& host = endpoint.host;
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

} // namespace mscan
