#pragma once
// Unpacks a release archive (ZIP) that must hold exactly one bundle: every entry lies inside one
// top folder "<Name>.app", and nothing can reach outside it. The whole archive is checked before
// anything is written.

#include <filesystem>
#include <string_view>

namespace mscan {

// Unpacks `archive` into the folder `into` and gives the bundle's path. Throws UpdateError when
// the archive cannot be read, or holds an absolute path, a ".." step, a path named twice, anything
// but files, folders and links, a link whose target, followed as the kernel follows it, leaves the
// bundle or passes through another link (update/symlink_rule.h), an entry written through a link,
// a set-user or set-group bit, a path longer than the kernel takes, or an entry outside the one
// bundle.
std::filesystem::path unpackBundle(std::string_view archive, const std::filesystem::path& into);

} // namespace mscan
