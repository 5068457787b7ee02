#include "image/jpeg_writer.h"

#include "image/parallel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <turbojpeg.h>
#include <vector>

namespace mscan::jpeg {

namespace {

// Strips of at least this many rows, and about this many strips a thread: enough for the threads to
// even out, few enough that the set-up and the output buffer of each strip stay small beside its
// work (on two cores 128-row strips of a grey page cost a quarter more time than 512-row ones).
constexpr std::int64_t minStripRows = 128;
constexpr std::int64_t stripsPerThread = 4;
constexpr std::int64_t maxRestartInterval = 65535; // MCUs; the DRI field has 16 bits
constexpr std::string_view iccMarkerName{"ICC_PROFILE\0", 12};
constexpr std::size_t maxIccPerSegment = 65535 - 2 - 14; // segment length, name, sequence and count

struct Handle {
    void operator()(void* h) const { tjDestroy(h); }
};
struct Buffer {
    void operator()(unsigned char* p) const { tjFree(p); }
};

// Where the parts of a JPEG of one strip begin and end.
struct Layout {
    std::size_t heightAt = 0;  // the two bytes of the image height in the frame header
    std::size_t app0End = 2;   // after the JFIF segment (or the start marker when there is none)
    std::size_t sosAt = 0;     // the scan header
    std::size_t headerEnd = 0; // the first byte of entropy-coded data
    std::size_t dataEnd = 0;   // the end-of-image marker
    bool restarts = false;     // the encoder set restart markers of its own
};

std::optional<Layout> parse(std::span<const std::uint8_t> jpeg) {
    Layout l;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        if (jpeg[pos] != 0xFF) return std::nullopt;
        const std::uint8_t marker = jpeg[pos + 1];
        const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        if (marker == 0xDD) l.restarts = true;
        if (marker == 0xC0) l.heightAt = pos + 5;
        if (marker == 0xE0) l.app0End = pos + 2 + length;
        if (marker == 0xDA) {
            l.sosAt = pos;
            l.headerEnd = pos + 2 + length;
            break;
        }
        pos += 2 + length;
    }
    if (l.heightAt == 0 || l.headerEnd == 0 || jpeg.size() < l.headerEnd + 2) return std::nullopt;
    if (jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9) return std::nullopt;
    l.dataEnd = jpeg.size() - 2;
    return l;
}

// A strip stays in the buffer the encoder wrote it to until it is joined into the file.
struct Strip {
    std::unique_ptr<unsigned char, Buffer> owned;
    std::span<const std::uint8_t> jpeg;
    Layout layout;
};

bool compressStrip(const Image& image, std::int64_t first, std::int64_t rows, int quality, Strip& strip) {
    // Kept by the thread for its next strips, as are the rows spread to 8 bits.
    thread_local std::unique_ptr<void, Handle> handle(tjInitCompress());
    if (!handle) return false;
    const int width = static_cast<int>(image.width());
    const std::uint8_t* src = image.row(first);
    int pitch = static_cast<int>(image.bytesPerRow());
    int format = TJPF_RGB;
    thread_local std::vector<std::uint8_t> expanded;
    if (image.isGray()) {
        format = TJPF_GRAY;
        if (const auto bits = static_cast<unsigned>(image.bitsPerComponent()); bits < 8) {
            // Grey of fewer than 8 bits is spread to 8 bits for the encoder, a strip at a time.
            const unsigned max = (1u << bits) - 1;
            expanded.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::uint8_t* in = image.row(first + r);
                std::uint8_t* out = expanded.data() + r * width;
                for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
                    const std::size_t bit = x * bits;
                    out[x] =
                        static_cast<std::uint8_t>(((in[bit / 8] >> (8 - bits - bit % 8)) & max) * 255 / max);
                }
            }
            src = expanded.data();
            pitch = width;
        }
    } else if (image.bitsPerPixel() == 32) {
        format = image.layout() == PixelLayout::skipFirst ? TJPF_XRGB : TJPF_RGBX;
    }
    // The buffer is made for the largest JPEG the strip can give, so the encoder never grows it by
    // copying what it has written; only the pages it writes to are ever touched. A strip too large
    // for that is left to the encoder's own growing buffer.
    const int subsampling = image.isGray() ? TJSAMP_GRAY : TJSAMP_420;
    unsigned long size = tjBufSize(width, static_cast<int>(rows), subsampling);
    int flags = TJFLAG_ACCURATEDCT; // the accurate integer DCT, as cjpeg uses by default
    unsigned char* out = nullptr;
    if (size <= static_cast<unsigned long>(std::numeric_limits<int>::max())) {
        out = tjAlloc(static_cast<int>(size));
        if (!out) return false;
        flags |= TJFLAG_NOREALLOC;
    } else {
        size = 0;
    }
    strip.owned.reset(out);
    const int failed = tjCompress2(handle.get(), src, width, pitch, static_cast<int>(rows), format, &out,
                                   &size, subsampling, quality, flags);
    if (out != strip.owned.get()) {
        (void)strip.owned.release(); // the encoder freed or replaced it
        strip.owned.reset(out);
    }
    if (failed != 0 || !out) return false;
    strip.jpeg = {out, static_cast<std::size_t>(size)};
    auto layout = parse(strip.jpeg);
    if (!layout) return false;
    strip.layout = *layout;
    return true;
}

