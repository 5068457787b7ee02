#pragma once
// Reads binary PNM files (P5 grey, P6 colour; 8 or 16 bits a sample) a few rows at a time, the way a
// scanner hands out a page in bands.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mscan {

class PnmReader {
public:
    // Opens `path` and reads its header; nothing, with the reason in `error`, when it is not a file
    // this reader takes.
    static std::optional<PnmReader> open(const std::filesystem::path& path, std::string& error);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    int components() const { return components_; }               // 1 grey, 3 colour
    int bitsPerComponent() const { return bytesPerSample_ * 8; } // 8 or 16 (16-bit samples are big-endian)
    std::int64_t bytesPerRow() const { return width_ * components_ * bytesPerSample_; }

    // The next `rows` rows into `out`; false when the file ends early or cannot be read.
    bool readRows(std::uint8_t* out, std::int64_t rows);

    // The open file, and where in it the first row begins (none in a pipe), for a reader that maps
    // the rows.
    int descriptor() const { return fileno(file_.get()); }
    std::optional<std::uint64_t> rowsOffset() const { return rowsOffset_; }

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    int components_ = 0;
    int bytesPerSample_ = 1;
    std::optional<std::uint64_t> rowsOffset_;
};

} // namespace mscan
