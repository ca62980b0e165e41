#pragma once
// One Gemini session at a time, end to end below the window: the key and budget checks, the Live
// client, and once the server has accepted the setup the audio router, the 16 kHz microphone
// (unless the text input mode is chosen) and the screen capture worker. Screen frames are held
// back while the model speaks and go out, image and instruction together, once its voice has gone
// quiet; typed messages, statistics, the minute-based cost estimate, the budget stop and the stop
// after a fatal connection error complete it.
//
// Threads: `start`, `stop`, the setters, `send_text_message`, `update_settings` and
// `stats_snapshot` come from the GUI thread (`stop` also from the "gemini-budget-stop" and
// "gemini-fatal-stop" threads); the callbacks run on the client's reader and timer threads, the
// microphone's audio thread and the capture thread; the one-shot timers run on a scheduler thread.
// The session skeleton owns the lock, the running flag, the services and the start, ready and
// stop sequences; its lock also guards the fatal-stop flag, the two times, the pending frame and
// the observation timer, and the statistics lock is taken after it when both are needed. Signals
// are emitted from whichever thread runs the handler; Qt queues them to the window.

#include "audio/gemini_microphone.h"
#include "audio/microphone_gate.h"
#include "capture/capture_frame.h"
#include "capture/heuristic_vision_analyzer.h"
#include "common/clock.h"
#include "common/timer_scheduler.h"
#include "controller/background_stopper.h"
#include "controller/reply_cost_meter.h"
#include "controller/session_controller.h"
#include "controller/session_skeleton.h"
#include "gemini/gemini_app_controller_services.h"
#include "gemini/gemini_config_store.h"
#include "gemini/gemini_session_stats.h"
#include "gemini/gemini_settings.h"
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
#include <set>
#include <string>
#include <string_view>

namespace brivane {

// Seams for tests: both optional.
struct GeminiAppControllerEnvironment {
    // Monotonic seconds for the quiet-time rule and the session time; the system clock when empty.
    MonotonicClock clock;
    // Runs the controller's one-shot timers (fresh looks, held observations). The controller makes
    // its own on the system clock when absent; one given here must run on `clock`.
    std::shared_ptr<TimerScheduler> timer_scheduler;
};

// Its signals and shared slots are those of every session controller (SessionController).
class GeminiAppController : public SessionController {
    Q_OBJECT

public:
    // After every finished reply, time during which typed text and observations wait; also the
    // delay of the fresh screen look.
    static constexpr double PLAYBACK_SETTLE_SECONDS = 0.5;
    // Default, and least, delay before a held observation is tried again.
    static constexpr double SCREEN_OBSERVATION_RETRY_SECONDS = 0.1;
    // Quiet time required after the last chunk of model voice before an observation goes out.
    static constexpr double AUDIO_QUIET_GRACE_SECONDS = 0.8;

    static constexpr int MEMORY_CAPACITY = 40;
    // Frames at least this important are remembered.
    static constexpr int MEMORABLE_SCREEN_IMPORTANCE = 78;
    static constexpr int PROACTIVE_REPLY_IMPORTANCE = 70;
    // Viewers' chat counts as an ordinary event: it waits for the normal cadence.
    static constexpr int VIEWER_COMMENTS_IMPORTANCE = 60;

    // `store` must outlive the controller. Loads the settings and opens the log and the budget
    // tracker in the store's Gemini folder; starts nothing.
    explicit GeminiAppController(const GeminiConfigStore& store, QObject* parent = nullptr);
    GeminiAppController(const GeminiConfigStore& store, GeminiAppControllerServices services,
        GeminiAppControllerEnvironment environment = {}, QObject* parent = nullptr);
    ~GeminiAppController() override;

    GeminiAppController(const GeminiAppController&) = delete;
    GeminiAppController& operator=(const GeminiAppController&) = delete;

    [[nodiscard]] GeminiSettings settings() const;

    [[nodiscard]] QVariantMap stats_snapshot() override;

    [[nodiscard]] double estimated_cost_usd() const;

    // A batch of the stream's chat for the companion to answer, as a text turn. Sent only while
    // a session is connected, within the budget, while the companion is quiet (not speaking, its
    // voice not playing) and when the proactive gate allows a comment now. True when it went out.
    bool offer_viewer_comments(const std::string& batch);

public slots:
    void start(const brivane::GeminiSettings& settings);
    void send_text_message(const QString& text);
    void update_settings(const brivane::GeminiSettings& settings);
    // The player asks for a look at the screen now: a fresh frame is observed as soon as the
    // model is quiet, and the companion comments on it whatever the proactive gate would say.
    void look_now();

private:
    [[nodiscard]] SessionControls& _controls() override { return m_session; }
    [[nodiscard]] const SessionControls& _controls() const override { return m_session; }

    using FramePointer = std::shared_ptr<const CaptureFrame>;
    using Session = SessionSkeleton<GeminiConfigStore, GeminiSettings, SessionGeminiClient>;
    friend Session; // binds the conversation callbacks to the handlers below

    // The stack's own part of a session.
    void _begin_session(const GeminiSettings& settings);
    void _on_session_closing();
    void _on_mic_audio(const std::string& pcm);
    void _on_ai_audio(const std::string& pcm);
    void _on_user_speech_started();
    void _on_user_transcript(const std::string& text);
    void _on_assistant_transcript(const std::string& text, bool proactive);
    void _on_response_started(bool proactive);
    void _on_response_done(const Json& usage);
    void _on_screen_frame(const CaptureFrame& frame);

    // Screen observations.
    void _fresh_screen_look();
    void _schedule_pending_observation(std::optional<double> delay_seconds = std::nullopt);
    void _try_send_pending_observation();
    void _forget_pending_frame(const FramePointer& frame);

    // Timers and stops.
    void _run_after(double delay_seconds, std::function<void()> task, bool observation_timer);
    void _schedule_fatal_stop();

    BudgetSnapshot _refresh_budget(bool persist);
    [[nodiscard]] Session::Hooks _session_hooks();
    // The client's callbacks for one session; what it reports counts only while that session runs.
    [[nodiscard]] GeminiLiveCallbacks _client_callbacks(std::uint64_t session);

    const GeminiClientFactory m_make_client;
    const MonotonicClock m_clock;
    const bool m_owns_timers;
    const std::shared_ptr<TimerScheduler> m_timers;

    // Guarded by the session lock.
    std::shared_ptr<ProactiveCommentController> m_gate;
    bool m_fatal_stop_scheduled = false;
    double m_playback_settle_until = 0.0;
    double m_last_output_audio_time = 0.0;
    FramePointer m_pending_frame;
    std::optional<TimerScheduler::Token> m_observation_timer;
    // Every timer not yet run, so that none runs into a controller being destroyed.
    std::set<TimerScheduler::Token> m_timer_tokens;
    bool m_closing = false;

    MemoryManager m_memory { MEMORY_CAPACITY };
    const HeuristicVisionAnalyzer m_vision {};
    GeminiSessionStats m_stats;
    ReplyCostMeter m_reply_costs;
    // A look asked for by the player: the next fresh frame is commented on whatever the gate says.
    std::atomic<bool> m_look_now_pending = false;

    BackgroundStopper m_fatal_stopper { "gemini-fatal-stop" };
    // Last, so that it goes first: no session report reaches the members above once they are gone.
    Session m_session;
};

} // namespace brivane