void putBigEndian16(std::uint8_t* at, std::size_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

std::optional<Bytes> iccSegments(const std::string& profile) {
    const std::size_t count = (profile.size() + maxIccPerSegment - 1) / maxIccPerSegment;
    if (count == 0 || count > 255) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * maxIccPerSegment;
        const std::size_t n = std::min(maxIccPerSegment, profile.size() - at);
        const std::size_t start = out.size();
        out.resize(start + 4);
        out[start] = 0xFF;
        out[start + 1] = 0xE2;
        putBigEndian16(out.data() + start + 2, 2 + iccMarkerName.size() + 2 + n);
        out.insert(out.end(), iccMarkerName.begin(), iccMarkerName.end());
        out.push_back(static_cast<std::uint8_t>(i + 1));
        out.push_back(static_cast<std::uint8_t>(count));
        out.insert(out.end(), profile.begin() + static_cast<std::ptrdiff_t>(at),
                   profile.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

// Every strip must carry the same tables; only its height may differ.
bool sameHeaders(const std::vector<Strip>& strips) {
    const Strip& s0 = strips.front();
    for (const Strip& s : strips) {
        if (s.layout.headerEnd != s0.layout.headerEnd || s.layout.heightAt != s0.layout.heightAt)
            return false;
        const auto* a = s0.jpeg.data();
        const auto* b = s.jpeg.data();
        const std::size_t h = s0.layout.heightAt;
        if (std::memcmp(a, b, h) != 0 || std::memcmp(a + h + 2, b + h + 2, s0.layout.headerEnd - h - 2) != 0)
            return false;
    }
    return true;
}

// Joins `strips` into one file in `sink`, letting go of each strip once it is written.
bool join(std::vector<Strip>& strips, std::int64_t height, std::size_t restartInterval,
          const std::optional<Bytes>& icc, ByteSink& sink) {
    const Strip& s0 = strips.front();
    const Layout& l = s0.layout;
    const std::span<const std::uint8_t> h = s0.jpeg;
    std::size_t total = l.headerEnd + 6 + (icc ? icc->size() : 0) + 2;
    for (const Strip& s : strips)
        total += s.layout.dataEnd - s.layout.headerEnd + 2;
    sink.expect(total);

    // The first strip's headers, with the page's height, its profile and the restart interval.
    Bytes head(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(l.app0End));
    if (icc) head.insert(head.end(), icc->begin(), icc->end());
    const std::size_t heightAt = head.size() + (l.heightAt - l.app0End);
    head.insert(head.end(), h.begin() + static_cast<std::ptrdiff_t>(l.app0End),
                h.begin() + static_cast<std::ptrdiff_t>(l.sosAt));
    putBigEndian16(head.data() + heightAt, static_cast<std::size_t>(height));
    if (strips.size() > 1) {
        const std::uint8_t dri[6] = {0xFF,
                                     0xDD,
                                     0x00,
                                     0x04,
                                     static_cast<std::uint8_t>(restartInterval >> 8),
                                     static_cast<std::uint8_t>(restartInterval)};
        head.insert(head.end(), std::begin(dri), std::end(dri));
    }
    head.insert(head.end(), h.begin() + static_cast<std::ptrdiff_t>(l.sosAt),
                h.begin() + static_cast<std::ptrdiff_t>(l.headerEnd));
    if (!sink.write(head)) return false;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        if (i > 0) {
            const std::uint8_t restart[2] = {0xFF, static_cast<std::uint8_t>(0xD0 + (i - 1) % 8)};
            if (!sink.write(restart)) return false;
        }
        Strip& s = strips[i];
        if (!sink.write(s.jpeg.subspan(s.layout.headerEnd, s.layout.dataEnd - s.layout.headerEnd)))
            return false;
        s.owned.reset();
    }
    const std::uint8_t end[2] = {0xFF, 0xD9};
    return sink.write(end);
}

// How a page is cut into strips: rows per strip (whole MCU rows, all but the last strip alike) and
// the restart interval that joins them.
struct StripPlan {
    std::int64_t stripRows = 0;
    std::size_t count = 0;
    std::size_t restartInterval = 0; // MCUs
};

StripPlan planStrips(std::int64_t width, std::int64_t height, bool gray, std::int64_t stripRows) {
    const std::int64_t mcu = gray ? 8 : 16;
    const std::int64_t mcusPerRow = (width + mcu - 1) / mcu;
    stripRows = std::max<std::int64_t>(1, (stripRows + mcu - 1) / mcu) * mcu;
    stripRows = std::min(stripRows, std::max<std::int64_t>(1, maxRestartInterval / mcusPerRow) * mcu);
    if (mcusPerRow > maxRestartInterval || stripRows >= height) stripRows = std::max<std::int64_t>(height, 1);
    return {stripRows, static_cast<std::size_t>((height + stripRows - 1) / stripRows),
            static_cast<std::size_t>(mcusPerRow * (stripRows / mcu))};
}

bool encodeStrip(const Image& image, const StripPlan& plan, std::size_t i, int quality, Strip& strip) {
    const auto first = static_cast<std::int64_t>(i) * plan.stripRows;
    return compressStrip(image, first, std::min(plan.stripRows, image.height() - first), quality, strip);
}

// Encodes the strips of `plan` that `done` does not mark, on up to `threads` threads; true when all
// are encoded and can be joined.
bool encodeLeft(const Image& image, const StripPlan& plan, int quality, unsigned threads,
                std::vector<Strip>& strips, std::vector<char>& done) {
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < plan.count; ++i)
        if (!done[i]) left.push_back(i);
    parallel::forEach(left.size(), threads, [&](std::size_t k) {
        done[left[k]] = encodeStrip(image, plan, left[k], quality, strips[left[k]]);
    });
    if (std::find(done.begin(), done.end(), 0) != done.end()) return false;
    return plan.count == 1 ||
           (sameHeaders(strips) &&
            std::none_of(strips.begin(), strips.end(), [](const Strip& s) { return s.layout.restarts; }));
}

// The file of `image` from the strips of `plan` (those `done` marks are encoded already), into
// `sink`. Strips that fail or cannot be joined (the encoder was set up to differ between them) have
// written nothing, and the page is encoded in one piece instead.
bool encodePlan(const Image& image, const StripPlan& plan, int quality, unsigned threads,
                const std::optional<Bytes>& icc, std::vector<Strip>& strips, std::vector<char>& done,
                ByteSink& sink) {
    if (encodeLeft(image, plan, quality, threads, strips, done))
        return join(strips, image.height(), plan.restartInterval, icc, sink);
    if (plan.count == 1) return false;
    const StripPlan onePiece = planStrips(image.width(), image.height(), image.isGray(), image.height());
    std::vector<Strip> piece(onePiece.count);
    std::vector<char> pieceDone(onePiece.count, 0);
    return encodeLeft(image, onePiece, quality, 1, piece, pieceDone) &&
           join(piece, image.height(), onePiece.restartInterval, icc, sink);
}

bool fitsJpeg(std::int64_t width, std::int64_t height) {
    return width <= 65535 && height <= 65535; // JPEG's own limit
}

// The segments that embed the image's profile in `icc` (none for an image without one); false when
// the profile is too large to embed.
bool embeddedProfile(const Image& image, std::optional<Bytes>& icc) {
    if (image.colorSpace().model != ColorModel::icc) return true;
    icc = iccSegments(image.colorSpace().icc);
    return icc.has_value();
}

std::int64_t stripRowsOf(const Tuning& tuning, std::int64_t height, unsigned threads) {
    if (tuning.stripRows > 0) return tuning.stripRows;
    return std::max(minStripRows, height / (stripsPerThread * static_cast<std::int64_t>(threads)));
}

} // namespace

