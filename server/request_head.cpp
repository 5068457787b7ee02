/*
 * Gathers received bytes until the blank line that ends a request head, then reads tokens and
 * header values from the decoded text. The only state between receives is the caller's `buffer`,
 * so a connection must pass the same one each time.
 */
#include "server/request_head.h"

#include "base/text.h"

namespace mscan::RequestHead {

Step accumulate(std::string& buffer, std::string_view data, bool ended, std::size_t maxHeadBytes) {
    // Only the new bytes and the three before them can complete the terminator.
    std::size_t searchFrom =
        buffer.size() >= terminator.size() - 1 ? buffer.size() - (terminator.size() - 1) : 0;
    // The search start is taken before this append: with 10 bytes held, it is 7.
    buffer.append(data);
    auto end = buffer.find(terminator, searchFrom);
    if (end != std::string::npos)
        return {Progress::complete, text::fromUtf8Lossy(std::string_view(buffer).substr(0, end))};
    // Checked after the search, so a head completed by this data is accepted even when the buffer
    // exceeds the limit.
    if (ended || buffer.size() > maxHeadBytes) return {Progress::drop, {}};
    return {Progress::more, {}};
}

std::vector<std::string> requestTokens(std::string_view head) {
    auto lineEnd = head.find("\r\n");
    auto line = head.substr(0, lineEnd);
    return text::split(line, " ");
}

std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
    auto lines = text::split(head, "\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!text::equalsIgnoringAsciiCase(line.substr(0, colon), name)) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace mscan::RequestHead
