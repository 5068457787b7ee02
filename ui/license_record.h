#pragma once
// Which version of the user agreement the user accepted, and when: the one line
// "<version>|<dd.MM.yyyy HH:mm:ss>" of "license-accepted.txt" in the data folder. A missing or
// damaged record (also a FIFO, a folder, a link or a file larger than maxBytes in its place) reads
// as nothing accepted, so the user is simply asked again. Any thread.

#include "core/app_info.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace mscan::LicenseRecord {

// Far above the one short line of a record.
inline constexpr std::size_t maxBytes = 4096;

// dataDir(), then "license-accepted.txt".
std::filesystem::path file();

// The accepted version, 0 when none.
int accepted();
// The recorded time of acceptance as written, or the empty text.
std::string acceptedAt();

// Records `version` (the agreement this build asks for) as accepted now, replacing the record in
// one step; a failure is ignored, and the user is asked again at the next start.
void accept(int version = AppInfo::licenseVersion);

} // namespace mscan::LicenseRecord
