#pragma once
// Reading a request head from the bytes of a connection, and the few parts of it the service looks
// at. Pure functions over text, so the same code runs in the service, the tests and the fuzzer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::RequestHead {

inline constexpr std::string_view terminator = "\r\n\r\n";

enum class Progress {
    more,     // no complete head yet: receive again
    complete, // the head is in `text`
    drop,     // the peer ended, failed or sent too much without a complete head
};

struct Step {
    Progress progress = Progress::more;
    std::string text; // the head before the empty line, decoded as UTF-8 with U+FFFD for invalid bytes
};

// Appends `data` to `buffer` and says what comes next. `ended` means the receive reported the end
// of the stream or an error. A head found in the same completion wins over `ended`.
Step accumulate(std::string& buffer, std::string_view data, bool ended, std::size_t maxHeadBytes);

// The tokens of the request line (the first line of the head), split at every single space.
std::vector<std::string> requestTokens(std::string_view head);

// The value of the first header field `name` (compared without regard to ASCII case), with the
// spaces and tabs around it removed; nothing when the head has no such field.
std::optional<std::string> headerValue(std::string_view head, std::string_view name);

} // namespace mscan::RequestHead
