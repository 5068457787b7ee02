// Benchmarks of the page encoder on the reference page: a 300 dpi A4 scan (2480 × 3508), in colour
// and in grey, and in colour without its noise, made once per run by the make-page script (or read
// from MSCAN_BENCH_PAGE, MSCAN_BENCH_GRAY_PAGE and MSCAN_BENCH_CLEAN_PAGE when set).

#include "base/process.h"
#include "image/encode.h"
#include "image/jpeg_writer.h"
#include "image/page_buf.h"
#include "image/png_writer.h"
#include "tools/encode_page/pnm_reader.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace mscan {
namespace {

constexpr std::int64_t bandRows = 64;

struct RawPage {
    std::int64_t width = 0, height = 0, comps = 0;
    Bytes pixels;
};

RawPage load(const std::filesystem::path& path) {
    std::string error;
    auto reader = PnmReader::open(path, error);
    if (!reader) {
        std::cerr << error << "\n";
        std::exit(1);
    }
    RawPage page{reader->width(), reader->height(), reader->components(), {}};
    page.pixels.resize(static_cast<std::size_t>(reader->bytesPerRow() * reader->height()));
    if (!reader->readRows(page.pixels.data(), reader->height())) std::exit(1);
    return page;
}

enum class Kind { colour, grey, clean };

std::filesystem::path pageFile(const char* env, Kind kind) {
    if (const char* p = std::getenv(env)) return p;
    // The pages are made in a folder of this run's own, removed when the run ends.
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("image_bench_" + std::to_string(::getpid()));
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() { std::filesystem::remove_all(path); }
    };
    static const Folder dir;
    const auto path = dir.path / (kind == Kind::grey    ? "page.pgm"
                                  : kind == Kind::clean ? "clean.ppm"
                                                        : "page.ppm");
    std::vector<std::string> args{path.string()};
    if (kind == Kind::grey) args.emplace_back("gray");
    if (kind == Kind::clean) args.emplace_back("clean");
    if (process::run(MSCAN_MAKE_PAGE, args).exitStatus != 0) {
        std::cerr << "cannot make the reference page with " << MSCAN_MAKE_PAGE << "\n";
        std::exit(1);
    }
    return path;
}

const RawPage& colourPage() {
    static const RawPage page = load(pageFile("MSCAN_BENCH_PAGE", Kind::colour));
    return page;
}
const RawPage& greyPage() {
    static const RawPage page = load(pageFile("MSCAN_BENCH_GRAY_PAGE", Kind::grey));
    return page;
}
// Text and flat paper without noise: where the strips' match finding counts.
const RawPage& cleanPage() {
    static const RawPage page = load(pageFile("MSCAN_BENCH_CLEAN_PAGE", Kind::clean));
    return page;
}

// The page as the scanner code builds it: bands put into a page buffer, then its image.
Image imageOf(const RawPage& raw) {
    const std::int64_t bpr = raw.width * raw.comps;
    PageBuf page(raw.width, raw.height, bpr, 8, 8 * raw.comps, raw.comps, raw.comps == 1 ? 1 : 2, false,
                 std::nullopt);
    for (std::int64_t r = 0; r < raw.height; r += bandRows) {
        const std::int64_t n = std::min(bandRows, raw.height - r);
        page.put({raw.pixels.data() + r * bpr, static_cast<std::size_t>(n * bpr)}, r, n);
    }
    return *page.image();
}

// The colour page with a filler byte after each pixel, as 32-bit scanners deliver it; `neutral`
// makes every pixel grey (its green value).
Image image32(const RawPage& raw, bool neutral) {
    auto buf = std::make_shared<PixelBuffer>(static_cast<std::size_t>(raw.width * raw.height * 4));
    for (std::size_t i = 0, o = 0; i < raw.pixels.size(); i += 3, o += 4) {
        const std::uint8_t* p = &raw.pixels[i];
        std::uint8_t* q = buf->data() + o;
        q[0] = neutral ? p[1] : p[0];
        q[1] = p[1];
        q[2] = neutral ? p[1] : p[2];
        q[3] = 0;
    }
    return *Image::make(raw.width, raw.height, 8, 32, raw.width * 4, ColorSpace::sRGB(),
                        PixelLayout::skipLast, buf);
}

