// Feeds arbitrary text to the reader of the certificate files: it must give one certificate or
// nothing, never crash or read out of bounds.
#include "tls/local_cert.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto certificate =
        mscan::LocalCert::certificateFromPem(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)certificate;
    return 0;
}
