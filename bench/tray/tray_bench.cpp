// The cost of the tray's image on the main thread at start-up.
//
//   ForAnyPanel/icon        the application icon (512 px), shrunk and outlined as the tray
//                           shows it when no tray image is found
//   ForAnyPanel/tray_image  the tray image (44 px), outlined as it is
//   Outlined/512/r24        the outline alone on the full application icon at radius 24
//   DiscByPixel/512/r24     anchor: the same outline taken pixel by pixel over the whole disc
//   DecodeIcon              anchor: decoding the application icon's PNG
#include "image.h"
#include "shell/tray_indicator.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::string read(const std::string& name) {
    std::ifstream in(std::string(MAVU_ICONS) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Image& icon(const std::string& name) {
    static const Image app = *decode_png(read("icon.png"));
    static const Image tray = *decode_png(read("tray-icon.png"));
    return name == "icon.png" ? app : tray;
}

// Every pixel looks at every pixel of the disc around it.
Image disc_by_pixel(const Image& image, int radius) {
    const int w = int(image.width), h = int(image.height);
    Image out{image.width, image.height, std::vector<std::uint8_t>(image.rgba.size())};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int outline = 0;
            for (int dy = -radius; dy <= radius; ++dy)
                for (int dx = -radius; dx <= radius; ++dx) {
                    const int sx = x + dx, sy = y + dy;
                    if (dx * dx + dy * dy <= radius * radius && sx >= 0 && sy >= 0 && sx < w &&
                        sy < h)
                        outline =
                            std::max<int>(outline, image.rgba[(std::size_t(sy) * w + sx) * 4 + 3]);
                }
            const int figure = image.rgba[(std::size_t(y) * w + x) * 4 + 3];
            const int a = figure + outline * (255 - figure) / 255;
            std::uint8_t* p = &out.rgba[(std::size_t(y) * w + x) * 4];
            p[0] = p[1] = p[2] = std::uint8_t(a == 0 ? 0 : 255 * figure / a);
            p[3] = std::uint8_t(a);
        }
    return out;
}

void ForAnyPanel(benchmark::State& state, const char* name) {
    const Image& image = icon(name);
    for (auto _ : state)
        benchmark::DoNotOptimize(shell::Tray::for_any_panel(image));
}
BENCHMARK_CAPTURE(ForAnyPanel, icon, "icon.png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ForAnyPanel, tray_image, "tray-icon.png")->Unit(benchmark::kMillisecond);

void Outlined(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(outlined(icon("icon.png"), 24));
}
BENCHMARK(Outlined)->Name("Outlined/512/r24")->Unit(benchmark::kMillisecond);

void DiscByPixel(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(disc_by_pixel(icon("icon.png"), 24));
}
BENCHMARK(DiscByPixel)->Name("DiscByPixel/512/r24")->Unit(benchmark::kMillisecond)->Iterations(3);

void DecodeIcon(benchmark::State& state) {
    const std::string bytes = read("icon.png");
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_png(bytes));
}
BENCHMARK(DecodeIcon)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
