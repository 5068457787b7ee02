#include "update/bundle_info.h"

#include "base/files.h"

#include <cstdlib>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>

namespace mscan {

namespace {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

std::optional<std::string> stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string out(value);
    std::free(value);
    return out;
}

} // namespace

std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle) {
    const auto file = bundle / "Contents" / "Info.plist";
    struct stat st {};
    // A regular file of its own: a link could make the bundle speak with another file's words.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > maxInfoPlistBytes) {
        return std::nullopt;
    }
    auto content = files::read(file);
    if (!content || content->empty() || content->size() > maxInfoPlistBytes) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(content->data(), static_cast<std::uint32_t>(content->size()), &raw);
    Plist root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    BundleInfo info;
    info.identifier = stringValue(root.get(), "CFBundleIdentifier");
    info.version = stringValue(root.get(), "CFBundleShortVersionString");
    info.executable = stringValue(root.get(), "CFBundleExecutable");
    return info;
}

} // namespace mscan
