#include "scanner/session_helper/sane_scan.h"

#include "scanner/session_helper/read_watch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace mscan::SaneScan {

namespace {

constexpr bool hostBigEndian = std::endian::native == std::endian::big;

using Send = std::function<void()>;
// What hands over `count` whole rows that lie at `rows` and begin at row `first`; see Request::band.
using PrepareRows = std::function<Send(const std::uint8_t* rows, std::int64_t first, std::int64_t count)>;
using Buffers = std::function<std::uint8_t*(std::size_t bytes)>;

// Reads one frame's data into buffers from `buffers`, handing over whole rows once a buffer is
// full. Rows never wait on a read that may never return: with a `watch`, the rows held over a read
// go out while it is under way should it be slow; without one, every read that completes a row
// hands it over before the next read (and `prepare` is called only to hand rows over at once). A
// partial row at the end of the data is padded with zeros, so no byte is lost.
SANE_Status readRows(sane::ScanHandle& handle, const Request& request, std::int64_t bpl, bool& gotData,
                     const Buffers& buffers, const PrepareRows& prepare, sane::ReadWatch* watch) {
    std::size_t rowBytes = static_cast<std::size_t>(bpl);
    std::size_t rowsPerBand = std::max<std::size_t>(1, request.bandBytes / rowBytes);
    std::size_t size = rowsPerBand * rowBytes;
    std::uint8_t* buffer = buffers(size);
    if (!buffer) return SANE_STATUS_NO_MEM;
    std::size_t filled = 0;
    std::int64_t row = 0;
    // The first `whole` rows have gone with their buffer: the rest, a part-row and whatever a read
    // added, goes on at the start of the next.
    auto carryOn = [&](std::size_t whole) {
        std::size_t gone = whole * rowBytes;
        row += static_cast<std::int64_t>(whole);
        std::uint8_t* next = buffers(size);
        if (!next) return false;
        std::memmove(next, buffer + gone, filled - gone);
        buffer = next;
        filled -= gone;
        return true;
    };
    auto flush = [&] {
        std::size_t whole = filled / rowBytes;
        if (whole == 0) return true;
        if (Send send = prepare(buffer, row, static_cast<std::int64_t>(whole))) send();
        return carryOn(whole);
    };
    for (;;) {
        if (request.cancelled && request.cancelled()) return SANE_STATUS_CANCELLED;
        SANE_Int length = 0;
        SANE_Int room = static_cast<SANE_Int>(std::min<std::size_t>(size - filled, 1 << 30));
        SANE_Status status = SANE_STATUS_GOOD;
        auto read = [&] { status = handle.read(buffer + filled, room, length); };
        std::size_t held = filled / rowBytes;
        bool handedOver = false;
        if (watch && held > 0) {
            handedOver = watch->run(prepare(buffer, row, static_cast<std::int64_t>(held)), read);
        } else {
            read();
        }
        if (length > 0) {
            gotData = true;
            filled += static_cast<std::size_t>(std::min<SANE_Int>(length, room));
        }
        if (handedOver && !carryOn(held)) return SANE_STATUS_NO_MEM;
        if ((!watch || filled == size || status != SANE_STATUS_GOOD) && !flush()) return SANE_STATUS_NO_MEM;
        if (status == SANE_STATUS_EOF) {
            if (filled > 0) {
                std::fill(buffer + filled, buffer + rowBytes, std::uint8_t{0});
                filled = rowBytes;
                if (!flush()) return SANE_STATUS_NO_MEM;
            }
            return SANE_STATUS_EOF;
        }
        if (status != SANE_STATUS_GOOD) return status;
    }
}

BandData describe(const SANE_Parameters& p, int comps, std::int64_t bpr, bool preview) {
    BandData band;
    band.fullImageWidth = p.pixels_per_line;
    band.fullImageHeight = p.lines > 0 ? p.lines : 0;
    band.bytesPerRow = bpr;
    band.bitsPerComponent = p.depth;
    band.numComponents = comps;
    band.bitsPerPixel = p.depth * comps;
    band.pixelDataType = comps == 3     ? PixelDataType::rgb
                         : p.depth == 1 ? PixelDataType::bw
                                        : PixelDataType::gray;
    band.isBigEndian = hostBigEndian;
    band.preview = preview;
    return band;
}

// Sample `index` of a row of `depth`-bit samples, and its counterpart for writing.
unsigned sampleAt(const std::uint8_t* row, std::int64_t index, int depth) {
    if (depth == 16) {
        unsigned v;
        std::uint16_t s;
        std::memcpy(&s, row + index * 2, 2);
        v = s;
        return v;
    }
    if (depth == 8) return row[index];
    return (row[index / 8] >> (7 - index % 8)) & 1u;
}

void putSample(std::uint8_t* row, std::int64_t index, int depth, unsigned value) {
    if (depth == 16) {
        auto s = static_cast<std::uint16_t>(value);
        std::memcpy(row + index * 2, &s, 2);
    } else if (depth == 8) {
        row[index] = static_cast<std::uint8_t>(value);
    } else if (value) {
        row[index / 8] = static_cast<std::uint8_t>(row[index / 8] | (0x80u >> (index % 8)));
    }
}

// The colour planes of a three-pass page: the first two are kept, and the last is interleaved
// with them as its rows arrive, so the page's rows stream while it is read.
class ThreePass {
public:
    // Whether the frame of `p` is the page's last plane.
    bool last(const SANE_Parameters& p) const {
        return p.last_frame || std::count(have_.begin(), have_.end(), true) == 2;
    }
    // Reads a plane that is not the last one into its own store.
    SANE_Status keep(sane::ScanHandle& handle, const Request& request, const SANE_Parameters& p,
                     bool& gotData) {
        int channel = channelOf(p);
        planes_[channel].clear();
        planeBpl_[channel] = p.bytes_per_line;
        SANE_Status status = readRows(
            handle, request, p.bytes_per_line, gotData, ownBuffer(),
            [&](const std::uint8_t* rows, std::int64_t, std::int64_t count) {
                planes_[channel].insert(planes_[channel].end(), rows, rows + count * p.bytes_per_line);
                return Send{};
            },
            nullptr);
        have_[channel] = true;
        return status;
    }
    // Reads the last plane and hands the page's rows over, interleaved, as they come.
    SANE_Status interleave(sane::ScanHandle& handle, const Request& request, const SANE_Parameters& p,
                           bool& gotData) {
        int channel = channelOf(p);
        std::int64_t bpr = (static_cast<std::int64_t>(p.pixels_per_line) * 3 * p.depth + 7) / 8;
        bool room = true;
        SANE_Status status = readRows(
            handle, request, p.bytes_per_line, gotData, ownBuffer(),
            [&](const std::uint8_t* rows, std::int64_t first, std::int64_t count) {
                BandData band = describe(p, 3, bpr, request.preview);
                band.dataStartRow = first;
                band.dataNumRows = count;
                std::uint8_t* out = room ? request.buffer(static_cast<std::size_t>(count * bpr)) : nullptr;
                if (!out) {
                    room = false;
                    return Send{};
                }
                std::fill(out, out + count * bpr, std::uint8_t{0});
                for (std::int64_t r = 0; r < count; ++r)
                    interleaveRow(p, channel, rows + r * p.bytes_per_line, first + r, out + r * bpr);
                // Interleaved here as each read's rows come: without a watch.
                if (Send send = request.band(std::move(band), out)) send();
                return Send{};
            },
            nullptr);
        return room ? status : SANE_STATUS_NO_MEM;
    }

private:
    static int channelOf(const SANE_Parameters& p) {
        return p.format == SANE_FRAME_RED ? 0 : p.format == SANE_FRAME_GREEN ? 1 : 2;
    }

