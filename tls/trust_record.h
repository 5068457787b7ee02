#pragma once
// What the trust step remembers of the CA the user agreed to trust, in a small file of the data
// folder: the CA's fingerprint, what the machine's store answered when it was asked for that CA,
// and the browsers' databases that took it. A CA made anew starts a record of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

struct TrustRecord {
    std::string ca;                     // SHA-256 fingerprint in certutil's form; empty: no record
    std::optional<int> systemStore;     // the status add() got from the machine's store, once asked
    std::vector<std::string> databases; // NssDatabase::spec() of each database that holds the CA

    // The file's text: "ca=…", "system=…" and one "database=…" line each.
    std::string text() const;
    static TrustRecord parse(std::string_view text);

    // Far above a record of every database a user may have.
    static constexpr std::size_t maxBytes = 64 * 1024;
    // "ca-trust.txt" in the data folder.
    static std::filesystem::path file();
    // The record of `file`, empty when it is missing or damaged (the question is then asked again).
    static TrustRecord load(const std::filesystem::path& file);
    // Replaces `file` in one step (0600); false when it could not be written.
    bool save(const std::filesystem::path& file) const;

    bool holds(const std::string& database) const;
};

} // namespace mscan
