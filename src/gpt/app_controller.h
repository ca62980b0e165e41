#pragma once
// One GPT session at a time, end to end below the window: the key and budget checks, the Realtime
// client, and once the remote session is ready the audio router, the microphone and the screen
// capture worker; barge-in, screen frames to the model, gated proactive comments, statistics, the
// cost estimate and the stop at the budget limit.
//
// Threads: `start`, `stop`, the setters, `update_settings` and `stats_snapshot` come from the GUI
// thread (`stop` also from the "budget-stop" thread); the callbacks run on the client's reader
// thread, the microphone's audio thread and the capture thread. The re-entrant lock guards the
// running flag, the component references and the budget flags and is never held while a
// component starts or stops; the statistics lock is taken after it when both are needed. Signals
// are emitted from whichever thread runs the handler; Qt queues them to the window.

#include "audio/microphone.h"
#include "audio/microphone_gate.h"
#include "capture/heuristic_vision_analyzer.h"
#include "common/clock.h"
#include "controller/reply_cost_meter.h"
#include "controller/session_controller_core.h"
#include "controller/session_echo_canceller.h"
#include "gpt/app_controller_services.h"
#include "gpt/app_settings.h"
#include "gpt/config_store.h"
#include "session/memory_manager.h"
#include "session/proactive_comment_controller.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace brivane {

// The GPT session's counters, with a lock of their own.
struct GptSessionStats {
    double started_at = 0.0; // monotonic seconds of the last start; 0 before the first
    std::int64_t images_sent = 0;
    std::int64_t ai_utterances = 0;
    std::int64_t user_utterances = 0;
    std::int64_t input_audio_tokens = 0;
    std::int64_t output_audio_tokens = 0;
    std::int64_t input_image_tokens = 0;
    std::int64_t input_text_tokens = 0;
    std::int64_t output_text_tokens = 0;
    std::int64_t image_estimate_frames = 0;
    std::int64_t transcribed_audio_bytes = 0; // microphone PCM handed to the client

    void reset(double now)
    {
        *this = GptSessionStats {};
        started_at = now;
    }
};

// The cost of the counted tokens and of the transcribed microphone minutes at the given prices, in
// US dollars (never negative). Image input counts both the reported image tokens and the per-frame
// estimate of every sent image.
[[nodiscard]] double estimate_session_cost_usd(const GptSessionStats& stats, const PricingSettings& pricing);

class AppController : public QObject {
    Q_OBJECT

public:
    static constexpr int MEMORY_CAPACITY = 40;
    // Frames at least this important are remembered (and rated a notable change).
    static constexpr int MEMORABLE_SCREEN_IMPORTANCE = 78;
    static constexpr int PROACTIVE_REPLY_IMPORTANCE = 70;
    // Viewers' chat counts as an ordinary event: it waits for the normal cadence.
    static constexpr int VIEWER_COMMENTS_IMPORTANCE = 60;

    // `store` must outlive the controller. Loads the settings and opens the log and the budget
    // tracker on the store's root; starts nothing.
    explicit AppController(const ConfigStore& store, QObject* parent = nullptr);
    AppController(
        const ConfigStore& store, AppControllerServices services, MonotonicClock clock = {}, QObject* parent = nullptr);
    ~AppController() override;

    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    [[nodiscard]] bool is_running() const;
    [[nodiscard]] AppSettings settings() const;

    // The statistics dictionary; the window pulls it once a second.
    [[nodiscard]] QVariantMap stats_snapshot();

    // Mute and push-to-talk for the microphone of every session this controller runs.
    [[nodiscard]] MicrophoneGate& microphone_gate() { return m_microphone_gate; }

    // Adds a response's usage object to the counters (anything but an object is ignored).
    void add_usage(const Json& usage);
    [[nodiscard]] double estimated_cost_usd() const;