    // Row `row` of the page into `dst`: this plane's samples from `rows`, the kept planes' from their
    // store; a plane that never came stays black.
    void interleaveRow(const SANE_Parameters& p, int channel, const std::uint8_t* rows, std::int64_t row,
                       std::uint8_t* dst) const {
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t* src = nullptr;
            if (c == channel) {
                src = rows;
            } else if (have_[c]) {
                std::size_t offset = static_cast<std::size_t>(row * planeBpl_[c]);
                if (offset + static_cast<std::size_t>(planeBpl_[c]) <= planes_[c].size()) {
                    src = planes_[c].data() + offset;
                }
            }
            if (!src) continue;
            for (std::int64_t x = 0; x < p.pixels_per_line; ++x) {
                putSample(dst, x * 3 + c, p.depth, sampleAt(src, x, p.depth));
            }
        }
    }

    // The planes are read into a buffer of this scan's own.
    Buffers ownBuffer() {
        return [this](std::size_t bytes) {
            if (planeBuffer_.size() < bytes) planeBuffer_.resize(bytes);
            return planeBuffer_.data();
        };
    }

    std::vector<std::uint8_t> planeBuffer_;
    std::array<std::vector<std::uint8_t>, 3> planes_;
    std::array<bool, 3> have_{false, false, false};
    std::array<std::int64_t, 3> planeBpl_{0, 0, 0};
};

