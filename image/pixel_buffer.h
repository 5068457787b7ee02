#pragma once
// The memory of a page's pixels. A scanned page is tens of megabytes, so it is mapped straight from the
// system, in huge pages where the system offers them, and a page of unannounced height grows in place.
// A buffer that is let go goes to a small pool for the next page instead of back to the system: the
// first touch of fresh memory runs at about a gigabyte a second, clearing memory already mapped many
// times faster. What the pool does not keep is unmapped, and so is what it kept once a while has
// passed after a scan without a page using it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mscan {

class PixelBuffer {
public:
    // `size` zero bytes. Throws std::bad_alloc when the memory cannot be had, as a vector would.
    explicit PixelBuffer(std::size_t size = 0);
    // The `size` bytes of the open file `fd` from byte `offset` on, mapped privately: they are read
    // where the file's own pages lie, and a write changes this buffer's copy only. None when the
    // file cannot be mapped or is shorter.
    static std::shared_ptr<PixelBuffer> ofFile(int fd, std::uint64_t offset, std::size_t size);
    PixelBuffer(const PixelBuffer& other);
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Grows to `size` bytes, keeping the content and adding zero bytes (never shrinks). Throws
    // std::bad_alloc when the memory cannot be had.
    void grow(std::size_t size);
    // Grows as `grow` does, but the bytes it grows over may still hold an earlier page's pixels:
    // for an owner that writes or clears each of them before anyone reads it, and so spares the
    // clearing of a whole page that its bands are about to cover.
    void growOverOld(std::size_t size);
    // Shrinks to `size` bytes, keeping those; the whole pages past them go back to the system (the
    // mapping stays, reading zero, or the file's bytes where it maps a file). Never grows.
    void shrink(std::size_t size);

    // What the pool keeps at most, and what it holds now. On a busy core a few pages wait for the
    // encoder while the next one fills: four 300 dpi A4 colour pages are in use at times.
    static constexpr std::size_t keptBuffers = 4;
    static constexpr std::size_t keptBytes = std::size_t{128} << 20; // four 300 dpi A4 colour pages and more
    // How long a buffer let go stays kept for the next scan once a scan is over.
    static constexpr std::chrono::seconds keptAfterScan{10};
    struct Kept {
        std::size_t buffers = 0;
        std::size_t bytes = 0;
    };
    static Kept kept();
    // Gives back to the system every kept buffer let go at least `unused` ago.
    static void releaseUnused(std::chrono::milliseconds unused);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    void growTo(std::size_t size, bool clear);
    // Where it maps a file: the mapping's start (data_ lies past it by the offset's part of a page).
    // Such a buffer is unmapped when let go, never kept; one that must grow moves to memory of its own.
    std::uint8_t* file_ = nullptr;
    void leaveFile();

    // Bytes at and past this one are zero; those between size_ and it may still hold an earlier
    // page's pixels, and are cleared as the buffer grows over them.
    std::size_t touched_ = 0;
};

} // namespace mscan
