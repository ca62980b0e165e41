#include "capture/change_detector.h"

#include <algorithm>
#include <cmath>

namespace brivane {

ChangeDetector::ChangeDetector(double threshold, int sample_width, int sample_height)
    : m_threshold(std::isnan(threshold) ? 0.0 : std::clamp(threshold, 0.0, 1.0))
    , m_sample_width(std::max(sample_width, 8))
    , m_sample_height(std::max(sample_height, 8))
{
    const auto points = static_cast<std::size_t>(m_sample_width) * static_cast<std::size_t>(m_sample_height);
    m_previous.resize(points);
    m_current.resize(points);
}

void ChangeDetector::reset()
{
    m_has_previous = false;
}

void ChangeDetector::_sample(const BgrFrameView& frame, std::vector<float>& out)
{
    if (frame.width != m_positions_width || frame.height != m_positions_height
        || frame.bytes_per_pixel != m_positions_pixel_bytes) {
        // Evenly spaced positions from 0 to size − 1, truncated; exact integer arithmetic.
        m_column_offsets.resize(static_cast<std::size_t>(m_sample_width));
        for (int i = 0; i < m_sample_width; ++i) {
            const long long column = static_cast<long long>(i) * (frame.width - 1) / (m_sample_width - 1);
            m_column_offsets[static_cast<std::size_t>(i)]
                = static_cast<std::size_t>(column) * static_cast<std::size_t>(frame.bytes_per_pixel);
        }
        m_rows.resize(static_cast<std::size_t>(m_sample_height));
        for (int i = 0; i < m_sample_height; ++i) {
            m_rows[static_cast<std::size_t>(i)]
                = static_cast<int>(static_cast<long long>(i) * (frame.height - 1) / (m_sample_height - 1));
        }
        m_positions_width = frame.width;
        m_positions_height = frame.height;
        m_positions_pixel_bytes = frame.bytes_per_pixel;
    }
    float* target = out.data();
    for (const int y : m_rows) {
        const std::uint8_t* row = frame.row(y);
        for (const std::size_t offset : m_column_offsets) {
            const std::uint8_t* pixel = row + offset;
            // The plain average of the three channels, as a 32-bit float.
            *target++ = static_cast<float>(pixel[0] + pixel[1] + pixel[2]) / 3.0F;
        }
    }
}

ChangeResult ChangeDetector::compare(const BgrFrameView& frame)
{
    if (!frame.is_valid()) {
        // Nothing to compare: treat it as a complete change without touching the stored sample.
        return ChangeResult { 1.0, true };
    }
    _sample(frame, m_current);
    if (!m_has_previous) {
        m_previous.swap(m_current);
        m_has_previous = true;
        return ChangeResult { 1.0, true };
    }
    double total = 0.0;
    for (std::size_t i = 0; i < m_current.size(); ++i) {
        total += std::fabs(m_current[i] - m_previous[i]);
    }
    m_previous.swap(m_current);
    const double score = std::clamp(total / static_cast<double>(m_current.size()) / 255.0, 0.0, 1.0);
    return ChangeResult { score, score >= m_threshold };
}

} // namespace brivane
