#include "capture/change_detector.h"
#include "capture/heuristic_vision_analyzer.h"
#include "capture/image_processor.h"
#include "jpeg_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace brivane {
namespace {

using test::solid;

// --- change detector -------------------------------------------------------------------------

struct CompareCase {
    const char* name;
    double threshold;
    std::function<BgrFrame()> first;
    std::function<BgrFrame()> second;
    double expected_score;
    bool expected_significant;
};

BgrFrame with_column(BgrFrame frame, int column, std::uint8_t value)
{
    for (int y = 0; y < frame.height; ++y) {
        std::uint8_t* p = frame.pixel(column, y);
        p[0] = p[1] = p[2] = value;
    }
    return frame;
}

// A 191 × 127 frame whose even positions hold `grid` (96 × 64) and whose odd positions are noise:
// only the even positions are sampled.
BgrFrame spread(const BgrFrame& grid)
{
    BgrFrame frame = test::photo_like(191, 127, 3, 99);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 96; ++x) {
            const std::uint8_t* source = const_cast<BgrFrame&>(grid).pixel(x, y);
            std::uint8_t* target = frame.pixel(2 * x, 2 * y);
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
        }
    }
    return frame;
}

TEST(ChangeDetector, ScoresPairsOfFrames)
{
    const CompareCase cases[] = {
        { "identical frames", 0.08, [] { return test::photo_like(320, 200); },
            [] { return test::photo_like(320, 200); }, 0.0, false },
        { "grey change of 20 levels equals a threshold of 20/255", 20.0 / 255.0,
            [] { return solid(96, 64, 100, 100, 100); }, [] { return solid(96, 64, 120, 120, 120); }, 20.0 / 255.0,
            true },
        { "just below the threshold", 21.0 / 255.0, [] { return solid(96, 64, 100, 100, 100); },
            [] { return solid(96, 64, 120, 120, 120); }, 20.0 / 255.0, false },
        { "full swing black to white", 0.08, [] { return solid(64, 32, 0, 0, 0); },
            [] { return solid(64, 32, 255, 255, 255); }, 1.0, true },
        { "grey is the plain channel average, not luminance", 0.08, [] { return solid(200, 100, 90, 0, 0); },
            [] { return solid(200, 100, 0, 0, 90); }, 0.0, false },
        { "different sizes with the same samples", 0.08, [] { return test::photo_like(96, 64, 3, 5); },
            [] { return spread(test::photo_like(96, 64, 3, 5)); }, 0.0, false },
        { "a sampled column (1919 × 1 ÷ 95 = 20.2 → 20) changes", 0.0, [] { return solid(1920, 1080, 0, 0, 0); },
            [] { return with_column(solid(1920, 1080, 0, 0, 0), 20, 255); }, 1.0 / 96.0, true },
        { "an unsampled column changes", 0.001, [] { return solid(1920, 1080, 0, 0, 0); },
            [] { return with_column(solid(1920, 1080, 0, 0, 0), 21, 255); }, 0.0, false },
        { "the last column is sampled", 0.0, [] { return solid(1920, 1080, 0, 0, 0); },
            [] { return with_column(solid(1920, 1080, 0, 0, 0), 1919, 255); }, 1.0 / 96.0, true },
        { "frames smaller than the grid repeat pixels (column 0 sampled 24 times)", 0.08,
            [] { return solid(5, 3, 10, 10, 10); }, [] { return with_column(solid(5, 3, 10, 10, 10), 0, 10 + 51); },
            24.0 / 96.0 * 51.0 / 255.0, false },
    };
    for (const CompareCase& row : cases) {
        SCOPED_TRACE(row.name);
        ChangeDetector detector(row.threshold);
        const BgrFrame first = row.first();
        const BgrFrame second = row.second();
        const ChangeResult initial = detector.compare(first.view());
        EXPECT_EQ(initial.score, 1.0);
        EXPECT_TRUE(initial.significant);
        const ChangeResult result = detector.compare(second.view());
        EXPECT_NEAR(result.score, row.expected_score, 1e-7);
        EXPECT_EQ(result.significant, row.expected_significant);
    }
}

