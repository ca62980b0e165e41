// Our Lanczos resizing against the Pillow imaging library (Image.LANCZOS), the reference for how
// frames have always been shrunk. Pillow runs in a python3 child process; without it the test skips.

#include "capture/lanczos_resampler.h"
#include "jpeg_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>

namespace brivane {
namespace {

namespace fs = std::filesystem;

constexpr const char* PILLOW_RESIZE = R"(import sys
import numpy as np
from PIL import Image
source, width, height, pixel_bytes, out_width, out_height, target = sys.argv[1:]
width, height, pixel_bytes, out_width, out_height = map(int, (width, height, pixel_bytes, out_width, out_height))
frame = np.fromfile(source, dtype=np.uint8).reshape(height, width, pixel_bytes)
image = Image.fromarray(np.ascontiguousarray(frame[:, :, 2::-1]))
with open(target, "wb") as out:
    out.write(image.resize((out_width, out_height), Image.LANCZOS).tobytes())
)";

// The first interpreter that has Pillow and numpy (a user-installed python3 may lack them).
std::string find_python_with_pillow()
{
    for (const char* candidate : { "python3", "/usr/bin/python3" }) {
        const std::string probe = std::string(candidate) + " -c 'import PIL, numpy' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) {
            return candidate;
        }
    }
    return {};
}

std::vector<std::uint8_t> read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class LanczosAgainstPillow : public testing::Test {
protected:
    void SetUp() override
    {
        m_python = find_python_with_pillow();
        if (m_python.empty()) {
            GTEST_SKIP() << "python3 with Pillow and numpy not found (Debian: python3-pil python3-numpy)";
        }
        m_folder = fs::temp_directory_path() / ("brivane-lanczos-" + std::to_string(::getpid()));
        fs::create_directories(m_folder);
        std::ofstream(m_folder / "resize.py") << PILLOW_RESIZE;
    }

    void TearDown() override
    {
        if (!m_folder.empty()) {
            std::error_code ignored;
            fs::remove_all(m_folder, ignored);
        }
    }

    // Pillow's RGB result, or empty when the child failed.
    std::vector<std::uint8_t> pillow_resize(const BgrFrame& frame, int out_width, int out_height)
    {
        const fs::path source = m_folder / "frame.raw";
        const fs::path target = m_folder / "pillow.raw";
        std::ofstream(source, std::ios::binary)
            .write(
                reinterpret_cast<const char*>(frame.pixels.data()), static_cast<std::streamsize>(frame.pixels.size()));
        fs::remove(target);
        const std::string command = m_python + " '" + (m_folder / "resize.py").string() + "' '" + source.string() + "' "
            + std::to_string(frame.width) + " " + std::to_string(frame.height) + " "
            + std::to_string(frame.bytes_per_pixel) + " " + std::to_string(out_width) + " " + std::to_string(out_height)
            + " '" + target.string() + "'";
        if (std::system(command.c_str()) != 0) {
            return {};
        }
        return read_bytes(target);
    }

    std::string m_python;
    fs::path m_folder;
};

TEST_F(LanczosAgainstPillow, GivesTheSameBytesOnEveryPixel)
{
    struct Case {
        const char* name;
        std::function<BgrFrame()> frame;
        int out_width;
        int out_height;
    };
    const Case cases[] = {
        { "photo-like 1366x768 -> 960x539", [] { return test::photo_like(1366, 768); }, 960, 539 },
        { "photo-like 1920x1080 BGRX -> 960x540", [] { return test::photo_like(1920, 1080, 4); }, 960, 540 },
        { "text-like 800x600 BGRX -> 400x300", [] { return test::text_like(800, 600, 4); }, 400, 300 },
        { "text-like 3440x1440 -> 960x401", [] { return test::text_like(3440, 1440); }, 960, 401 },
        { "one-pixel-wide line 1x2000 -> 1x960 (vertical pass only)", [] { return test::photo_like(1, 2000); }, 1,
            960 },
        { "one-pixel-high line 2000x3 -> 960x1", [] { return test::text_like(2000, 3); }, 960, 1 },
        { "horizontal pass only 1500x200 -> 700x200", [] { return test::text_like(1500, 200); }, 700, 200 },
        { "vertical pass only, BGRX 300x1000 -> 300x333", [] { return test::photo_like(300, 1000, 4); }, 300, 333 },
        { "slight shrink 1000x700 -> 999x698", [] { return test::photo_like(1000, 700); }, 999, 698 },
    };
    LanczosResampler resampler; // one instance: coefficients and buffers must follow every size change
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const BgrFrame frame = row.frame();
        const std::vector<std::uint8_t> reference = pillow_resize(frame, row.out_width, row.out_height);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(row.out_width) * row.out_height * 3)
            << "Pillow did not produce a result";
        const BgrFrameView ours = resampler.resize(frame.view(), row.out_width, row.out_height);
        ASSERT_EQ(ours.width, row.out_width);
        ASSERT_EQ(ours.height, row.out_height);
        int worst = 0;
        std::size_t differing = 0;
        for (int y = 0; y < ours.height; ++y) {
            for (int x = 0; x < ours.width; ++x) {
                const std::uint8_t* bgr = ours.row(y) + static_cast<std::size_t>(x) * ours.bytes_per_pixel;
                const std::uint8_t* rgb = reference.data() + (static_cast<std::size_t>(y) * ours.width + x) * 3;
                for (int c = 0; c < 3; ++c) {
                    const int difference = std::abs(static_cast<int>(bgr[2 - c]) - static_cast<int>(rgb[c]));
                    worst = std::max(worst, difference);
                    differing += difference != 0 ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(differing, 0U) << "largest difference " << worst;

        // The portable loops give the same bytes as the vector loops.
        const std::vector<std::uint8_t> vector_result(ours.data, ours.data + ours.row_stride_bytes * ours.height);
        LanczosResampler portable;
        LanczosResampler::set_vector_loops_enabled(false);
        const BgrFrameView scalar = portable.resize(frame.view(), row.out_width, row.out_height);
        LanczosResampler::set_vector_loops_enabled(true);
        EXPECT_TRUE(std::equal(vector_result.begin(), vector_result.end(), scalar.data)) << "portable loops differ";
        RecordProperty(row.name, std::to_string(worst) + " max, " + std::to_string(differing) + " differ");
    }
}

} // namespace
} // namespace brivane
