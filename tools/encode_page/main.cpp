// encode-page: encodes a PNM page the way the agent encodes a scanned one, for the requested pixel
// type. A file that holds every row is encoded where it lies, mapped into memory; any other is fed to
// the page buffer in bands, as a scanner delivers a page, the strips of a JPEG whose rows are in
// encoded while later bands are read. Used to benchmark the encoder and to look at what it makes of
// a page.

#include "base/serial_queue.h"
#include "image/encode.h"
#include "image/page_buf.h"
#include "image/pixel_buffer.h"
#include "tools/encode_page/pnm_reader.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t bandRows = 64; // rows a band, about what a scanner hands out at 300 dpi
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

constexpr std::string_view usage =
    R"(Usage: encode-page --format png|jpg --pixeltype N [--profile ICC] IN.pnm OUT

Encodes a page the way the scanner agent does, with the clean-ups of the requested pixel type.
IN.pnm is encoded where it lies, mapped into memory; a file that does not hold every row is read
in bands of rows into a page buffer, as a scanner delivers them.

  --format png|jpg   output format (JPEG at quality 80, or PNG)
  --pixeltype N      the pixel type of the scan request: -1 the scanner's own setting,
                     0 black and white, 1 grey, 2 colour
  --profile ICC      an ICC profile that describes the colours of IN.pnm (default: sRGB)
  --help             this text

IN.pnm is a binary PGM (P5, grey) or PPM (P6, colour) file with 8- or 16-bit samples.
Exit status: 0 when OUT was written, 1 when the page could not be read, encoded or written,
2 for wrong arguments.
)";

struct Arguments {
    std::string format;
    int pixeltype = 0;
    std::optional<std::string> profile;
    std::string in, out;
};

int fail(int status, const std::string& message) {
    std::cerr << "encode-page: " << message << "\n";
    if (status == exitUsage) std::cerr << "Try 'encode-page --help'.\n";
    return status;
}

// Nothing with `error` set for wrong arguments; `help` when the usage was asked for.
std::optional<Arguments> parse(int argc, char** argv, bool& help, std::string& error) {
    Arguments a;
    bool haveFormat = false, havePixeltype = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            help = true;
            return std::nullopt;
        } else if (arg == "--format") {
            const auto v = value();
            if (!v || (*v != "png" && *v != "jpg")) {
                error = "--format takes png or jpg";
                return std::nullopt;
            }
            a.format = *v;
            haveFormat = true;
        } else if (arg == "--pixeltype") {
            const auto v = value();
            int n = 0;
            if (!v ||
                std::from_chars(v->data(), v->data() + v->size(), n) !=
                    std::from_chars_result{v->data() + v->size(), {}} ||
                n < -1 || n > 2) {
                error = "--pixeltype takes -1, 0, 1 or 2";
                return std::nullopt;
            }
            a.pixeltype = n;
            havePixeltype = true;
        } else if (arg == "--profile") {
            const auto v = value();
            if (!v) {
                error = "--profile takes the path of an ICC profile";
                return std::nullopt;
            }
            a.profile = std::string(*v);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        } else {
            files.emplace_back(arg);
        }
    }
    if (!haveFormat || !havePixeltype)
        error = "--format and --pixeltype are required";
    else if (files.size() != 2)
        error = "expected an input file and an output file";
    if (!error.empty()) return std::nullopt;
    a.in = files[0];
    a.out = files[1];
    return a;
}

// The output file, written as the encoder makes it, so that the tool never holds the encoded page;
// stdio gathers the small pieces (markers, chunk heads) into whole blocks.
class FileSink final : public mscan::ByteSink {
public:
    explicit FileSink(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
        if (!file_) error_ = errno;
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        if (error_ != 0) return false;
        if (bytes.empty()) return true; // an empty span may have no data at all
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size()) return true;
        error_ = errno;
        return false;
    }
    // Writes what stdio still holds; false when some of the file could not be written.
    bool close() {
        if (file_ && std::fclose(file_.release()) != 0 && error_ == 0) error_ = errno;
        return error_ == 0;
    }
    // The cause of the first failure, 0 for none.
    int error() const { return error_; }

private:
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    int error_ = 0;
};

