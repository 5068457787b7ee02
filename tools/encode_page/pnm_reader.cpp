#include "tools/encode_page/pnm_reader.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace mscan {

namespace {

constexpr std::int64_t maxSide = 1 << 20; // far above any page; keeps every size product small

// The next header number, skipping white space and comments; -1 when there is none.
std::int64_t headerNumber(std::FILE* f) {
    int c = std::fgetc(f);
    for (;;) {
        while (c != EOF && std::isspace(c))
            c = std::fgetc(f);
        if (c != '#') break;
        while (c != EOF && c != '\n')
            c = std::fgetc(f);
    }
    if (c == EOF || !std::isdigit(c)) return -1;
    std::int64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<std::int32_t>::max()) return -1;
        c = std::fgetc(f);
    }
    // The single white-space character after the last header number ends the header.
    if (c == EOF || !std::isspace(c)) return -1;
    return v;
}

} // namespace

std::optional<PnmReader> PnmReader::open(const std::filesystem::path& path, std::string& error) {
    PnmReader r;
    r.file_.reset(std::fopen(path.c_str(), "rb"));
    if (!r.file_) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::FILE* f = r.file_.get();
    char magic[2] = {};
    if (std::fread(magic, 1, 2, f) != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
        error = path.string() + " is not a binary PGM (P5) or PPM (P6) file";
        return std::nullopt;
    }
    r.components_ = magic[1] == '5' ? 1 : 3;
    r.width_ = headerNumber(f);
    r.height_ = headerNumber(f);
    const std::int64_t maxval = headerNumber(f);
    if (r.width_ <= 0 || r.height_ <= 0 || r.width_ > maxSide || r.height_ > maxSide || maxval <= 0) {
        error = path.string() + " has a broken header";
        return std::nullopt;
    }
    if (maxval != 255 && maxval != 65535) {
        error = path.string() + ": only 8-bit (maxval 255) and 16-bit (maxval 65535) samples are supported";
        return std::nullopt;
    }
    r.bytesPerSample_ = maxval == 255 ? 1 : 2;
    // A pipe has no offsets: its rows can only be read.
    if (const long at = std::ftell(f); at >= 0) r.rowsOffset_ = static_cast<std::uint64_t>(at);
    return r;
}

bool PnmReader::readRows(std::uint8_t* out, std::int64_t rows) {
    const auto n = static_cast<std::size_t>(rows * bytesPerRow());
    return std::fread(out, 1, n, file_.get()) == n;
}

} // namespace mscan