bool encode(const Image& image, int quality, ByteSink& sink, const Tuning& tuning) {
    if (!fitsJpeg(image.width(), image.height())) return false;
    std::optional<Bytes> icc;
    if (!embeddedProfile(image, icc)) return false;
    const unsigned threads = parallel::threadsFor(tuning.threads);
    // On one thread strips buy nothing and cost a set-up each and the restart markers: one piece,
    // read straight from the page. Grey of fewer than 8 bits stays in strips there too, so that its
    // copy spread to 8 bits is never more than a strip.
    const bool onePiece = threads == 1 && image.bitsPerComponent() == 8 && tuning.stripRows == 0;
    const std::int64_t stripRows = onePiece ? image.height() : stripRowsOf(tuning, image.height(), threads);
    const StripPlan plan = planStrips(image.width(), image.height(), image.isGray(), stripRows);
    std::vector<Strip> strips(plan.count);
    std::vector<char> done(plan.count, 0);
    return encodePlan(image, plan, quality, threads, icc, strips, done, sink);
}

std::optional<Bytes> encode(const Image& image, int quality, const Tuning& tuning) {
    return inMemory([&](ByteSink& sink) { return encode(image, quality, sink, tuning); });
}

namespace {

class JpegStrips final : public StripsAhead {
public:
    JpegStrips(std::int64_t width, bool gray, int quality, unsigned threads, const StripPlan& plan)
        : StripsAhead(width, gray, plan.stripRows, plan.count, threads), quality_(quality), plan_(plan),
          strips_(plan.count) {}

private:
    bool encodeStrip(const Image& rows, std::size_t strip) override {
        return jpeg::encodeStrip(rows, plan_, strip, quality_, strips_[strip]);
    }

