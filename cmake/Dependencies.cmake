# Every library the project uses, found once here so that configuring fails early and clearly
# when a package is missing (scripts/deps installs them all).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
pkg_check_modules(SANE REQUIRED IMPORTED_TARGET sane-backends)
# Where SANE keeps its backends' libraries (libsane-<name>.so.1).
pkg_get_variable(MSCAN_SANE_LIBDIR sane-backends libdir)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(mscan_asio INTERFACE)
target_include_directories(mscan_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks its allocation functions by what was included before it; one fixed choice keeps
# every file on the same pair (ASan reports the mismatch otherwise).
target_compile_definitions(mscan_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(mscan_asio INTERFACE Threads::Threads)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets DBus)

if(MSCAN_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(MSCAN_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
