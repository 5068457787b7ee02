#pragma once
// The device of the scanning fake backends (fake_sane_backend.cpp describes what each does): a small
// grey scanner with a flatbed and a feeder whose pages carry a pattern a test can check, and which
// fails, if its backend says so, at a known point. One device per backend library, behind the SANE
// calls of that backend; sane_cancel may come from another thread, every other call from one.

#include <atomic>
#include <cstddef>
#include <optional>
#include <sane/sane.h>
#include <string>
#include <string_view>

namespace mscan::testing {

enum class ScanFault {
    none,
    hangOpen,    // sane_open never returns
    hangStart,   // sane_start of the first page never returns
    hangRead,    // mid-third page sane_read never returns
    hangCancel,  // from mid-third page on rows come slowly, and a cancel never returns
    jamHang,     // mid-third page sane_read answers SANE_STATUS_JAMMED, and the cancel never returns
    freeze,      // mid-third page every thread of the process stops at its next allocation
    crashRead,   // mid-third page the process aborts
    endlessPage, // the third page is of unknown height (lines -1) and never ends
    hugePage,    // the third page is announced 200000 x 200000 pixels of 16 bits
};

// The byte every pixel of row `row` of page `page` (counted from 0 since the device was opened) holds.
constexpr SANE_Byte fakePagePixel(int page, int row) {
    return static_cast<SANE_Byte>((page * 16 + row) & 0xff);
}

class FakeScanner {
public:
    // The device "<backend>-0" of backend `backend`, made by "Fake", of model `model`.
    FakeScanner(std::string_view backend, std::string model, ScanFault fault);
    FakeScanner(const FakeScanner&) = delete;
    FakeScanner& operator=(const FakeScanner&) = delete;

    const SANE_Device** list() { return list_; }
    SANE_Status open(SANE_String_Const name, SANE_Handle* handle);
    void close(SANE_Handle handle);
    const SANE_Option_Descriptor* descriptor(SANE_Handle handle, SANE_Int option) const;
    SANE_Status control(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
    SANE_Status parameters(SANE_Handle handle, SANE_Parameters* parameters) const;
    SANE_Status start(SANE_Handle handle);
    SANE_Status read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
    void cancel(SANE_Handle handle);
    SANE_Status setIoMode(SANE_Handle handle, SANE_Bool nonBlocking) const;
    SANE_Status selectFd(SANE_Handle handle, SANE_Int* fd) const;

private:
    enum class PageState { scanning, ended, cancelled };
    struct Page {
        int number = 0; // since the device was opened, from 0
        SANE_Parameters parameters{};
        std::size_t delivered = 0; // bytes handed out so far
        PageState state = PageState::scanning;
    };

    bool isOurs(SANE_Handle handle) const { return handle == this && open_; }
    bool scanning() const;
    SANE_Parameters computedParameters() const;
    SANE_Status set(SANE_Int option, void* value, SANE_Int* info);
    std::size_t faultOffset(const Page& page) const;
    // Writes "<backend> <point>" to the file MSCAN_FAKE_FAULT_MARK names, if it does; allocates nothing,
    // so that it also serves once the allocator is frozen.
    void markFault(std::string_view point) const;

    std::string backend_;
    std::string name_;
    std::string model_;
    ScanFault fault_;
    SANE_Device device_;
    const SANE_Device* list_[2];

    bool open_ = false;
    int feederSize_ = 0;
    int feederLeft_ = 0;
    int pagesStarted_ = 0;
    std::optional<Page> page_;
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> slowRows_{false}; // hangCancel: the slow rows of the third page are being read
    std::atomic<bool> jammed_{false};   // jamHang: the third page has jammed

    // Option values; the geometry in SANE_Fixed millimetres: tl-x, tl-y, br-x, br-y.
    std::string source_;
    SANE_Word resolution_ = 0;
    SANE_Word area_[4] = {};
};

} // namespace mscan::testing
