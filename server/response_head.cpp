// The bytes of a response head.
#include "base/dates.h"
#include "core/app_info.h"
#include "server/server.h"

#include <chrono>

namespace mscan {

// Every status without a case gets the 500 phrase, so 204 would go out as "204 Internal Server
// Error". A new status needs its own case here.
std::string_view Server::reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    default:
        return "Internal Server Error";
    }
}

std::string Server::responseHead(int status, std::size_t contentLength, const CorsHeaders& cors) {
    std::string head;
    head.reserve(400);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reasonPhrase(status);
    // One response per connection, so the client is told not to reuse it. The length is the
    // caller's figure and must match the body in bytes.
    head += "\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    head += std::to_string(contentLength);
    head += "\r\nDate: ";
    head += dates::format(std::chrono::system_clock::now(), dates::httpDate, dates::Zone::gmt);
    head += "\r\n";
    // An empty origin leaves the header out, and a browser then keeps the response from a
    // cross-origin page.
    if (!cors.allowOrigin.empty()) head += "Access-Control-Allow-Origin: " + cors.allowOrigin + "\r\n";
    if (cors.varyOrigin) head += "Vary: Origin\r\n";
    head += "Access-Control-Allow-Methods: *\r\nAccess-Control-Allow-Headers: *\r\n";
    if (cors.privateNetwork) head += "Access-Control-Allow-Private-Network: true\r\n";
    head += "Cache-Control: no-store\r\nServer: ";
    head += AppInfo::name();
    // The second line break is the blank line that ends the head; body bytes follow directly.
    head += "\r\n\r\n";
    return head;
}

} // namespace mscan
