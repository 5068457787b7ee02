#include "image/pixel_buffer.h"

#include <cstring>
#include <new>
#include <sys/mman.h>

namespace mscan {

namespace {

constexpr std::size_t hugePage = 2 * 1024 * 1024;
constexpr std::size_t smallPage = 4096;

std::size_t roundUp(std::size_t n) {
    const std::size_t unit = n >= hugePage ? hugePage : smallPage;
    return (n + unit - 1) / unit * unit;
}

void adviseHuge(void* p, std::size_t n) {
    // Only advice: where the system has no huge pages the memory stays in small ones.
    if (n >= hugePage) madvise(p, n, MADV_HUGEPAGE);
}

} // namespace

PixelBuffer::PixelBuffer(std::size_t size) {
    grow(size);
}

PixelBuffer::PixelBuffer(const PixelBuffer& other) {
    grow(other.size_);
    if (size_ > 0) std::memcpy(data_, other.data_, size_);
}

PixelBuffer::~PixelBuffer() {
    if (data_) munmap(data_, mapped_);
}

void PixelBuffer::grow(std::size_t size) {
    if (size <= size_) return;
    if (size <= mapped_) {
        size_ = size; // the mapping's tail is still zero: nothing was written past size_
        return;
    }
    const std::size_t want = roundUp(size);
    void* p = data_ ? mremap(data_, mapped_, want, MREMAP_MAYMOVE)
                    : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    adviseHuge(p, want);
    data_ = static_cast<std::uint8_t*>(p);
    mapped_ = want;
    size_ = size;
}

} // namespace mscan
