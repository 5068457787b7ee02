#pragma once
// The error LocalCert throws: a domain ("LocalCert" for its own failures, "POSIX" for what the file
// system or the process launcher reported), a code and a Bulgarian or system description, which is
// also what() so that Log::error can write it.

#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace mscan {

class LocalCertError : public std::exception {
public:
    static constexpr const char* ownDomain = "LocalCert";
    static constexpr const char* posixDomain = "POSIX";

    LocalCertError(std::string domain, int code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    // What the file system reported for `what`: errno `code` with its text.
    static LocalCertError posix(int code, const std::string& what) {
        return {posixDomain, code, what + ": " + std::strerror(code)};
    }

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string domain_;
    int code_;
    std::string description_;
};

} // namespace mscan