// A page of one or more frames (three-pass pages: ThreePass).
SANE_Status readPage(sane::ScanHandle& handle, const Request& request, sane::ReadWatch* watch,
                     bool& gotData) {
    ThreePass planes;
    for (;;) {
        if (request.starting) request.starting();
        SANE_Status status = handle.start();
        if (status != SANE_STATUS_GOOD) return status;
        SANE_Parameters p{};
        status = handle.parameters(p);
        if (status != SANE_STATUS_GOOD) return status;
        if (p.bytes_per_line <= 0 || p.pixels_per_line <= 0 ||
            (p.depth != 1 && p.depth != 8 && p.depth != 16)) {
            return SANE_STATUS_INVAL;
        }
        if (p.format == SANE_FRAME_GRAY || p.format == SANE_FRAME_RGB) {
            int comps = p.format == SANE_FRAME_RGB ? 3 : 1;
            status = readRows(
                handle, request, p.bytes_per_line, gotData, request.buffer,
                [&](const std::uint8_t* rows, std::int64_t first, std::int64_t count) {
                    BandData band = describe(p, comps, p.bytes_per_line, request.preview);
                    band.dataStartRow = first;
                    band.dataNumRows = count;
                    return request.band(std::move(band), rows);
                },
                watch);
        } else if (planes.last(p)) {
            return planes.interleave(handle, request, p, gotData);
        } else {
            status = planes.keep(handle, request, p, gotData);
        }
        if (status != SANE_STATUS_EOF) return status;
        if (p.last_frame) return SANE_STATUS_EOF;
    }
}

} // namespace

OptionalError run(sane::ScanHandle& handle, const Request& request) {
    // Without a thread to watch the reads, the rows of each read go out at once.
    std::optional<sane::ReadWatch> watch;
    try {
        watch.emplace(request.holdLimit);
    } catch (const std::system_error&) {
    }
    OptionalError outcome;
    int pages = 0;
    for (;;) {
        if (request.cancelled && request.cancelled()) {
            outcome = sane::errorFrom(SANE_STATUS_CANCELLED);
            break;
        }
        bool gotData = false;
        SANE_Status status = readPage(handle, request, watch ? &*watch : nullptr, gotData);
        if (status == SANE_STATUS_EOF) {
            ++pages;
            if (!request.feeder) break;
            continue;
        }
        // An empty feeder ends a run normally once a page came; before the first page it is the
        // "no paper" the caller may answer by scanning from the glass.
        if (status == SANE_STATUS_NO_DOCS && !gotData && pages > 0 && request.feeder) break;
        outcome = sane::errorFrom(status);
        break;
    }
    if (request.ending) request.ending(outcome);
    handle.cancel();
    return outcome;
}

} // namespace mscan::SaneScan
