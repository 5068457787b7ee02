#include "ui/license_record.h"

#include "base/dates.h"
#include "base/files.h"
#include "base/text.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

namespace mscan::LicenseRecord {

namespace {

constexpr std::string_view separator = "|";

std::optional<std::vector<std::string>> pieces() {
    auto read = files::read(file(), maxBytes);
    if (!read || !text::isValidUtf8(read.content)) return std::nullopt;
    return text::split(read.content, separator, true);
}

// The whole piece as a decimal integer: "1" reads, "1 ", "x" or "" do not.
int asVersion(const std::string& piece) {
    int value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

} // namespace

std::filesystem::path file() {
    return AppInfo::dataDir() / "license-accepted.txt";
}

int accepted() {
    auto found = pieces();
    if (!found || found->empty()) return 0;
    return asVersion(found->front());
}

std::string acceptedAt() {
    auto found = pieces();
    if (!found || found->size() < 2) return {};
    return text::trimWhitespaceAndNewlines((*found)[1]);
}

void accept(int version) {
    std::error_code ignored;
    std::filesystem::create_directories(AppInfo::dataDir(), ignored);
    std::string record =
        std::to_string(version) + std::string(separator) +
        dates::format(std::chrono::system_clock::now(), dates::secondsTime, dates::Zone::local);
    files::replaceAtomically(file(), record);
}

} // namespace mscan::LicenseRecord
