// The application layer of the service: who may ask, what was asked, and the answer.
#include "app/core/build_info.h"
#include "app/core/log.h"
#include "base/preferences.h"
#include "base/text.h"
#include "server/request_head.h"
#include "server/server.h"

#include <algorithm>

namespace mscan {

namespace {

// The origins a restricted build accepts: its own list and, in the test build, the preference
// "allowedOrigins" (both comma-separated).
bool originListed(std::string_view list, const std::string& origin) {
    for (const auto& entry : text::split(list, ",", true)) {
        if (text::trimSpaces(entry) == origin) return true;
    }
    return false;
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

} // namespace

std::optional<CorsHeaders> Server::corsFor(const std::optional<std::string>& origin) const {
    if (BuildInfo::allowedOrigins == "*" || !origin) return CorsHeaders{};
    bool allowed = originListed(BuildInfo::allowedOrigins, *origin);
    if (!allowed && BuildInfo::isTest && preferences_) {
        allowed = originListed(preferences_->string("allowedOrigins").value_or(""), *origin);
    }
    if (!allowed) return std::nullopt;
    return CorsHeaders{*origin, true, false};
}

void Server::handle(const std::shared_ptr<Connection>& connection, const std::string& text) {
    auto origin = RequestHead::headerValue(text, "Origin");
    auto cors = corsFor(origin);
    // A browser sends no Origin with a request a page makes without CORS (an <img> of "/scan" on any
    // site), but it does say that the page is of another site. A build that names its origins
    // refuses those as it refuses an origin it does not name; local tools send neither header.
    std::optional<std::string> refused = origin;
    if (!origin && BuildInfo::allowedOrigins != "*") {
        auto site = RequestHead::headerValue(text, "Sec-Fetch-Site");
        std::string kind = site ? text::lowercased(text::trimSpaces(*site)) : "";
        if (kind == "cross-site" || kind == "same-site") {
            cors.reset();
            refused = "Sec-Fetch-Site: " + kind;
        }
    }
    // A refused origin is told nothing about what it may read.
    CorsHeaders answerHeaders = cors.value_or(CorsHeaders{"", true, false});

    auto tokens = RequestHead::requestTokens(text);
    if (tokens.size() < 2) {
        send(connection, false, 400, "", answerHeaders);
        return;
    }
    auto method = text::uppercased(tokens[0]);
    const auto& target = tokens[1];
    bool head = method == "HEAD";

    auto remote = connection->remote();
    if (!isLoopback(remote)) {
        auto who = remote.text();
        log_.add("Отказана заявка от " + who);
        send(connection, head, 403, "Unauthorized " + who, answerHeaders);
        return;
    }
    if (!cors) {
        // Only pages of the origins this build names may call the service.
        log_.add("Отказана заявка от " + *refused);
        send(connection, head, 403, "Unauthorized " + *refused, answerHeaders);
        return;
    }
    if (method == "OPTIONS") {
        // A browser's preflight: answering it never starts a scan nor takes a page, whose answer
        // the browser would throw away.
        logRequest(method, request(target));
        auto preflight = *cors;
        preflight.privateNetwork = true;
        send(connection, false, 200, "", preflight);
        return;
    }
    auto asked = request(target);
    if (asked.path == "/next") {
        // Waits for its page without a thread of its own.
        logRequest(method, asked);
        awaitPage(connection, head, *cors);
        return;
    }
    auto [status, body] = route(method, asked);
    send(connection, head, status, body, *cors);
}

Server::Request Server::request(const std::string& target) {
    auto question = target.find('?');
    std::string_view whole(target);
    return {text::lowercased(whole.substr(0, question)),
            query(question == std::string::npos ? std::string_view() : whole.substr(question + 1))};
}

void Server::logRequest(const std::string& method, const Request& request) {
    std::vector<std::string> shown;
    for (const auto& [key, value] : request.params) {
        if (key != "key" && key != "host") shown.push_back(key + "=" + value);
    }
    std::sort(shown.begin(), shown.end());
    auto line = method + " " + request.path;
    if (!shown.empty()) line += " " + text::join(shown, "&");
    log_.add(line);
}

std::pair<int, std::string> Server::route(const std::string& method, const std::string& target) {
    return route(method, request(target));
}

std::pair<int, std::string> Server::route(const std::string& method, const Request& asked) {
    logRequest(method, asked);
    const auto& path = asked.path;
    if (path == "/status") return {200, std::string(BuildInfo::buildDate)};
    if (path == "/devicelist") return {200, backend_->deviceList()};
    if (path == "/scan") return {200, backend_->scan(asked.params)};
    if (path == "/next") return {200, backend_->next()};
    return {404, ""};
}

QueryParams Server::query(std::string_view queryText) {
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

bool Server::isLoopback(const Endpoint& endpoint) {
    if (endpoint.kind != Endpoint::Kind::hostPort) return false;
    const auto& host = endpoint.host;
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

} // namespace mscan
