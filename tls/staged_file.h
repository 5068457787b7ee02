#pragma once
// A file made under a temporary name in the folder of its final one, ".<name>.XXXXXX", and renamed
// into place only by commit(), once whoever wrote it has succeeded. One that is not committed is
// removed when it goes out of scope, so a failed step leaves neither a temporary file nor an empty
// or cut-off file under the final name. What a killed process left behind is recognised by
// isTemporaryName() and removed by the next start.

#include <filesystem>
#include <string>
#include <string_view>

namespace mscan {

class StagedFile {
public:
    // An empty file, mode 0600, for a tool to write into (a key is private from its first byte).
    // Throws LocalCertError.
    static StagedFile create(const std::filesystem::path& folder, const std::string& name);
    // A free temporary name with no file behind it, for a tool that makes the file only when it
    // finds none (the CA's serial file). Throws LocalCertError.
    static StagedFile reserve(const std::filesystem::path& folder, const std::string& name);
    // A file of `content` written by this process, mode 0600. Throws LocalCertError.
    static StagedFile write(const std::filesystem::path& folder, const std::string& name,
                            std::string_view content);

    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // The temporary path, for the tool's command line.
    const std::filesystem::path& path() const { return temporary_; }
    std::string string() const { return temporary_.string(); }
    // Flushes the file to disk and renames it over its final name. Throws LocalCertError.
    void commit();

    // Whether a directory entry has the form of a temporary name.
    static bool isTemporaryName(std::string_view entry);

private:
    StagedFile(std::filesystem::path temporary, std::filesystem::path final)
        : temporary_(std::move(temporary)), final_(std::move(final)) {}

    std::filesystem::path temporary_; // empty once committed or moved from
    std::filesystem::path final_;
};

// Makes the renames into `folder` durable. Throws LocalCertError.
void syncFolder(const std::filesystem::path& folder);

} // namespace mscan