    // A batch of the stream's chat for the companion to answer. Sent only while a session is
    // connected, within the budget, and when the proactive gate allows a comment now (so chat
    // never talks over the player nor runs past the per-minute limit). True when it went out.
    bool offer_viewer_comments(const std::string& batch);

public slots:
    void start(const brivane::AppSettings& settings);
    void stop();
    void set_microphone_enabled(bool enabled);
    void set_ai_audio_enabled(bool enabled);
    // Removes the companion's voice from the microphone (players on speakers); at once.
    void set_echo_cancellation_enabled(bool enabled);
    void set_output_volume(const QString& output, double volume);
    void update_settings(const brivane::AppSettings& settings);
    // The player asks for a look at the screen now: a fresh frame goes out at once and the
    // companion is asked to comment on it, whatever the proactive gate would say.
    void look_now();

signals:
    void status_changed(const QString& message, const QString& state);
    void log_emitted(const QString& line, const QString& level);
    void input_level_changed(double level);
    // The level (RMS, 0..1) of each piece of the companion's voice as the player's output plays it.
    void output_level_changed(double level);
    void transcript_changed(const QString& role, const QString& text);
    void stats_changed(const QVariantMap& stats);
    // Live subtitles: each reply's start, its words as they arrive, and the player cutting it off.
    void assistant_reply_started();
    void assistant_transcript_delta(const QString& text);
    void assistant_reply_cut();

private:
    // Stops the running session, or only the given one when it still runs.
    void _stop_session(std::optional<std::uint64_t> only_session);

    // Callbacks given to the services.
    void _on_session_ready(std::uint64_t session);
    void _on_mic_audio(const std::string& pcm);
    void _on_input_level(std::uint64_t session, double level);
    void _on_ai_audio(const std::string& pcm);
    void _on_user_speech_started();
    void _on_user_transcript(const std::string& text);
    void _on_response_started(bool proactive);
    void _on_assistant_transcript(const std::string& text, bool proactive);
    void _on_response_done(const Json& usage);
    void _on_screen_frame(const CaptureFrame& frame);
    void _on_image_item_created(const std::string& item_id);
    void _service_error(std::uint64_t session, const std::string& message);

    void _log(const std::string& message, const std::string& level = "info");
    void _emit_stats();
    [[nodiscard]] bool _api_calls_allowed() const;
    [[nodiscard]] double _estimate_cost_locked() const;
    BudgetSnapshot _refresh_budget(bool persist);
    // Services are made for one session; what they report counts only while it runs.
    [[nodiscard]] std::shared_ptr<SessionAudioRouter> _make_router(std::uint64_t session);
    [[nodiscard]] RealtimeClientCallbacks _client_callbacks(std::uint64_t session);

    const ConfigStore& m_store;
    MicrophoneGate m_microphone_gate; // read by the microphone callbacks, so it outlives them
    const AppControllerServices m_services;
    const MonotonicClock m_clock;

    // Guards m_settings, the running flag, the four components and the budget flags (in m_core).
    // Held for the whole of a start and of a stop, so that neither overtakes the other.
    std::recursive_mutex m_lifecycle_lock;
    mutable std::recursive_mutex m_lock;
    AppSettings m_settings;
    std::atomic<bool> m_running = false;
    // Callbacks read these once into a local without the lock; they are swapped under it.
    std::atomic<std::shared_ptr<SessionRealtimeClient>> m_client;
    std::atomic<std::shared_ptr<SessionMicrophone>> m_microphone;
    std::atomic<std::shared_ptr<SessionAudioRouter>> m_router;
    std::atomic<std::shared_ptr<SessionScreenCapture>> m_capture;
    std::atomic<std::shared_ptr<ProactiveCommentController>> m_gate;

    MemoryManager m_memory { MEMORY_CAPACITY };
    const HeuristicVisionAnalyzer m_vision {};

    // Guards the counters and the prices the estimate uses (a copy of the settings' pricing, so the
    // estimate never needs the controller lock).
    mutable std::mutex m_stats_lock;
    GptSessionStats m_stats;
    PricingSettings m_pricing;

    // The log, the reports and the budget (its flags belong to m_lock).
    SessionControllerCore m_core;
    // Between the Monitor output and the microphone, renewed with the audio path.
    SessionEchoCanceller m_echo { Microphone::SAMPLE_RATE };
    ReplyCostMeter m_reply_costs;
    // A look asked for by the player: the next fresh frame is commented on whatever the gate says.
    std::atomic<bool> m_look_now_pending = false;
};

} // namespace brivane
