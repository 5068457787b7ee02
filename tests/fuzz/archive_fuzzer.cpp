// Feeds arbitrary bytes to the unpacker of release archives: it must unpack one bundle inside its
// folder or refuse with an error, never crash, and never write outside that folder.
#include "update/unpack.h"
#include "update/updater.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    // Each input gets a folder of its own inside a parent that must stay otherwise empty.
    static const struct Parent {
        Parent() {
            std::string pattern = (fs::temp_directory_path() / "mscan-archive-fuzz-XXXXXX").string();
            if (!mkdtemp(pattern.data())) std::abort();
            path = pattern;
        }
        ~Parent() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
        fs::path path;
    } holder;
    const fs::path& parent = holder.path;
    const fs::path into = parent / "work";
    fs::create_directory(into);
    try {
        auto bundle = mscan::unpackBundle(std::string_view(reinterpret_cast<const char*>(data), size), into);
        if (bundle.parent_path() != into) std::abort();
    } catch (const mscan::UpdateError&) {
    }
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.path() != into) std::abort(); // something was written beside the work folder
    }
    fs::remove_all(into);
    return 0;
}
