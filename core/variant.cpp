// Compiled once per build variant: MSCAN_IS_TEST selects the test build.
#include "core/build_info.h"

#ifndef MSCAN_IS_TEST
#error "MSCAN_IS_TEST must be defined by the build"
#endif
#ifndef MSCAN_ALLOWED_ORIGINS
#error "MSCAN_ALLOWED_ORIGINS must be defined by the build"
#endif

namespace mscan::BuildInfo {

const bool isTest = MSCAN_IS_TEST;
const std::string_view allowedOrigins = MSCAN_ALLOWED_ORIGINS;

} // namespace mscan::BuildInfo
