#include "image/pixel_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mscan {

namespace {

constexpr std::size_t hugePage = 2 * 1024 * 1024;
constexpr std::size_t smallPage = 4096;

// A mapping ends with the page's last small page: a huge page there would count whole while the
// page fills a part of it (up to 2 MiB more than the page), where small pages count as far as rows
// are written. A mapping that has to grow is moved, which costs no copy.
std::size_t roundUp(std::size_t n) {
    return (n + smallPage - 1) / smallPage * smallPage;
}

void adviseHuge(void* p, std::size_t n) {
    // Only advice: where the system has no huge pages the memory stays in small ones.
    if (n >= hugePage) madvise(p, n, MADV_HUGEPAGE);
}

struct Mapping {
    std::uint8_t* data = nullptr;
    std::size_t mapped = 0;
    std::size_t touched = 0; // zero from here on
    std::chrono::steady_clock::time_point letGo{};
};

// Mappings let go, for the next buffers. Shared by every thread: pages are filled on one and let go
// on another.
class Pool {
public:
    // The smallest kept mapping that holds `size` bytes, else the largest (to be grown), else none.
    Mapping take(std::size_t size) {
        const std::lock_guard lock(mutex_);
        if (kept_.empty()) return {};
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            const bool fits = it->mapped >= size;
            if (best == kept_.end()) {
                best = it;
            } else if (fits) {
                if (best->mapped < size || it->mapped < best->mapped) best = it;
            } else if (best->mapped < size && it->mapped > best->mapped) {
                best = it;
            }
        }
        const Mapping m = *best;
        kept_.erase(best);
        bytes_ -= m.mapped;
        return m;
    }

    // Keeps `m` when it fits in the bounds, else gives it back to the system. The newest is kept
    // before older ones: it is the size the scanner delivers now.
    void give(Mapping m) {
        std::vector<Mapping> unmap;
        {
            const std::lock_guard lock(mutex_);
            if (m.mapped > PixelBuffer::keptBytes) {
                unmap.push_back(m);
            } else {
                m.letGo = std::chrono::steady_clock::now();
                kept_.push_back(m);
                bytes_ += m.mapped;
                while (kept_.size() > PixelBuffer::keptBuffers || bytes_ > PixelBuffer::keptBytes) {
                    unmap.push_back(kept_.front());
                    bytes_ -= kept_.front().mapped;
                    kept_.erase(kept_.begin());
                }
            }
        }
        for (const Mapping& u : unmap)
            munmap(u.data, u.mapped);
    }

    PixelBuffer::Kept kept() {
        const std::lock_guard lock(mutex_);
        return {kept_.size(), bytes_};
    }

    void releaseLetGoBefore(std::chrono::steady_clock::time_point before) {
        std::vector<Mapping> unmap;
        {
            const std::lock_guard lock(mutex_);
            auto old = std::stable_partition(kept_.begin(), kept_.end(),
                                             [&](const Mapping& m) { return m.letGo > before; });
            for (auto it = old; it != kept_.end(); ++it) {
                bytes_ -= it->mapped;
                unmap.push_back(*it);
            }
            kept_.erase(old, kept_.end());
        }
        for (const Mapping& u : unmap)
            munmap(u.data, u.mapped);
    }

private:
    std::mutex mutex_;
    std::vector<Mapping> kept_;
    std::size_t bytes_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool; // never destroyed: buffers may be let go during the process's exit
    return *p;
}

} // namespace

PixelBuffer::PixelBuffer(std::size_t size) {
    grow(size);
}

std::shared_ptr<PixelBuffer> PixelBuffer::ofFile(int fd, std::uint64_t offset, std::size_t size) {
    struct stat st {};
    if (size == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < offset ||
        static_cast<std::uint64_t>(st.st_size) - offset < size)
        return nullptr;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); // a mapping starts on one
    const std::uint64_t start = offset / page * page;
    const auto lead = static_cast<std::size_t>(offset - start);
    void* p = mmap(nullptr, lead + size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) return nullptr;
    madvise(p, lead + size, MADV_SEQUENTIAL);
#ifdef MADV_POPULATE_READ
    madvise(p, lead + size, MADV_POPULATE_READ);
#endif
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->file_ = static_cast<std::uint8_t*>(p);
    buffer->data_ = buffer->file_ + lead;
    buffer->size_ = size;
    buffer->mapped_ = lead + size;
    buffer->touched_ = size;
    return buffer;
}

void PixelBuffer::leaveFile() {
    if (!file_) return;
    PixelBuffer own;
    own.growOverOld(size_); // should it throw, this buffer stays as it was
    std::memcpy(own.data_, data_, size_);
    munmap(file_, mapped_);
    file_ = nullptr;
    data_ = std::exchange(own.data_, nullptr);
    mapped_ = std::exchange(own.mapped_, 0);
    touched_ = std::exchange(own.touched_, 0);
    own.size_ = 0;
}

PixelBuffer::PixelBuffer(const PixelBuffer& other) {
    grow(other.size_);
    if (size_ > 0) std::memcpy(data_, other.data_, size_);
}

PixelBuffer::~PixelBuffer() {
    if (file_)
        munmap(file_, mapped_);
    else if (data_)
        pool().give({data_, mapped_, std::max(size_, touched_)});
}

PixelBuffer::Kept PixelBuffer::kept() {
    return pool().kept();
}

void PixelBuffer::releaseUnused(std::chrono::milliseconds unused) {
    pool().releaseLetGoBefore(std::chrono::steady_clock::now() - unused);
}

void PixelBuffer::grow(std::size_t size) {
    growTo(size, true);
}

void PixelBuffer::growOverOld(std::size_t size) {
    growTo(size, false);
}

void PixelBuffer::growTo(std::size_t size, bool clear) {
    if (size <= size_) return;
    leaveFile();
    if (!data_) {
        const Mapping m = pool().take(size);
        data_ = m.data;
        mapped_ = m.mapped;
        touched_ = m.touched;
    }
    // What an earlier page left where this one grows is cleared; past `touched_` the mapping is zero.
    if (clear && touched_ > size_) std::memset(data_ + size_, 0, std::min(size, touched_) - size_);
    if (size > mapped_) {
        const std::size_t want = roundUp(size);
        void* p = data_ ? mremap(data_, mapped_, want, MREMAP_MAYMOVE)
                        : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        adviseHuge(p, want);
        data_ = static_cast<std::uint8_t*>(p);
        mapped_ = want;
    }
    size_ = size;
    touched_ = std::max(touched_, size);
}

void PixelBuffer::shrink(std::size_t size) {
    if (size >= size_) return;
    if (file_) {
        // The pages past the kept bytes are given up; should they be read again, they read the file.
        const std::size_t lead = static_cast<std::size_t>(data_ - file_);
        const std::size_t keep = (lead + size + smallPage - 1) / smallPage * smallPage;
        if (keep < mapped_) madvise(file_ + keep, mapped_ - keep, MADV_DONTNEED);
        size_ = size;
        return;
    }
    const std::size_t keep = (size + smallPage - 1) / smallPage * smallPage;
    if (keep < mapped_ && madvise(data_ + keep, mapped_ - keep, MADV_DONTNEED) == 0)
        touched_ = std::max(size, std::min(touched_, keep)); // past `keep` it reads zero now
    size_ = size;
}

} // namespace mscan
