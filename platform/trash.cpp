#include "platform/trash.h"

#include <QByteArray>
#include <QFile>
#include <QStandardPaths>
#include <cstdio>
#include <system_error>
#include <unistd.h>

namespace mscan::Trash {

namespace fs = std::filesystem;

namespace {

fs::path decoded(const QString& name) {
    return fs::path(QFile::encodeName(name).toStdString());
}

// Qt makes the Trash folder inside the user's data folder, but not the data folder itself; when it
// cannot make the Trash there it goes on all the same and moves the item into "files" under the
// current working folder, reporting success. So the data folder is made first, and a Trash that
// Qt could not make is found out before the item moves.
std::string prepareHomeTrash() {
    const fs::path dataHome = decoded(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    if (dataHome.empty() || dataHome.is_relative()) return "папката с данни на потребителя не е известна";
    std::error_code ec;
    fs::create_directories(dataHome, ec);
    if (ec) return dataHome.string() + ": " + ec.message();
    const fs::path trash = dataHome / "Trash";
    if (!fs::is_directory(trash, ec) && ::access(dataHome.c_str(), W_OK) != 0)
        return trash.string() + ": кошчето не може да бъде създадено";
    return {};
}

} // namespace

std::string moveToTrash(const fs::path& path) {
    auto unavailable = prepareHomeTrash();
    if (!unavailable.empty()) return unavailable;
    // The path's bytes as the system has them: a name that is not UTF-8 still names the same file.
    const QString original = QFile::decodeName(QByteArray::fromStdString(path.native()));
    QFile item(original);
    if (!item.moveToTrash()) {
        std::string reason = item.errorString().toStdString();
        return reason.empty() ? "неизвестна грешка" : reason;
    }
    // Where Qt put it: a relative path is the working-folder fallback above; the item goes back.
    const fs::path placed = decoded(item.fileName());
    if (placed.is_relative()) {
        std::rename(placed.c_str(), path.c_str());
        return "кошчето не е достъпно";
    }
    return {};
}

} // namespace mscan::Trash
