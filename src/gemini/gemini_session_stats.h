#pragma once
// The Gemini session's counters and its cost estimate, with a lock of their own. The controller
// may take this lock while it holds its own lock, never the other way round.

#include "gemini/gemini_settings.h"

#include <cstdint>
#include <mutex>
#include <utility>

namespace brivane {

// A copy of the counters at one moment.
struct GeminiSessionCounts {
    double started_at = 0.0; // monotonic seconds of the last start; 0 before the first
    std::int64_t images_sent = 0;
    std::int64_t ai_utterances = 0;
    std::int64_t user_utterances = 0;
    std::int64_t input_audio_bytes = 0;
    std::int64_t output_audio_bytes = 0;
    // The end-of-session summary's text tokens.
    std::int64_t summary_input_tokens = 0;
    std::int64_t summary_output_tokens = 0;
};

// The end-of-session summary's text model (gemini::GEMINI_DEFAULT_SUMMARY_MODEL) is priced by
// token, unlike the Live session: its list prices for text, in US dollars per million tokens.
inline constexpr double SUMMARY_INPUT_PER_MILLION_TOKENS_USD = 0.10;
inline constexpr double SUMMARY_OUTPUT_PER_MILLION_TOKENS_USD = 0.40;

// The summary request's cost at those prices; negative counts are taken as 0.
[[nodiscard]] double summary_cost_usd(std::int64_t input_tokens, std::int64_t output_tokens);

// Minutes of 16 kHz microphone audio and 24 kHz model voice priced per minute, plus a price per
// observation sent; never negative.
[[nodiscard]] double estimate_gemini_session_cost_usd(
    const GeminiSessionCounts& counts, const GeminiPricingSettings& pricing);

class GeminiSessionStats {
public:
    // Every counter to 0 and the start time to `now`.
    void reset(double now);
    // Negative byte counts are taken as 0.
    void add_input_audio(std::int64_t bytes);
    void add_output_audio(std::int64_t bytes);
    void add_image_sent();
    // A summary's text tokens; negative counts are taken as 0.
    void add_summary_tokens(std::int64_t input_tokens, std::int64_t output_tokens);
    void add_ai_utterance();
    void add_user_utterance();

    // The prices the estimate uses from now on (the current settings' pricing).
    void set_pricing(const GeminiPricingSettings& pricing);

    [[nodiscard]] GeminiSessionCounts counts() const;
    [[nodiscard]] double estimated_cost_usd() const;
    // Counters and estimate taken together, under one hold of the lock.
    [[nodiscard]] std::pair<GeminiSessionCounts, double> counts_and_cost() const;

private:
    mutable std::mutex m_mutex;
    GeminiSessionCounts m_counts;
    GeminiPricingSettings m_pricing;
};

} // namespace brivane
