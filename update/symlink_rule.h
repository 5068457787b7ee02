#pragma once
// Where a symbolic link in a bundle leads, resolved the way the kernel resolves it: one component
// after another from the link's own folder, each link met on the way followed, at most
// maxLinksFollowed of them. A paper check that collapses "a/.." goes wrong when "a" is a link,
// which the kernel follows before it steps back up. The unpacker applies the rule to an archive's
// listing and the bundle check to a folder on disk.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mscan {

// The kernel's own bound (MAXSYMLINKS); a longer chain fails there with ELOOP.
constexpr int maxLinksFollowed = 40;

// The target of the link at `path` (relative to the bundle's folder); nothing when there is no
// link at that path.
using LinkReader = std::function<std::optional<std::string>(const std::filesystem::path& path)>;

// Why the link at `link` (relative to the bundle's folder) with `target` may not be part of a
// bundle: "сочи извън пакета" when its target, followed, reaches above the bundle's folder at any
// step (or is absolute or empty), "сочи през връзката " + `bundle` / the first other link met on
// the way when it passes through another link. Nothing when it leads to a place inside without
// another link. `bundle` only names the bundle in the text.
std::optional<std::string> symlinkFault(const std::filesystem::path& bundle,
                                        const std::filesystem::path& link, const std::string& target,
                                        const LinkReader& readLink);

} // namespace mscan
