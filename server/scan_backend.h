#pragma once
// The contract between the HTTPS service and a scan back-end. Every operation may be called from
// several request threads at once; `scan` and `next` may block for minutes, `awaitNext` never.

#include "base/base64.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mscan {

// Decoded query parameters: unique keys, a later occurrence replacing an earlier one.
using QueryParams = std::map<std::string, std::string>;

// The answer to one "/next" on its way to its caller. A page is only lent to it: once the answer
// has been handed to the network, or could not be, `settle` says which, and a page that was not
// sent goes back to the head of the queue for the next caller. An answer dropped unsettled counts
// as not sent.
class NextAnswer {
public:
    using Page = std::shared_ptr<const std::vector<std::uint8_t>>;
    using Settle = std::function<void(bool sent)>;

    // A fixed answer that lends nothing ("0": no page is left).
    explicit NextAnswer(std::string text = "0") : text_(std::move(text)) {}
    NextAnswer(Page page, Settle settle) : page_(std::move(page)), settle_(std::move(settle)) {}
    ~NextAnswer() { settle(false); }
    NextAnswer(NextAnswer&& other) noexcept
        : text_(std::move(other.text_)), page_(std::move(other.page_)),
          settle_(std::exchange(other.settle_, {})) {}
    NextAnswer& operator=(NextAnswer&& other) noexcept {
        if (this != &other) {
            settle(false);
            text_ = std::move(other.text_);
            page_ = std::move(other.page_);
            settle_ = std::exchange(other.settle_, {});
        }
        return *this;
    }
    NextAnswer(const NextAnswer&) = delete;
    NextAnswer& operator=(const NextAnswer&) = delete;

    bool lendsPage() const { return page_ != nullptr; }
    // The page lent, or nothing.
    const Page& page() const { return page_; }
    // The body's length, known before any of it is made: the Base64 and its two quotes.
    std::size_t bodySize() const { return page_ ? base64::encodedSize(page_->size()) + 2 : text_.size(); }
    // The body: the page as a JSON string of its Base64, or the fixed text.
    std::string body() const {
        if (!page_) return text_;
        std::string json(bodySize(), '"');
        base64::encodeInto(page_->data(), page_->size(), json.data() + 1);
        return json;
    }
    // Whether the answer reached the network; only the first call counts.
    void settle(bool sent) {
        if (auto settle = std::exchange(settle_, {})) settle(sent);
    }

private:
    std::string text_;
    Page page_;
    Settle settle_;
};

class ScanBackend {
public:
    // A "/next" caller waiting for its answer.
    class NextWait {
    public:
        virtual ~NextWait() = default;
        // The caller has gone: it takes nothing more. An answer already on its way may still come;
        // the caller then settles it as not sent.
        virtual void withdraw() = 0;
    };
    using NextReady = std::function<void(NextAnswer)>;

    virtual ~ScanBackend() = default;

    // The scanners as the web page expects them (a JSON text).
    virtual std::string deviceList() = 0;
    // Starts a scan with the request's parameters; the back-end's answer.
    virtual std::string scan(const QueryParams& params) = 0;
    // The next scanned page, or "0" when none is left; what it answers counts as sent.
    virtual std::string next() = 0;
    // The next page for a caller that waits without holding a thread: `ready` runs once, either
    // before this returns or later on a thread of the back-end, and must not block. The result
    // withdraws the wait (nothing when there is nothing left to withdraw). By default the answer
    // is `next()`'s, given at once.
    virtual std::shared_ptr<NextWait> awaitNext(NextReady ready) {
        ready(NextAnswer(next()));
        return nullptr;
    }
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