    bool join(const Image& image, std::size_t count, std::vector<char>& done, ByteSink& sink) override {
        if (count < 2 || !fitsJpeg(image.width(), image.height())) return whole(image, sink);
        std::optional<Bytes> icc;
        if (!embeddedProfile(image, icc)) return false;
        StripPlan plan = plan_;
        plan.count = count;
        strips_.resize(count);
        return encodePlan(image, plan, quality_, threads(), icc, strips_, done, sink);
    }

    bool whole(const Image& image, ByteSink& sink) override {
        return jpeg::encode(image, quality_, sink, {0, threads()});
    }

    const int quality_;
    const StripPlan plan_;
    std::vector<Strip> strips_;
};

} // namespace

std::unique_ptr<StripsAhead> stripsAhead(std::int64_t width, std::int64_t height, bool gray, int quality,
                                         const Tuning& tuning) {
    const unsigned threads = parallel::threadsFor(tuning.threads);
    if (threads == 1 || width <= 0 || height <= 0 || !fitsJpeg(width, height)) return nullptr;
    const StripPlan plan = planStrips(width, height, gray, stripRowsOf(tuning, height, threads));
    if (plan.count < 2) return nullptr; // the last row would complete the only strip: nothing to do ahead
    return std::make_unique<JpegStrips>(width, gray, quality, threads, plan);
}

} // namespace mscan::jpeg
