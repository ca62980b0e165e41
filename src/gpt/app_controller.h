#pragma once
// One GPT session at a time, end to end below the window: the key and budget checks, the Realtime
// client, and once the remote session is ready the audio router, the microphone and the screen
// capture worker; barge-in, screen frames to the model, gated proactive comments, statistics, the
// cost estimate and the stop at the budget limit.
//
// Threads: `start`, `stop`, the setters, `update_settings` and `stats_snapshot` come from the GUI
// thread (`stop` also from the "budget-stop" thread); the callbacks run on the client's reader
// thread, the microphone's audio thread and the capture thread. The session skeleton owns the
// lock, the running flag, the services and the start, ready and stop sequences; the statistics
// lock is taken after the session lock when both are needed. Signals are emitted from whichever
// thread runs the handler; Qt queues them to the window.

#include "audio/microphone.h"
#include "audio/microphone_gate.h"
#include "capture/heuristic_vision_analyzer.h"
#include "common/clock.h"
#include "controller/reply_cost_meter.h"
#include "controller/session_controller.h"
#include "controller/session_skeleton.h"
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

// Its signals and shared slots are those of every session controller (SessionController).
class AppController : public SessionController {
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

    [[nodiscard]] AppSettings settings() const;

    [[nodiscard]] QVariantMap stats_snapshot() override;

    // Adds a response's usage object to the counters (anything but an object is ignored).
    void add_usage(const Json& usage);
    [[nodiscard]] double estimated_cost_usd() const;

    // A batch of the stream's chat for the companion to answer. Sent only while a session is
    // connected, within the budget, and when the proactive gate allows a comment now (so chat
    // never talks over the player nor runs past the per-minute limit). True when it went out.
    bool offer_viewer_comments(const std::string& batch);

public slots:
    void start(const brivane::AppSettings& settings);
    void update_settings(const brivane::AppSettings& settings);
    // The player asks for a look at the screen now: a fresh frame goes out at once and the
    // companion is asked to comment on it, whatever the proactive gate would say.
    void look_now();

private:
    [[nodiscard]] SessionControls& _controls() override { return m_session; }
    [[nodiscard]] const SessionControls& _controls() const override { return m_session; }

    using Session = SessionSkeleton<ConfigStore, AppSettings, SessionRealtimeClient>;
    friend Session; // binds the conversation callbacks to the handlers below

    // The stack's own part of a session.
    void _begin_session(const AppSettings& settings);
    void _on_mic_audio(const std::string& pcm);
    void _on_ai_audio(const std::string& pcm);
    void _on_user_speech_started();
    void _on_user_transcript(const std::string& text);
    void _on_response_started(bool proactive);
    void _on_assistant_transcript(const std::string& text, bool proactive);
    void _on_response_done(const Json& usage);
    void _on_screen_frame(const CaptureFrame& frame);

    [[nodiscard]] double _estimate_cost_locked() const;
    BudgetSnapshot _refresh_budget(bool persist);
    [[nodiscard]] Session::Hooks _session_hooks();
    // The client's callbacks for one session; what it reports counts only while that session runs.
    [[nodiscard]] RealtimeClientCallbacks _client_callbacks(std::uint64_t session);

    const RealtimeClientFactory m_make_client;
    const MonotonicClock m_clock;
    std::atomic<std::shared_ptr<ProactiveCommentController>> m_gate;

    MemoryManager m_memory { MEMORY_CAPACITY };
    const HeuristicVisionAnalyzer m_vision {};

    // Guards the counters and the prices the estimate uses (a copy of the settings' pricing, so the
    // estimate never needs the session lock). Taken after the session lock when both are needed.
    mutable std::mutex m_stats_lock;
    GptSessionStats m_stats;
    PricingSettings m_pricing;

    ReplyCostMeter m_reply_costs;
    // A look asked for by the player: the next fresh frame is commented on whatever the gate says.
    std::atomic<bool> m_look_now_pending = false;

    // Last, so that it goes first: no session report reaches the members above once they are gone.
    Session m_session;
};

} // namespace brivane
