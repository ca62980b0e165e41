#include "gemini/gemini_session_stats.h"

#include "gemini/gemini_live_client.h"

#include <algorithm>

namespace brivane {

namespace {

// PCM16 mono: two bytes per sample.
constexpr double INPUT_BYTES_PER_MINUTE = 2.0 * GeminiLiveClient::INPUT_SAMPLE_RATE * 60.0;
constexpr double OUTPUT_BYTES_PER_MINUTE = 2.0 * GeminiLiveClient::OUTPUT_SAMPLE_RATE * 60.0;

} // namespace

double estimate_gemini_session_cost_usd(const GeminiSessionCounts& counts, const GeminiPricingSettings& pricing)
{
    const double input_minutes = static_cast<double>(counts.input_audio_bytes) / INPUT_BYTES_PER_MINUTE;
    const double output_minutes = static_cast<double>(counts.output_audio_bytes) / OUTPUT_BYTES_PER_MINUTE;
    const double cost = input_minutes * pricing.audio_input_per_minute_usd
        + output_minutes * pricing.audio_output_per_minute_usd
        + static_cast<double>(counts.images_sent) * pricing.image_input_per_frame_usd
        + summary_cost_usd(counts.summary_input_tokens, counts.summary_output_tokens);
    return std::max(0.0, cost);
}

double summary_cost_usd(std::int64_t input_tokens, std::int64_t output_tokens)
{
    constexpr double PER_TOKEN = 1.0 / 1'000'000.0;
    return static_cast<double>(std::max<std::int64_t>(0, input_tokens)) * SUMMARY_INPUT_PER_MILLION_TOKENS_USD
        * PER_TOKEN
        + static_cast<double>(std::max<std::int64_t>(0, output_tokens)) * SUMMARY_OUTPUT_PER_MILLION_TOKENS_USD
        * PER_TOKEN;
}

void GeminiSessionStats::reset(double now)
{
    std::lock_guard lock(m_mutex);
    m_counts = GeminiSessionCounts {};
    m_counts.started_at = now;
}

void GeminiSessionStats::add_input_audio(std::int64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_counts.input_audio_bytes += std::max<std::int64_t>(0, bytes);
}

void GeminiSessionStats::add_summary_tokens(std::int64_t input_tokens, std::int64_t output_tokens)
{
    std::lock_guard lock(m_mutex);
    m_counts.summary_input_tokens += std::max<std::int64_t>(0, input_tokens);
    m_counts.summary_output_tokens += std::max<std::int64_t>(0, output_tokens);
}

void GeminiSessionStats::add_output_audio(std::int64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_counts.output_audio_bytes += std::max<std::int64_t>(0, bytes);
}

void GeminiSessionStats::add_image_sent()
{
    std::lock_guard lock(m_mutex);
    ++m_counts.images_sent;
}

void GeminiSessionStats::add_ai_utterance()
{
    std::lock_guard lock(m_mutex);
    ++m_counts.ai_utterances;
}

void GeminiSessionStats::add_user_utterance()
{
    std::lock_guard lock(m_mutex);
    ++m_counts.user_utterances;
}

void GeminiSessionStats::set_pricing(const GeminiPricingSettings& pricing)
{
    std::lock_guard lock(m_mutex);
    m_pricing = pricing;
}

GeminiSessionCounts GeminiSessionStats::counts() const
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

double GeminiSessionStats::estimated_cost_usd() const
{
    std::lock_guard lock(m_mutex);
    return estimate_gemini_session_cost_usd(m_counts, m_pricing);
}

std::pair<GeminiSessionCounts, double> GeminiSessionStats::counts_and_cost() const
{
    std::lock_guard lock(m_mutex);
    return { m_counts, estimate_gemini_session_cost_usd(m_counts, m_pricing) };
}

} // namespace brivane
