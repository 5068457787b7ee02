#pragma once
// The memory of a page's pixels. A scanned page is tens of megabytes, so it is mapped straight from the
// system, in huge pages where the system offers them: the pixels arrive without a page fault every
// 4 KB, fresh memory is zero without being cleared, and a page of unannounced height grows in place.

#include <cstddef>
#include <cstdint>

namespace mscan {

class PixelBuffer {
public:
    // `size` zero bytes. Throws std::bad_alloc when the memory cannot be had, as a vector would.
    explicit PixelBuffer(std::size_t size = 0);
    PixelBuffer(const PixelBuffer& other);
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Grows to `size` bytes, keeping the content and adding zero bytes (never shrinks). Throws
    // std::bad_alloc when the memory cannot be had.
    void grow(std::size_t size);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

} // namespace mscan
