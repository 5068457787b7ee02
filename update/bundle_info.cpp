/*
 * Reads three string values from a bundle's property list. The file is read under a size limit and
 * parsed into a tree that is freed on return; the values are copied out, so the result keeps
 * nothing of the parser's.
 */
#include "update/bundle_info.h"

#include "base/files.h"

#include <cstdlib>
#include <memory>
#include <plist/plist.h>

namespace mscan {

namespace {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

std::optional<std::string> stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    // A value of another type counts as absent, and the other keys are still read.
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string out(value);
    // libplist hands out a malloc'd copy that belongs to the caller.
    std::free(value);
    return out;
}

} // namespace

std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle) {
    const auto file = bundle / "Contents" / "Info.plist";
    // A regular file of its own: a link could make the bundle speak with another file's words.
    auto read = files::read(file, maxInfoPlistBytes);
    if (!read || read.content.empty()) return std::nullopt;
    const std::string& content = read.content;
    plist_t raw = nullptr;
    plist_from_memory(content.data(), static_cast<std::uint32_t>(content.size()), &raw);
    // raw stays null when parsing fails, which the next test catches.
    Plist root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    BundleInfo info;
    info.identifier = stringValue(root.get(), "CFBundleIdentifier");
    info.version = stringValue(root.get(), "CFBundleShortVersionString");
    info.executable = stringValue(root.get(), "CFBundleExecutable");
    return info;
}

} // namespace mscan
