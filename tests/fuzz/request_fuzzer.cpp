// Feeds arbitrary bytes through the request-head reader, the request line, the header lookup, the
// query decoder and the routes, as a connection would deliver them. The first byte sets the size
// of the pieces the bytes arrive in.
#include "app/core/log.h"
#include "base/concurrent_pool.h"
#include "server/request_head.h"
#include "server/server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

mscan::Server& server() {
    // A log folder that can never be created keeps every log line a no-op.
    static mscan::Log log("/proc/mscan-fuzz/log");
    static mscan::ConcurrentPool pool;
    static auto instance = std::make_shared<mscan::Server>(mscan::TlsIdentity{}, log,
                                                           std::make_shared<mscan::NoScanner>(), pool);
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] == 0 ? 1 : data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string buffer;
    mscan::RequestHead::Step step;
    for (std::size_t at = 0; at <= bytes.size(); at += piece) {
        bool last = at + piece >= bytes.size();
        step = mscan::RequestHead::accumulate(buffer, bytes.substr(at, piece), last,
                                              mscan::Server::maxHeadBytes);
        if (step.progress != mscan::RequestHead::Progress::more) break;
    }
    if (step.progress != mscan::RequestHead::Progress::complete) return 0;

    auto tokens = mscan::RequestHead::requestTokens(step.text);
    (void)mscan::RequestHead::headerValue(step.text, "Origin");
    if (tokens.size() < 2) return 0;
    auto [status, body] = server().route(tokens[0], tokens[1]);
    if (status != 200 && status != 404) __builtin_trap();
    return 0;
}