TEST(ChangeDetector, ResetMakesTheNextFrameAFirstFrame)
{
    ChangeDetector detector;
    const BgrFrame frame = test::photo_like(640, 360);
    (void)detector.compare(frame.view());
    EXPECT_EQ(detector.compare(frame.view()).score, 0.0);
    detector.reset();
    const ChangeResult after_reset = detector.compare(frame.view());
    EXPECT_EQ(after_reset.score, 1.0);
    EXPECT_TRUE(after_reset.significant);
}

TEST(ChangeDetector, ClampsItsSettings)
{
    EXPECT_EQ(ChangeDetector(-0.5).threshold(), 0.0);
    EXPECT_EQ(ChangeDetector(1.5).threshold(), 1.0);
    const ChangeDetector small(0.08, 2, 3);
    EXPECT_EQ(small.sample_width(), 8);
    EXPECT_EQ(small.sample_height(), 8);
}

TEST(ChangeDetector, FourBytePixelsIgnoreTheFourthByte)
{
    ChangeDetector detector(0.0);
    BgrFrame frame = test::photo_like(300, 200, 4);
    (void)detector.compare(frame.view());
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            frame.pixel(x, y)[3] ^= 0xff;
        }
    }
    EXPECT_EQ(detector.compare(frame.view()).score, 0.0);
}

// --- analyzer --------------------------------------------------------------------------------

TEST(HeuristicVisionAnalyzer, RatesScores)
{
    struct Row {
        double score;
        bool is_initial;
        const char* event;
        int importance;
        bool should_comment;
        const char* summary;
    };
    const Row rows[] = {
        { 0.0, false, "minor_screen_change", 0, false, "小さな画面変化" },
        { 0.1166, false, "minor_screen_change", 41, false, "小さな画面変化" },
        { 0.1167, false, "screen_change", 42, false, "ゲーム画面に変化がありました" },
        { 0.2166, false, "screen_change", 77, false, "ゲーム画面に変化がありました" },
        { 0.2167, false, "major_screen_change", 78, true, "ゲーム画面に大きな変化がありました" },
        { 0.2778, false, "major_screen_change", 100, true, "ゲーム画面に大きな変化がありました" },
        { 0.9, false, "major_screen_change", 100, true, "ゲーム画面に大きな変化がありました" },
        { -0.4, false, "minor_screen_change", 0, false, "小さな画面変化" },
        { 3.5, false, "major_screen_change", 100, true, "ゲーム画面に大きな変化がありました" },
        { std::numeric_limits<double>::quiet_NaN(), false, "minor_screen_change", 0, false, "小さな画面変化" },
        { 0.9, true, "initial_frame", 0, false, "セッション開始時の基準フレーム" },
        { -1.0, true, "initial_frame", 0, false, "セッション開始時の基準フレーム" },
    };
    const HeuristicVisionAnalyzer analyzer;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "score " << row.score << (row.is_initial ? " initial" : ""));
        const VisionEvent rated = analyzer.analyze({}, row.score, row.is_initial);
        EXPECT_EQ(rated.event, row.event);
        EXPECT_EQ(rated.importance, row.importance);
        EXPECT_EQ(rated.should_comment, row.should_comment);
        EXPECT_EQ(rated.summary, row.summary);
    }
}

// --- image processor -------------------------------------------------------------------------

TEST(ImageProcessor, ChoosesTheEncodedSize)
{
    struct Row {
        int max_long_edge;
        int width;
        int height;
        int expected_width;
        int expected_height;
    };
    const Row rows[] = {
        { 960, 1920, 1080, 960, 540 }, { 960, 1366, 768, 960, 539 }, { 960, 3440, 1440, 960, 401 },
        { 960, 1080, 1920, 540, 960 }, { 960, 960, 540, 960, 540 }, // at the limit: kept
        { 960, 800, 600, 800, 600 }, // smaller: never enlarged
        { 960, 3000, 2, 960, 1 }, // truncation never goes below 1
        { 100, 640, 480, 320, 240 }, // the long edge is at least 320
    };
    for (const Row& row : rows) {
        const ImageProcessor processor(row.max_long_edge);
        const auto size = processor.target_size(row.width, row.height);
        EXPECT_EQ(size.first, row.expected_width) << row.width << "x" << row.height;
        EXPECT_EQ(size.second, row.expected_height) << row.width << "x" << row.height;
    }
    EXPECT_EQ(ImageProcessor(960, 10).jpeg_quality(), 35);
    EXPECT_EQ(ImageProcessor(960, 100).jpeg_quality(), 95);
}

