/*
 * Converts the trust record to and from lines of key and value, and keeps it in a small file.
 * Loading reads the file and parses it; saving replaces it with the text built from the fields.
 * Unknown lines are skipped, and an unreadable file gives an empty record.
 */
#include "tls/trust_record.h"

#include "base/files.h"
#include "base/text.h"
#include "core/app_info.h"

#include <algorithm>
#include <charconv>

namespace mscan {

namespace {

constexpr std::string_view caKey = "ca=";
constexpr std::string_view systemKey = "system=";
constexpr std::string_view databaseKey = "database=";

// The result is a view into `line`, so parse() copies what it keeps.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
    if (line.substr(0, key.size()) != key) return std::nullopt;
    return line.substr(key.size());
}

} // namespace

std::string TrustRecord::text() const {
    std::string out = std::string(caKey) + ca + "\n";
    // No line at all means the store was not asked, which differs from "system=0".
    if (systemStore) out += std::string(systemKey) + std::to_string(*systemStore) + "\n";
    for (const auto& database : databases)
        out += std::string(databaseKey) + database + "\n";
    return out;
}

TrustRecord TrustRecord::parse(std::string_view text) {
    TrustRecord record;
    for (const auto& line : text::split(text, "\n", true)) {
        if (auto value = valueOf(line, caKey)) {
            record.ca = *value;
        } else if (auto value = valueOf(line, systemKey)) {
            int status = 0;
            auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), status);
            // The number must fill the whole value: "3" is stored, while "3x" or nothing leaves
            // the field as it was.
            if (error == std::errc() && end == value->data() + value->size()) record.systemStore = status;
        } else if (auto value = valueOf(line, databaseKey); value && !value->empty()) {
            // A repeated database is kept once, in the place where it first stood.
            if (!record.holds(std::string(*value))) record.databases.emplace_back(*value);
        }
    }
    return record;
}

std::filesystem::path TrustRecord::file() {
    return AppInfo::dataDir() / "ca-trust.txt";
}

TrustRecord TrustRecord::load(const std::filesystem::path& file) {
    auto content = files::read(file, maxBytes);
    return content ? parse(content.content) : TrustRecord{};
}

bool TrustRecord::save(const std::filesystem::path& file) const {
    std::error_code ignored;
    // The error can be ignored: without the folder the write below fails and save() returns false.
    std::filesystem::create_directories(file.parent_path(), ignored);
    return files::replaceAtomically(file, text(), 0600);
}

bool TrustRecord::holds(const std::string& database) const {
    return std::find(databases.begin(), databases.end(), database) != databases.end();
}

} // namespace mscan
