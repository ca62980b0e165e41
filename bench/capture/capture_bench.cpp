// Frame analysis and capture costs. The Pillow figure is the same work on the same frame done by
// Pillow + numpy in a python3 child, measured in the same run for comparison; it is that process's CPU time per
// frame, so compare it with the CPU column (the machine is shared, wall times wander).
//
//   build/h3-rel/bench/capture/bench_capture            (xshm figures need DISPLAY, e.g. Xvfb)

#include "capture/backends/xshm_capture_backend.h"
#include "capture/capture_target.h"
#include "capture/change_detector.h"
#include "capture/image_processor.h"
#include "jpeg_test_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace brivane {
namespace {

void BM_FramePipeline(benchmark::State& state)
{
    const auto pixel_bytes = static_cast<int>(state.range(0));
    const BgrFrame frame = test::photo_like(1920, 1080, pixel_bytes);
    ImageProcessor processor(960, 65);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> jpeg = processor.to_jpeg(frame.view());
        bytes = jpeg.size();
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["jpeg_kB"] = static_cast<double>(bytes) / 1000.0;
}
BENCHMARK(BM_FramePipeline)->ArgName("bytes_per_pixel")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_LanczosResize(benchmark::State& state)
{
    const BgrFrame frame = test::photo_like(1920, 1080, 4);
    LanczosResampler resampler;
    for (auto _ : state) {
        const BgrFrameView out = resampler.resize(frame.view(), 960, 540);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_LanczosResize)->Unit(benchmark::kMillisecond);

// Pillow gets the very frame BM_FramePipeline/bytes_per_pixel:3 encodes, as raw BGR bytes.
constexpr const char* PILLOW_PIPELINE = R"(
import io, sys, time, numpy as np
from PIL import Image
frame = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(1080, 1920, 3)
def once():
    image = Image.fromarray(frame[:, :, 2::-1])
    image = image.resize((960, 540), Image.LANCZOS)
    out = io.BytesIO()
    image.save(out, format="JPEG", quality=65, optimize=True)
    return out.tell()
once()
runs = 30
start = time.process_time()
for _ in range(runs):
    once()
print((time.process_time() - start) / runs)
)";

void BM_PillowFramePipeline(benchmark::State& state)
{
    const BgrFrame frame = test::photo_like(1920, 1080, 3);
    char path[] = "/tmp/brivane-bench-frame-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot write the frame for Pillow");
        return;
    }
    FILE* file = ::fdopen(fd, "wb");
    const bool written
        = file != nullptr && std::fwrite(frame.pixels.data(), 1, frame.pixels.size(), file) == frame.pixels.size();
    if (file != nullptr) {
        std::fclose(file);
    }
    double seconds = -1.0;
    for (auto _ : state) {
        const std::string command = "for p in python3 /usr/bin/python3; do $p -c 'import PIL, numpy' 2>/dev/null && "
                                    "exec $p -c '"
            + std::string(PILLOW_PIPELINE) + "' '" + path + "'; done; exit 1";
        FILE* child = written ? ::popen(command.c_str(), "r") : nullptr;
        if (child == nullptr || std::fscanf(child, "%lf", &seconds) != 1) {
            if (child != nullptr) {
                ::pclose(child);
            }
            state.SkipWithError("python3 with Pillow and numpy not found");
            break;
        }
        ::pclose(child);
        state.SetIterationTime(seconds);
    }
    ::unlink(path);
}
BENCHMARK(BM_PillowFramePipeline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChangeScore1080p(benchmark::State& state)
{
    const BgrFrame first = test::photo_like(1920, 1080, 4, 1);
    const BgrFrame second = test::photo_like(1920, 1080, 4, 2);
    ChangeDetector detector;
    bool flip = false;
    for (auto _ : state) {
        const ChangeResult result = detector.compare(flip ? first.view() : second.view());
        flip = !flip;
        benchmark::DoNotOptimize(result.score);
    }
}
BENCHMARK(BM_ChangeScore1080p)->Unit(benchmark::kMicrosecond);

// What the worker does with a changed 1080p grab (4-byte pixels, as the X11 grabbers deliver):
// score and encode the whole monitor, or cut out a region of 800 × 600 first and do the same.
void BM_ChangedFrameCycle(benchmark::State& state)
{
    const bool region = state.range(0) != 0;
    const BgrFrame frames[] = { test::photo_like(1920, 1080, 4, 1), test::photo_like(1920, 1080, 4, 2) };
    ChangeDetector detector;
    ImageProcessor processor(960, 65);
    std::size_t turn = 0;
    for (auto _ : state) {
        const BgrFrameView grab = frames[turn++ % 2].view();
        const BgrFrameView frame = region ? crop_to_region(grab, CaptureRegion { 560, 240, 800, 600 }) : grab;
        const ChangeResult change = detector.compare(frame);
        const std::vector<std::uint8_t> jpeg = processor.to_jpeg(frame);
        benchmark::DoNotOptimize(change.score);
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_ChangedFrameCycle)->ArgName("region")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One cycle on an unchanged screen: grab through MIT-SHM and score.
void BM_XshmGrabAndScore(benchmark::State& state)
{
    XshmCaptureBackend backend;
    std::string error;
    bool opened = false;
    for (int attempt = 0; attempt < 40 && !opened; ++attempt) { // a fresh Xvfb may still be starting
        opened = backend.open(0, error);
        if (!opened) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!opened) {
        state.SkipWithError(("xshm: " + error).c_str());
        return;
    }
    ChangeDetector detector;
    int width = 0;
    for (auto _ : state) {
        const GrabResult grab = backend.grab();
        if (grab.status != GrabStatus::frame) {
            state.SkipWithError(("grab: " + grab.error).c_str());
            break;
        }
        width = grab.frame.width;
        const ChangeResult result = detector.compare(grab.frame);
        benchmark::DoNotOptimize(result.score);
    }
    state.counters["screen_width"] = width;
    backend.close();
}
BENCHMARK(BM_XshmGrabAndScore)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace brivane