TEST(ImageProcessor, EncodesDecodableJpegAtTheTargetSize)
{
    ImageProcessor processor;
    struct Row {
        int width;
        int height;
        int pixel_bytes;
    };
    // Sizes change from call to call, so cached coefficients and buffers must follow.
    for (const Row& row : { Row { 1366, 768, 3 }, Row { 1920, 1080, 4 }, Row { 640, 480, 3 }, Row { 1366, 768, 4 } }) {
        const BgrFrame frame = test::photo_like(row.width, row.height, row.pixel_bytes);
        const test::DecodedJpeg decoded = test::decode_jpeg(processor.to_jpeg(frame.view()));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const auto expected = processor.target_size(row.width, row.height);
        EXPECT_EQ(decoded.width, expected.first);
        EXPECT_EQ(decoded.height, expected.second);
    }
}

TEST(ImageProcessor, TurnsBlueGreenRedIntoRedGreenBlue)
{
    ImageProcessor processor;
    for (const int width : { 640, 1920 }) { // as is, and resized
        const BgrFrame red = solid(width, width / 2, 0, 0, 255);
        const test::DecodedJpeg decoded = test::decode_jpeg(processor.to_jpeg(red.view()));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const std::size_t middle
            = (static_cast<std::size_t>(decoded.height / 2) * decoded.width + decoded.width / 2) * 3;
        EXPECT_GT(decoded.rgb[middle], 240);
        EXPECT_LT(decoded.rgb[middle + 1], 15);
        EXPECT_LT(decoded.rgb[middle + 2], 15);
    }
}

TEST(ImageProcessor, UsesTheQualityAndOptimisedTables)
{
    const BgrFrame frame = test::photo_like(800, 450);
    const std::vector<std::uint8_t> ours = ImageProcessor(960, 65).to_jpeg(frame.view());
    EXPECT_EQ(ours, test::encode_jpeg_directly(frame.view(), 65, true));
    EXPECT_NE(ours, test::encode_jpeg_directly(frame.view(), 65, false));
    EXPECT_LT(ours.size(), test::encode_jpeg_directly(frame.view(), 65, false).size());

    const std::size_t low = ImageProcessor(960, 35).to_jpeg(frame.view()).size();
    const std::size_t high = ImageProcessor(960, 95).to_jpeg(frame.view()).size();
    EXPECT_LT(low, ours.size());
    EXPECT_LT(ours.size(), high);
}

TEST(ImageProcessor, ReadsPaddedFourBytePixelsLikePackedThreeBytePixels)
{
    const BgrFrame packed = test::photo_like(700, 300, 3);
    // The same picture with 4 bytes per pixel and 40 spare bytes at the end of every row.
    const std::size_t stride = 700 * 4 + 40;
    std::vector<std::uint8_t> padded(stride * 300, 0xee);
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 700; ++x) {
            const std::uint8_t* source = const_cast<BgrFrame&>(packed).pixel(x, y);
            std::uint8_t* target = padded.data() + y * stride + x * 4;
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
        }
    }
    const BgrFrameView view { padded.data(), 700, 300, 4, stride };
    ImageProcessor processor(320);
    EXPECT_EQ(processor.to_jpeg(view), processor.to_jpeg(packed.view()));
}

TEST(ImageProcessor, FailuresRaiseTheJapaneseError)
{
    const std::string prefix = "画面を画像へ変換できません: ";
    ImageProcessor processor(100000);
    const BgrFrame too_wide = solid(70000, 1, 1, 2, 3); // beyond JPEG's 65500-pixel limit
    const BgrFrameView empty {};
    for (const BgrFrameView& frame : { empty, too_wide.view() }) {
        try {
            (void)processor.to_jpeg(frame);
            ADD_FAILURE() << "no error for " << frame.width << "x" << frame.height;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0U) << error.what();
            EXPECT_GT(std::string(error.what()).size(), prefix.size());
        }
    }
    // The processor still works after a failure.
    const BgrFrame fine = test::photo_like(400, 300);
    EXPECT_TRUE(test::decode_jpeg(processor.to_jpeg(fine.view())).ok);
}

} // namespace
} // namespace brivane
