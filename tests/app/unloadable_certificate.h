#pragma once
// A certificate folder whose identity cannot be loaded, as a start meets it: every file there and
// well formed, the bundle's password changed. Nothing the start repairs, so it ends with its alert.

#include "base/files.h"
#include "core/log.h"
#include "tls/local_cert.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace mscan::testing {

// In the data folder of the environment's home; `scratch` takes the log of making the files.
inline void makeUnloadableCertificate(const std::filesystem::path& scratch) {
    Log log(scratch);
    LocalCert::ensure(log);
    ASSERT_TRUE(files::replaceAtomically(LocalCert::dir() / "localhost.p12.pw", "changed", 0600));
}

} // namespace mscan::testing
