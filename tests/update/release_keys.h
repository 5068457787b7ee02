#pragma once
// Release key pairs made at test time with the system's openssl tool, and signatures made with it,
// so that the verifier is checked against an implementation other than its own.

#include "base/base64.h"
#include "base/process.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mscan::testing {

struct ReleaseKey {
    std::filesystem::path privatePem;
    std::string publicXml; // the public half in the XML key-value form the application carries
};

inline std::string openssl(const std::vector<std::string>& arguments) {
    auto result = process::run("/usr/bin/openssl", arguments);
    if (!result.started || result.exitStatus != 0)
        throw std::runtime_error("openssl failed: " + result.output);
    return result.output;
}

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// A new 3072-bit RSA pair (exponent 65537) in `dir`, named `name`.
inline ReleaseKey makeReleaseKey(const std::filesystem::path& dir, const std::string& name = "release") {
    ReleaseKey key;
    key.privatePem = dir / (name + ".pem");
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", key.privatePem});
    auto out = openssl({"rsa", "-in", key.privatePem, "-noout", "-modulus"});
    auto hex = out.substr(out.find('=') + 1);
    hex = hex.substr(0, hex.find_first_of("\r\n"));
    auto modulus = fromHex(hex);
    key.publicXml = "<RSAKeyValue><Modulus>" + base64::encode(modulus.data(), modulus.size()) +
                    "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
    return key;
}

// The Base64 RSASSA-PKCS1-v1_5 SHA-256 signature of `message` by `key`.
inline std::string opensslSign(const ReleaseKey& key, const std::filesystem::path& dir,
                               const std::string& message) {
    auto in = dir / "message.bin";
    auto out = dir / "signature.bin";
    {
        std::FILE* f = std::fopen(in.c_str(), "wb");
        std::fwrite(message.data(), 1, message.size(), f);
        std::fclose(f);
    }
    openssl({"dgst", "-sha256", "-sign", key.privatePem, "-out", out, in});
    std::FILE* f = std::fopen(out.c_str(), "rb");
    std::string signature;
    char buffer[1024];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        signature.append(buffer, n);
    std::fclose(f);
    return base64::encode(signature);
}

} // namespace mscan::testing
