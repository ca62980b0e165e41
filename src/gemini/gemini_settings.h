#pragma once
// The Gemini stack's settings record: six plain sub-records with their defaults, three of them
// (audio, budget, hotkeys) shared with the GPT stack. `from_dict` reads a parsed gemini_config.json
// through the clamping converters, so every record it returns lies inside the bounds and allowed
// sets below, has a non-empty system prompt, and has `max_output_tokens` computed from
// `response_length_level`.

#include "audio/audio_settings.h"
#include "capture/capture_target.h"
#include "common/converters.h"
#include "hotkeys/hotkey_settings.h"
#include "session/budget_settings.h"

#include <array>
#include <string>
#include <string_view>

namespace brivane {

namespace gemini {

inline constexpr std::string_view GEMINI_ENV_KEY = "GEMINI_API_KEY";
inline constexpr std::string_view GEMINI_DEFAULT_MODEL = "gemini-3.1-flash-live-preview";
// The Live models answer in audio: the end-of-session summary is asked of a small text model.
inline constexpr std::string_view GEMINI_DEFAULT_SUMMARY_MODEL = "gemini-2.5-flash-lite";
inline constexpr int GEMINI_DEFAULT_OUTPUT_TOKENS = 512;
// The floor keeps the model's thinking and audio from ending in an empty reply at short settings.
inline constexpr int GEMINI_MIN_OUTPUT_TOKENS = 512;
inline constexpr int GEMINI_MAX_OUTPUT_TOKENS = 768;
inline constexpr double GEMINI_MIN_COMMENT_FREQUENCY_SECONDS = 5.0;
inline constexpr double GEMINI_MAX_COMMENT_FREQUENCY_SECONDS = 45.0;

inline constexpr std::string_view GEMINI_DEFAULT_VOICE = "Kore";
inline constexpr std::array<std::string_view, 4> THINKING_LEVELS { "low", "medium", "high", "minimal" };
inline constexpr std::array<std::string_view, 5> BUDGET_PERIODS { "day", "week", "hours", "month", "session" };

// Text limits, in code points.
inline constexpr std::size_t MAX_MODEL_TEXT = 128;
inline constexpr std::size_t MAX_CHOICE_TEXT = 40;
inline constexpr std::size_t MAX_SHORT_CHOICE_TEXT = 20;
inline constexpr std::size_t MAX_SYSTEM_PROMPT_TEXT = 16000;

// Seconds between proactive comments for a 0..100 speech level: 45.0 at 0 down to 5.0 at 100.
[[nodiscard]] double comment_frequency_for_level(int level);

// Output-token ceiling for a 0..100 response length level: 512 at 0 up to 768 at 100.
[[nodiscard]] int max_output_tokens_for_response_length(int level);

} // namespace gemini

struct GeminiAISettings {
    std::string model { gemini::GEMINI_DEFAULT_MODEL };
    std::string summary_model { gemini::GEMINI_DEFAULT_SUMMARY_MODEL }; // the file only, never shown
    std::string voice { gemini::GEMINI_DEFAULT_VOICE }; // any name
    std::string character_preset { "gaming_friend" };
    int speech_level = 60; // 0 to 100
    int response_length_level = 60; // 0 to 100
    int roast_intensity = 55; // 0 to 100
    bool proactive_enabled = true;
    double minimum_speech_interval = 8.0; // seconds, 1.0 to 180.0
    double comment_frequency = 20.0; // seconds, 5.0 to 180.0
    int max_proactive_per_minute = 6; // 1 to 60
    std::string system_prompt; // empty here; from_dict always gives a non-empty prompt
    std::string thinking_level { "minimal" }; // one of gemini::THINKING_LEVELS
    int max_output_tokens = gemini::GEMINI_DEFAULT_OUTPUT_TOKENS; // never read from the file

    friend bool operator==(const GeminiAISettings&, const GeminiAISettings&) = default;
};

struct GeminiCaptureSettings {
    bool enabled = true;
    int monitor_index = 0; // 0 to 32
    double interval_seconds = 1.0; // 0.5 to 60.0
    double change_threshold = 0.08; // 0.005 to 1.0
    int max_long_edge = 960; // pixels, 320 to 3840
    int jpeg_quality = 65; // 35 to 95
    CaptureTarget target; // the whole monitor unless the player chose a window or a region

    friend bool operator==(const GeminiCaptureSettings&, const GeminiCaptureSettings&) = default;
};

// Local estimates in US dollars: the Gemini stack prices by time and by frame.
struct GeminiPricingSettings {
    double audio_input_per_minute_usd = 0.005; // every price 0.0 to 1000.0
    double audio_output_per_minute_usd = 0.018;
    double image_input_per_frame_usd = 0.001;

    friend bool operator==(const GeminiPricingSettings&, const GeminiPricingSettings&) = default;
};

struct GeminiSettings {
    AudioSettings audio; // microphone_enabled false: text input mode, no microphone is opened
    GeminiAISettings ai;
    GeminiCaptureSettings capture;
    GeminiPricingSettings pricing;
    BudgetSettings budget; // period: one of gemini::BUDGET_PERIODS
    HotkeySettings hotkeys;

    // Never fails: a missing section, or one that is not an object, gives that section's defaults
    // (with the default prompt); a bad field gives its own default without touching its neighbours.
    [[nodiscard]] static GeminiSettings from_dict(const Json& data);
    [[nodiscard]] Json to_dict() const;
    friend bool operator==(const GeminiSettings&, const GeminiSettings&) = default;
};

} // namespace brivane
