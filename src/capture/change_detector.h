#pragma once
// Scores how much the screen changed since the previous grab, on a small grey-scale sample of
// single pixels, so that scoring every grab costs a few microseconds whatever the screen size.
// Used by one thread at a time.

#include "capture/bgr_frame.h"

#include <vector>

namespace brivane {

struct ChangeResult {
    double score = 0.0; // 0.0 to 1.0
    bool significant = false;
};

class ChangeDetector {
public:
    explicit ChangeDetector(double threshold = 0.08, int sample_width = 96, int sample_height = 64);

    // The first frame (or the first after reset) scores 1.0 and is significant; later frames score
    // the mean absolute grey difference of the samples ÷ 255 and are significant from the threshold up.
    [[nodiscard]] ChangeResult compare(const BgrFrameView& frame);
    void reset();

    [[nodiscard]] double threshold() const { return m_threshold; }
    [[nodiscard]] int sample_width() const { return m_sample_width; }
    [[nodiscard]] int sample_height() const { return m_sample_height; }

private:
    void _sample(const BgrFrameView& frame, std::vector<float>& out);

    double m_threshold;
    int m_sample_width;
    int m_sample_height;
    bool m_has_previous = false;
    std::vector<float> m_previous;
    std::vector<float> m_current;
    // Sample positions for the last frame size (byte offsets of columns, row numbers).
    int m_positions_width = -1;
    int m_positions_height = -1;
    int m_positions_pixel_bytes = 0;
    std::vector<std::size_t> m_column_offsets;
    std::vector<int> m_rows;
};

} // namespace brivane
