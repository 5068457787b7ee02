// The memory pages are made in: buffers let go are handed to the next page, cleared of the page
// before, within bounds; the threads that encode stay from page to page.
#include "image/page_buf.h"
#include "image/parallel.h"
#include "image/pixel_buffer.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mscan {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// Takes every buffer the pool keeps, so that a test starts from an empty pool whatever ran before.
std::vector<std::unique_ptr<PixelBuffer>> drainPool() {
    std::vector<std::unique_ptr<PixelBuffer>> taken;
    while (PixelBuffer::kept().buffers > 0)
        taken.push_back(std::make_unique<PixelBuffer>(1));
    return taken;
}

TEST(PagePool, BufferLetGoIsHandedToTheNextPageAndWhatIsKeptIsBounded) {
    const auto held = drainPool();
    const std::uint8_t* first;
    {
        PixelBuffer page(20 * mib);
        first = page.data();
    }
    EXPECT_EQ(PixelBuffer::kept().buffers, 1u);
    {
        PixelBuffer next(18 * mib); // smaller fits in the same memory
        EXPECT_EQ(next.data(), first);
        EXPECT_EQ(PixelBuffer::kept().buffers, 0u);
    }
    {
        // More pages let go at once than the pool keeps, and one larger than all it may keep.
        std::vector<std::unique_ptr<PixelBuffer>> many;
        for (std::size_t i = 0; i < PixelBuffer::keptBuffers + 3; ++i)
            many.push_back(std::make_unique<PixelBuffer>(30 * mib));
        many.push_back(std::make_unique<PixelBuffer>(PixelBuffer::keptBytes + mib));
    }
    const auto kept = PixelBuffer::kept();
    EXPECT_LE(kept.buffers, PixelBuffer::keptBuffers);
    EXPECT_GT(kept.buffers, 0u);
    EXPECT_LE(kept.bytes, PixelBuffer::keptBytes);
}

// The resident kilobytes of the mapping that holds `at`, from /proc/self/smaps.
std::size_t residentKiB(const void* at) {
    std::ifstream smaps("/proc/self/smaps");
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &begin, &end) == 2 &&
            line.find('-') < line.find(' ')) {
            inside = begin <= address && address < end;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stoul(line.substr(4));
        }
    }
    return 0;
}

// On a busy core a few 300 dpi A4 colour pages wait for the encoder while the next fills: each of
// them is there for a later page. What the pool keeps stays until it has lain unused for the time
// asked, and then goes back to the system.
TEST(PagePool, PagesInFlightAreKeptUntilUnusedForTheirTime) {
    const auto held = drainPool();
    constexpr std::size_t a4Colour = std::size_t{2480} * 3508 * 3;
    constexpr std::size_t inFlight = 4;
    std::vector<const std::uint8_t*> memory;
    {
        std::vector<std::unique_ptr<PixelBuffer>> pages;
        for (std::size_t i = 0; i < inFlight; ++i) {
            pages.push_back(std::make_unique<PixelBuffer>(a4Colour));
            std::memset(pages.back()->data(), 0x5A, a4Colour);
            memory.push_back(pages.back()->data());
        }
    }
    EXPECT_EQ(PixelBuffer::kept().buffers, inFlight);
    PixelBuffer::releaseUnused(std::chrono::hours(1));
    EXPECT_EQ(PixelBuffer::kept().buffers, inFlight) << "let go just now";
    EXPECT_GT(residentKiB(memory.front()), 0u);
    PixelBuffer::releaseUnused(std::chrono::milliseconds(0));
    EXPECT_EQ(PixelBuffer::kept().buffers, 0u);
    EXPECT_EQ(PixelBuffer::kept().bytes, 0u);
    for (const auto* m : memory)
        EXPECT_EQ(residentKiB(m), 0u) << "given back to the system";
}

// A page's memory counts no more than its rows: its last part does not take a whole huge page.
TEST(PagePool, AFilledBufferHoldsNoMoreThanItsBytes) {
    const auto held = drainPool();
    for (const std::size_t size : {8 * mib + 300'000, 26 * mib + 100'000}) {
        PixelBuffer page(size);
        std::memset(page.data(), 0x5A, size);
        EXPECT_LE(residentKiB(page.data()), (size + 4095) / 4096 * 4) << size;
    }
}

struct Sizes {
    const char* name;
    std::int64_t before, after; // rows of the page let go and of the page that reuses its memory
    bool announced;             // whether the second page's height was known at its start
};

void PrintTo(const Sizes& s, std::ostream* os) {
    *os << s.name;
}

class ReusedBuffer : public testing::TestWithParam<Sizes> {};

