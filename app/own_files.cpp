// The agent's small files whose readers keep no log: the preferences, the agreement record, the
// list of versions that did not start and the record of the CA's trust. Their readers take a damaged one for
// a missing one; here, once at start, it is also moved out of the way with a line in the log, so that the
// next write makes the file anew where a folder would have stopped it. Main thread.
#include "app/app.h"
#include "core/damaged_files.h"
#include "tls/trust_record.h"
#include "ui/license_record.h"
#include "update/bad_versions.h"

#include <cstddef>
#include <filesystem>
#include <utility>

namespace mscan {

void App::setAsideDamagedFiles() {
    const std::pair<std::filesystem::path, std::size_t> own[] = {
        {preferences_.file(), Preferences::maxBytes},
        {LicenseRecord::file(), LicenseRecord::maxBytes},
        {BadVersions::file(), BadVersions::maxBytes},
        {TrustRecord::file(), TrustRecord::maxBytes},
    };
    for (const auto& [file, maxBytes] : own)
        damagedFiles::clearFilePlace(log_, file, maxBytes);
}

} // namespace mscan