void report(benchmark::State& state, const RawPage& raw, std::size_t fileBytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(raw.pixels.size()));
    state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
    state.counters["raw_MB"] = static_cast<double>(raw.pixels.size()) / 1e6;
}

void encodePage(benchmark::State& state, const RawPage& raw, const char* format, int pixeltype) {
    const Image image = imageOf(raw);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = Encode::page(image, format, pixeltype);
        if (!bytes) state.SkipWithError("encoding failed");
        size = bytes ? bytes->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    report(state, raw, size);
}

void BM_PngColour(benchmark::State& s) {
    encodePage(s, colourPage(), "png", Encode::colour);
}
void BM_PngGrey(benchmark::State& s) {
    encodePage(s, greyPage(), "png", Encode::grey);
}
void BM_JpegColour(benchmark::State& s) {
    encodePage(s, colourPage(), "jpg", Encode::colour);
}
void BM_JpegGrey(benchmark::State& s) {
    encodePage(s, greyPage(), "jpg", Encode::grey);
}

void BM_PngCleanColour(benchmark::State& s) {
    encodePage(s, cleanPage(), "png", Encode::colour);
}

// A page as a running agent makes it once its page memory is in use, from its second page on: the
// bands put into a page buffer, the image over it encoded. bench/compare.sh sets these beside the
// whole runs of pnmtopng and cjpeg, whose one-shot process a one-shot encode-page matches instead.
void agentPage(benchmark::State& state, const RawPage& (*page)(), const char* format, int pixeltype) {
    const RawPage& raw = page();
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = Encode::page(imageOf(raw), format, pixeltype);
        if (!bytes) state.SkipWithError("encoding failed");
        size = bytes ? bytes->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    report(state, raw, size);
}

// PNG on a given number of threads: how the strips scale from one core up.
void pngThreads(benchmark::State& state, const RawPage& raw) {
    const Image image = imageOf(raw);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = png::encode(image, {0, static_cast<unsigned>(state.range(0))});
        size = bytes ? bytes->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    report(state, raw, size);
}
void BM_PngColourThreads(benchmark::State& state) {
    pngThreads(state, colourPage());
}
void BM_PngCleanColourThreads(benchmark::State& state) {
    pngThreads(state, cleanPage());
}

void BM_JpegColourThreads(benchmark::State& state) {
    const RawPage& raw = colourPage();
    const Image image = imageOf(raw);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = jpeg::encode(image, 80, {0, static_cast<unsigned>(state.range(0))});
        size = bytes ? bytes->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    report(state, raw, size);
}

// Collecting the bands of the page into a page buffer, and the image over it.
void BM_PageBufFill(benchmark::State& state) {
    const RawPage& raw = colourPage();
    for (auto _ : state)
        benchmark::DoNotOptimize(imageOf(raw));
    report(state, raw, 0);
}

// The clean-ups: a grey request whose page came as neutral 32-bit colour, and a colour request of a
// 32-bit page.
void BM_GreyRequestOf32BitNeutral(benchmark::State& state) {
    const RawPage& raw = colourPage();
    const Image image = image32(raw, true);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = Encode::page(image, "png", Encode::grey);
        size = bytes ? bytes->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    report(state, raw, size);
}

void BM_DropAlpha(benchmark::State& state) {
    const RawPage& raw = colourPage();
    const Image image = image32(raw, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(Encode::dropAlpha(image));
    report(state, raw, 0);
}

BENCHMARK(BM_PngColour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngGrey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngCleanColour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegColour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegGrey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(agentPage, png_colour, colourPage, "png", Encode::colour)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(agentPage, png_grey, greyPage, "png", Encode::grey)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(agentPage, png_clean_colour, cleanPage, "png", Encode::colour)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(agentPage, jpg_colour, colourPage, "jpg", Encode::colour)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(agentPage, jpg_grey, greyPage, "jpg", Encode::grey)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(agentPage, jpg_clean_colour, cleanPage, "jpg", Encode::colour)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PngColourThreads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngCleanColourThreads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegColourThreads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageBufFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GreyRequestOf32BitNeutral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DropAlpha)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace mscan

BENCHMARK_MAIN();