// Reads the page into `page` in bands, as a scanner delivers it. As in the agent, the strips of
// `ahead` whose rows are in are encoded meanwhile, on a queue of their own, and those not begun when
// the page is complete are left to its encoding on every core. `ahead` is dropped when the page
// cannot lend its rows. False when the file ends before the page's last row.
bool readPage(mscan::PnmReader& reader, mscan::PageBuf& page, std::shared_ptr<mscan::StripsAhead>& ahead) {
    mscan::SerialQueue encodeQueue("encode"); // ends the strip under way and stops, on return
    std::vector<std::uint8_t> band(static_cast<std::size_t>(bandRows * page.bpr));
    for (std::int64_t row = 0; row < page.height; row += bandRows) {
        const std::int64_t rows = std::min(bandRows, page.height - row);
        if (!reader.readRows(band.data(), rows)) break;
        page.put({band.data(), static_cast<std::size_t>(rows * page.bpr)}, row, rows);
        if (!ahead) continue;
        if (!ahead->handOut(page.rows())) continue;
        auto inPlace = page.rowsInPlace();
        if (!inPlace) {
            ahead->pageComplete();
            ahead.reset();
            continue;
        }
        encodeQueue.post([ahead, inPlace] { ahead->encodeHandedOut(*inPlace); });
    }
    if (ahead) ahead->pageComplete();
    return page.rows() == page.height;
}

} // namespace

int main(int argc, char** argv) {
    bool help = false;
    std::string error;
    const auto args = parse(argc, argv, help, error);
    if (help) {
        std::cout << usage;
        return 0;
    }
    if (!args) return fail(exitUsage, error);

    auto reader = mscan::PnmReader::open(args->in, error);
    if (!reader) return fail(exitFailed, error);
    if (args->profile && !std::ifstream(*args->profile))
        return fail(exitFailed, "cannot read " + *args->profile);

    const int comps = reader->components();
    const int bpc = reader->bitsPerComponent();
    const std::int64_t bpr = reader->bytesPerRow();
    const int pixelDataType = comps == 1 ? 1 : 2; // grey or RGB
    mscan::PageBuf page(reader->width(), reader->height(), bpr, bpc, bpc * comps, comps, pixelDataType,
                        /*bigEndian=*/true, args->profile);
    // A file that holds every row is encoded where it lies, mapped into memory. Copied band by band
    // into fresh page memory, as a scanner's bands are, the page would cost a one-shot process the
    // first touch of a whole page of memory (about a gigabyte a second, and more on a virtual machine
    // whose host has taken the memory back), which a running agent pays for its first page only.
    // As with any file mapped, one cut short while it is encoded ends the tool (SIGBUS).
    std::shared_ptr<mscan::StripsAhead> ahead;
    const auto bytes = static_cast<std::size_t>(page.height * bpr);
    const auto offset = reader->rowsOffset();
    if (!offset || !page.adopt(mscan::PixelBuffer::ofFile(reader->descriptor(), *offset, bytes))) {
        // Strips encoded ahead are held until the page is complete. The agent holds its encoded pages
        // anyway; this tool writes its file as it goes, and a PNG's strips of a noisy page would come
        // to three quarters of the page while it is read, for no time gained over reading a file. So
        // only a JPEG's strips, a tenth of that, are encoded ahead here.
        if (args->format == "jpg")
            ahead = mscan::Encode::stripsAhead(page.width, page.height, page.bpc, page.bpp, args->format,
                                               args->pixeltype);
        if (!readPage(*reader, page, ahead)) return fail(exitFailed, args->in + " ends before its last row");
    }

    const auto image = page.takeImage();
    if (!image) return fail(exitFailed, "the page could not be turned into an image");
    FileSink out(args->out);
    const bool encoded = mscan::Encode::page(*image, args->format, args->pixeltype, ahead.get(), out);
    if (out.close() && encoded) return 0;
    std::error_code ignored; // no part of a file is left for a page, but a device stays
    if (std::filesystem::is_regular_file(args->out, ignored)) std::filesystem::remove(args->out, ignored);
    if (out.error() != 0)
        return fail(exitFailed, "cannot write " + args->out + ": " + std::strerror(out.error()));
    return fail(exitFailed, "the page could not be encoded");
}
