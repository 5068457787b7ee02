/*
 * Checks the places of the agent's files and folders and clears those that hold something else.
 * Reading and both clearing functions detect the damage, then hand it to setAside(), which moves
 * it through files::setAside. The move comes before the log line, since the line tells its
 * outcome: the new name or the error.
 */
#include "core/damaged_files.h"

#include "core/log.h"

namespace mscan::damagedFiles {

std::string message(const std::filesystem::path& path, const files::Damage& damage,
                    const files::SetAside& result) {
    if (result.to) {
        return "На мястото на " + path.string() + " имаше " + damage.what + ": преместено в " +
               result.to->filename().string() + ".";
    }
    return "ГРЕШКА повреден файл: " + path.string() + " (" + damage.what +
           ") не се премества: " + result.error;
}

bool setAside(Log& log, const std::filesystem::path& path, const files::Damage& damage) {
    auto result = files::setAside(path);
    log.add(message(path, damage, result));
    return result.to.has_value();
}

files::Read readOwn(Log& log, const std::filesystem::path& path, std::size_t maxBytes) {
    auto read = files::read(path, maxBytes);
    if (read.damage) setAside(log, path, *read.damage);
    return read;
}

bool clearFilePlace(Log& log, const std::filesystem::path& path, std::size_t maxBytes) {
    auto damage = files::damageAt(path, maxBytes);
    // Without damage the move is skipped and the result is true; otherwise it is whether the move
    // succeeded.
    return !damage || setAside(log, path, *damage);
}

bool clearFolderPlace(Log& log, const std::filesystem::path& path) {
    auto damage = files::folderDamage(path);
    return !damage || setAside(log, path, *damage);
}

} // namespace mscan::damagedFiles
