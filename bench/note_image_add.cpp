// The peak resident memory of adding one 64-megapixel picture to the notes: the base64 text as the page sends it,
// decoded, processed (shrunk to 1600 px) and stored. Reported as the counter peak_mb; the goal is under 600 MB.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bl_notes/images.hpp"
#include "support/codec.hpp"
#include "support/image.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace img = support::image;

// The process's highest resident size so far, in MB; writing 5 to clear_refs starts it over from now.
double peak_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// 8000 x 8000 opaque pixels in bands, which PNG compresses far below the 20 MB input limit.
std::string base64_of_64_megapixels() {
    const img::Size size{8000, 8000};
    img::Bytes px(std::size_t{size.width} * size.height * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i / 3 / size.width) % 251);
    auto png = img::Image::from_pixels(size, false, px).encode_png();
    return support::codec::base64(*png);
}

void BM_NoteImageAdd64Megapixels(benchmark::State& state) {
    const std::string data = base64_of_64_megapixels();
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        support::TempDir dir;
        reset_peak();
        const double before = peak_mb();
        state.ResumeTiming();
        auto hash = bl_notes::images::add_base64(dir / "note-images", data);
        if (!hash) state.SkipWithError(hash.error().message().c_str());
        state.PauseTiming();
        peak = std::max(peak, peak_mb());
        state.counters["before_mb"] = before;
        state.ResumeTiming();
    }
    state.counters["peak_mb"] = peak;
}

}  // namespace

BENCHMARK(BM_NoteImageAdd64Megapixels)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