// The page before fills every byte; the next one receives only its first and last quarters of rows,
// so its middle rows and the bytes it grows over must read as zero, never as the page before.
TEST_P(ReusedBuffer, HoldsNoRowOfThePageBefore) {
    const auto held = drainPool();
    const Sizes s = GetParam();
    constexpr std::int64_t bpr = 2480 * 3;
    {
        PageBuf before(2480, s.before, bpr, 8, 24, 3, 2, false, std::nullopt);
        const std::vector<std::uint8_t> band(static_cast<std::size_t>(bpr * s.before), 0xA5);
        before.put(band, 0, s.before);
        ASSERT_EQ(before.image()->row(s.before - 1)[0], 0xA5);
    }
    PageBuf page(2480, s.announced ? s.after : 0, bpr, 8, 24, 3, 2, false, std::nullopt);
    const std::int64_t quarter = s.after / 4;
    const std::vector<std::uint8_t> band(static_cast<std::size_t>(bpr * quarter), 0x11);
    page.put(band, 0, quarter);
    page.put(band, s.after - quarter, quarter);
    const auto image = page.image();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->height(), s.after);
    for (std::int64_t r = 0; r < s.after; ++r) {
        const std::uint8_t want = r < quarter || r >= s.after - quarter ? 0x11 : 0;
        const std::uint8_t* row = image->row(r);
        ASSERT_TRUE(std::all_of(row, row + bpr, [&](std::uint8_t b) { return b == want; })) << "row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(PagePool, ReusedBuffer,
                         testing::Values(Sizes{"SmallerAfterBigger", 3508, 1200, true},
                                         Sizes{"BiggerAfterSmaller", 1200, 3508, true},
                                         Sizes{"SameSize", 3508, 3508, true},
                                         Sizes{"UnannouncedHeightGrowingOverTheOld", 3508, 3000, false},
                                         Sizes{"UnannouncedHeightGrowingPastTheOld", 1200, 3508, false}),
                         [](const testing::TestParamInfo<Sizes>& info) {
                             return std::string(info.param.name);
                         });

// A page's buffer is not cleared when it starts, only where no band then writes: rows skipped, the
// rows a short band declares but does not carry, and the rows announced but never received all
// read zero in the page's data, over a buffer the page before filled.
TEST(PagePool, WhatNoBandReachedReadsZeroOverTheBufferBefore) {
    const auto held = drainPool();
    constexpr std::int64_t bpr = 2480 * 3, height = 1200;
    {
        PageBuf before(2480, height, bpr, 8, 24, 3, 2, false, std::nullopt);
        before.put(std::vector<std::uint8_t>(static_cast<std::size_t>(bpr * height), 0xA5), 0, height);
    }
    PageBuf page(2480, height, bpr, 8, 24, 3, 2, false, std::nullopt);
    const std::vector<std::uint8_t> tenRows(static_cast<std::size_t>(bpr * 10), 0x11);
    page.put(tenRows, 0, 10);
    page.put(std::span(tenRows).first(static_cast<std::size_t>(bpr * 5)), 20, 10); // 5 rows of 10
    page.put(tenRows, 15, 2); // inside the gap, cut to its 2 rows
    const auto written = [](std::int64_t r) { return r < 10 || r == 15 || r == 16 || (r >= 20 && r < 25); };
    const auto rowIs = [&](const std::uint8_t* row, std::int64_t r) {
        return std::all_of(row, row + bpr, [&](std::uint8_t b) { return b == (written(r) ? 0x11 : 0); });
    };
    // The image's rows as the encoder reads them, then the whole buffer (looking at it clears what is
    // left of the buffer before).
    const auto image = page.image();
    ASSERT_EQ(image->height(), 30);
    for (std::int64_t r = 0; r < 30; ++r)
        ASSERT_TRUE(rowIs(image->row(r), r)) << "image row " << r;
    const auto data = page.data();
    ASSERT_EQ(data.size(), static_cast<std::size_t>(bpr * height));
    for (std::int64_t r = 0; r < height; ++r)
        ASSERT_TRUE(rowIs(data.data() + r * bpr, r)) << "row " << r;
}

// What a helper thread keeps (as the encoders keep their working buffers) is still there for the
// next page: a thread started afresh for each page would start from nothing every time.
// A buffer cut to its first bytes (its pages past them let go) and grown again reads zero past the
// cut, as grown memory always does, in small pages and in huge ones.
TEST(PagePool, AShrunkBufferGrowsBackWithZerosPastTheCut) {
    for (const std::size_t size : {std::size_t{20000}, std::size_t{6} << 20}) {
        PixelBuffer buffer(size);
        std::memset(buffer.data(), 0xA5, size);
        const std::size_t cut = size / 3 + 5;
        buffer.shrink(cut);
        ASSERT_EQ(buffer.size(), cut);
        buffer.grow(size);
        EXPECT_TRUE(
            std::all_of(buffer.data(), buffer.data() + cut, [](std::uint8_t b) { return b == 0xA5; }));
        EXPECT_TRUE(std::all_of(buffer.data() + cut, buffer.data() + size, [](std::uint8_t b) {
            return b == 0;
        })) << size;
    }
}

