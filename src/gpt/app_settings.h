#pragma once
// The GPT stack's settings record: six plain sub-records with their defaults, three of them (audio,
// budget, hotkeys) shared with the Gemini stack. `from_dict` reads a parsed config.json through the
// clamping converters, so every record it returns lies inside the bounds and allowed sets below,
// whatever the file held; `to_dict` gives the file's layout (keys in file order).

#include "audio/audio_settings.h"
#include "capture/capture_target.h"
#include "common/converters.h"
#include "gpt/instructions.h"
#include "hotkeys/hotkey_settings.h"
#include "session/budget_settings.h"

#include <array>
#include <string>
#include <string_view>

namespace brivane {

namespace gpt {

inline constexpr std::string_view DEFAULT_MODEL = "gpt-realtime-2.1-mini";
inline constexpr std::string_view DEFAULT_VOICE = "marin";
inline constexpr std::array<std::string_view, 10> VOICES { "alloy", "ash", "ballad", "cedar", "coral", "echo", "marin",
    "sage", "shimmer", "verse" };
inline constexpr std::array<std::string_view, 2> VAD_MODES { "server_vad", "semantic_vad" };
inline constexpr std::array<std::string_view, 4> REASONING_EFFORTS { "low", "medium", "high", "none" };
inline constexpr std::array<std::string_view, 5> BUDGET_PERIODS { "session", "hours", "day", "week", "month" };

// Text limits, in code points.
inline constexpr std::size_t MAX_MODEL_TEXT = 128;
inline constexpr std::size_t MAX_CHOICE_TEXT = 40;
inline constexpr std::size_t MAX_SHORT_CHOICE_TEXT = 20;
inline constexpr std::size_t MAX_SYSTEM_PROMPT_TEXT = 16000;

} // namespace gpt

struct AISettings {
    std::string model { gpt::DEFAULT_MODEL };
    std::string voice { gpt::DEFAULT_VOICE };
    std::string character_preset { gpt::FALLBACK_CHARACTER_PRESET };
    int speech_level = 50; // 0 to 100
    int roast_intensity = 55; // 0 to 100
    bool proactive_enabled = true;
    double minimum_speech_interval = 15.0; // seconds, 1.0 to 180.0
    double comment_frequency = 30.0; // seconds, 5.0 to 180.0
    int max_proactive_per_minute = 3; // 1 to 20
    std::string system_prompt { gpt::DEFAULT_SYSTEM_PROMPT };
    std::string vad_mode { "server_vad" };
    std::string reasoning_effort { "low" };
    int max_output_tokens = 256; // 32 to 1024

    friend bool operator==(const AISettings&, const AISettings&) = default;
};

struct CaptureSettings {
    bool enabled = true;
    int monitor_index = 0; // 0 to 32
    double interval_seconds = 2.0; // 0.5 to 60.0
    double change_threshold = 0.08; // 0.005 to 1.0
    int max_long_edge = 960; // pixels, 320 to 3840
    int jpeg_quality = 65; // 35 to 95
    int max_image_items = 2; // 1 to 8
    CaptureTarget target; // the whole monitor unless the player chose a window or a region

    friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

// Editable estimates in US dollars per million tokens.
struct PricingSettings {
    double audio_input_per_million = 10.0; // every price 0.0 to 10000.0
    double audio_output_per_million = 20.0;
    double image_input_per_million = 0.8;
    double text_input_per_million = 0.6;
    double text_output_per_million = 2.4;
    int image_token_estimate_per_frame = 1200; // tokens, 0 to 100000
    // The player's words are transcribed by a separate model billed per minute of audio sent.
    double transcription_per_minute = 0.003; // 0.0 to 10000.0

    friend bool operator==(const PricingSettings&, const PricingSettings&) = default;
};

struct AppSettings {
    AudioSettings audio;
    AISettings ai;
    CaptureSettings capture;
    PricingSettings pricing;
    BudgetSettings budget; // period: one of gpt::BUDGET_PERIODS
    HotkeySettings hotkeys;

    // Never fails: a missing section, or one that is not an object, gives that section's defaults;
    // a bad field gives its own default without touching its neighbours.
    [[nodiscard]] static AppSettings from_dict(const Json& data);
    [[nodiscard]] Json to_dict() const;
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

} // namespace brivane
