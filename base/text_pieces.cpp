/*
 * Splitting, joining, escaping and replacing by plain byte search and copying. Each function
 * builds a new string or list and leaves its input alone.
 */
#include "base/text.h"

// The helpers that work on bytes alone, apart from the rest so that a program using only these
// does not load ICU.

namespace mscan::text {

std::vector<std::string> split(std::string_view text, std::string_view separator, bool dropEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        // An empty separator counts as not found, so the whole text becomes one piece.
        auto at = separator.empty() ? std::string_view::npos : text.find(separator, start);
        auto piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        // The piece after the last separator is added too: "a,,b," gives "a", "", "b" and "", or
        // just "a" and "b" with dropEmpty.
        if (!dropEmpty || !piece.empty()) pieces.emplace_back(piece);
        if (at == std::string_view::npos) break;
        start = at + separator.size();
    }
    return pieces;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Testing the index, not whether out is empty, keeps the separator after an empty first
        // piece.
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

std::string backslashEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        // Escaping the backslash itself keeps a literal backslash followed by "n" distinct from an
        // escaped line feed.
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would match at start without advancing, and the loop would never end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(to);
        // The search resumes behind the match in the source, so inserted text is not searched
        // again: "aaa" with "aa" replaced by "b" gives "ba".
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

} // namespace mscan::text