// A buffer over a file reads the file's bytes from any offset, keeps writes to itself, moves to
// memory of its own with its bytes when it grows, and is never kept for the next page.
TEST(FileBuffer, ReadsTheFileAndKeepsItsWritesToItself) {
    const auto path = std::filesystem::temp_directory_path() / ("file_buffer_" + std::to_string(::getpid()));
    std::string bytes(3 * 4096 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(path, std::ios::binary) << bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto pool = drainPool();
    const std::size_t offset = 4096 + 17, size = bytes.size() - offset;
    {
        auto buffer = PixelBuffer::ofFile(fd, offset, size);
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->size(), size);
        EXPECT_EQ(std::memcmp(buffer->data(), bytes.data() + offset, size), 0);
        buffer->data()[0] = 0xEE;
        std::ifstream again(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), bytes) << "the file is unchanged";
        buffer->grow(size + 10000);
        EXPECT_EQ(buffer->data()[0], 0xEE);
        EXPECT_EQ(std::memcmp(buffer->data() + 1, bytes.data() + offset + 1, size - 1), 0);
        EXPECT_TRUE(std::all_of(buffer->data() + size, buffer->data() + size + 10000,
                                [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(PixelBuffer::kept().buffers, 1u) << "grown, it is memory of its own and kept";
    {
        auto buffer = PixelBuffer::ofFile(fd, offset, size);
        ASSERT_TRUE(buffer);
        buffer->shrink(100);
        EXPECT_EQ(buffer->size(), 100u);
        EXPECT_EQ(std::memcmp(buffer->data(), bytes.data() + offset, 100), 0);
    }
    EXPECT_EQ(PixelBuffer::kept().buffers, 1u) << "a buffer over a file is not kept";
    EXPECT_FALSE(PixelBuffer::ofFile(fd, offset, size + 1)) << "past the file's end";
    EXPECT_FALSE(PixelBuffer::ofFile(fd, bytes.size() + 1, 1));
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_FALSE(PixelBuffer::ofFile(pipe[0], 0, 1)) << "a pipe is not mapped";
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::close(fd);
    std::filesystem::remove(path);
}

TEST(PagePool, EncodingThreadsKeepTheirScratchFromPageToPage) {
    const unsigned threads = parallel::defaultThreads();
    if (threads < 2) GTEST_SKIP() << "one core: no helper threads";
    const auto caller = std::this_thread::get_id();
    // More pages than helpers: threads that stay take pieces of more than one page each.
    const int pages = 2 * static_cast<int>(threads);
    int most = 0;
    for (int page = 1; page <= pages; ++page) {
        std::mutex m;
        std::condition_variable helped;
        bool helperCame = false, gaveUp = false;
        parallel::forEach(2000, 0, [&](std::size_t) {
            thread_local int lastPage = 0, pagesSeen = 0;
            std::unique_lock lock(m);
            if (std::this_thread::get_id() == caller) {
                // The calling thread waits for a helper to take a piece of this page, so that a
                // loaded machine cannot let it do the whole page alone.
                if (!helperCame && !gaveUp)
                    gaveUp = !helped.wait_for(lock, std::chrono::seconds(10), [&] { return helperCame; });
                return;
            }
            if (lastPage != page) {
                lastPage = page;
                ++pagesSeen;
            }
            helperCame = true;
            helped.notify_all();
            most = std::max(most, pagesSeen);
        });
        ASSERT_FALSE(gaveUp) << "no helper took a piece of page " << page;
    }
    EXPECT_GT(most, 1);
}

TEST(PagePool, PagesEncodedAtOnceFromSeveralThreadsEachRunEveryPiece) {
    std::vector<std::jthread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            for (int page = 0; page < 20; ++page) {
                std::vector<std::atomic<int>> hits(500);
                const bool ok = parallel::forEach(hits.size(), 0, [&](std::size_t i) {
                    ++hits[i];
                    if (i == 7) throw std::runtime_error("a piece that fails");
                });
                if (ok || std::any_of(hits.begin(), hits.end(), [](auto& h) { return h != 1; })) ++wrong;
            }
        });
    callers.clear();
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace mscan
