#pragma once
// The contract between the HTTPS service and a scan back-end. Every operation is synchronous and
// may be called from several request threads at once; `scan` and `next` may block for minutes.

#include <map>
#include <string>

namespace mscan {

// Decoded query parameters: unique keys, a later occurrence replacing an earlier one.
using QueryParams = std::map<std::string, std::string>;

class ScanBackend {
public:
    virtual ~ScanBackend() = default;

    // The scanners as the web page expects them (a JSON text).
    virtual std::string deviceList() = 0;
    // Starts a scan with the request's parameters; the back-end's answer.
    virtual std::string scan(const QueryParams& params) = 0;
    // The next scanned page, or "0" when none is left.
    virtual std::string next() = 0;
    // True while scanning.
    virtual bool busy() const = 0;
};

// The back-end without scanner access.
class NoScanner final : public ScanBackend {
public:
    std::string deviceList() override { return "[]"; }
    std::string scan(const QueryParams&) override { return "ok"; }
    std::string next() override { return "0"; }
    bool busy() const override { return false; }
};

} // namespace mscan
