#pragma once
// One Gemini session at a time, end to end below the window: the key and budget checks, the Live
// client, and once the server has accepted the setup the audio router, the 16 kHz microphone
// (unless the text input mode is chosen) and the screen capture worker. Screen frames are held
// back while the model speaks and go out, image and instruction together, once its voice has gone
// quiet; typed messages, statistics, the minute-based cost estimate, the budget stop and the stop
// after a fatal connection error complete it.
//
// Threads: `start`, `stop`, the setters, `send_text_message`, `update_settings` and
// `stats_snapshot` come from the GUI thread; the callbacks run on the client's reader and timer
// threads, the microphone's audio thread and the capture thread; the one-shot timers run on a
// scheduler thread. The session runner owns the running flag, the services and the start, ready
// and stop sequences; the conversation owns the transcripts, the memo and the gate. The
// controller's own lock guards the two times, the pending frame and the
// timers (the lock rule is StackSession's); the settings record and the statistics have locks of
// their own. Signals are emitted from whichever thread runs the handler; Qt queues them to the
// window.

#include "audio/gemini_microphone.h"
#include "capture/capture_frame.h"
#include "common/clock.h"
#include "common/timer_scheduler.h"
#include "controller/conversation.h"
#include "controller/session_controller.h"
#include "controller/session_memories.h"
#include "controller/session_runner.h"
#include "controller/stack_settings.h"
#include "gemini/gemini_app_controller_services.h"
#include "gemini/gemini_config_store.h"
#include "gemini/gemini_session_stats.h"
#include "gemini/gemini_settings.h"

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
class GeminiAppController : public SessionController, private ConversationSteps {
    Q_OBJECT

public:
    // After every finished reply, time during which typed text and observations wait; also the
    // delay of the fresh screen look.
    static constexpr double PLAYBACK_SETTLE_SECONDS = 0.5;
    // Default, and least, delay before a held observation is tried again.
    static constexpr double SCREEN_OBSERVATION_RETRY_SECONDS = 0.1;
    // Quiet time required after the last chunk of model voice before an observation goes out.
    static constexpr double AUDIO_QUIET_GRACE_SECONDS = 0.8;

    // `store` must outlive the controller. Loads the settings and opens the log and the budget
    // tracker in the store's Gemini folder; starts nothing.
    explicit GeminiAppController(const GeminiConfigStore& store, QObject* parent = nullptr);
    GeminiAppController(const GeminiConfigStore& store, GeminiAppControllerServices services,
        GeminiAppControllerEnvironment environment = {}, QObject* parent = nullptr);
    ~GeminiAppController() override;

    GeminiAppController(const GeminiAppController&) = delete;
    GeminiAppController& operator=(const GeminiAppController&) = delete;

    [[nodiscard]] GeminiSettings settings() const;
    // The stack's memory book, for the window's card.
    [[nodiscard]] std::shared_ptr<MemoryBook> memory_book() const { return m_book; }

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
    [[nodiscard]] SessionRunner& _runner() override { return m_runner; }
    [[nodiscard]] const SessionRunner& _runner() const override { return m_runner; }

    using FramePointer = std::shared_ptr<const CaptureFrame>;

    // The stack's part of a session (StackSession).
    [[nodiscard]] std::string api_key() const override;
    [[nodiscard]] std::shared_ptr<SessionClient> make_client(const std::string& key, std::uint64_t session) override;
    [[nodiscard]] ScreenCaptureOptions capture_options() const override;
    [[nodiscard]] double cost_usd() const override;
    void microphone_audio(const std::string& pcm) override;
    void screen_frame(const CaptureFrame& frame) override;
    [[nodiscard]] ConversationEvents& conversation() override { return m_conversation; }
    // Without the microphone the session takes typed messages only.
    [[nodiscard]] bool uses_microphone() const override;
    void session_begins() override;
    void session_closing() override;
    // The session's summary for the memory book, through the text-generation endpoint.
    void session_ending(SessionClient& client, bool budget_reached) override;
    void session_stopped() override;
    // Observations held back while the connection was not ready go out now.
    void session_ready() override;
    // A refusal leaves nothing to retry: the session ends.
    void error_reported(const SessionError& error) override;

    // The stack's part of the conversation (ConversationSteps).
    ReplyTokens count_reply_usage(const Json& usage) override;
    bool send_viewer_comments(const std::string& batch) override;
    void voice_arrived(const std::string& pcm) override;
    void user_transcript_arrived() override;
    void assistant_transcript_arrived() override;
    [[nodiscard]] bool reply_ends_with_silence() const override { return true; }
    void reply_finished() override;
    [[nodiscard]] bool quiet_for_text() const override;

    // Writes the settings to the store and makes them the controller's; throws when they cannot be written.
    void _adopt(const GeminiSettings& settings);
    [[nodiscard]] std::shared_ptr<SessionGeminiClient> _client() const;

    // Screen observations.
    void _fresh_screen_look();
    void _schedule_pending_observation(std::optional<double> delay_seconds = std::nullopt);
    void _try_send_pending_observation();
    void _forget_pending_frame(const FramePointer& frame);

    // Timers.
    void _run_after(double delay_seconds, std::function<void()> task, bool observation_timer);

    const GeminiClientFactory m_make_client;
    const GeminiTextGenerator m_generate_text;
    const MonotonicClock m_clock;
    const bool m_owns_timers;
    const std::shared_ptr<TimerScheduler> m_timers;
    StackSettings<GeminiConfigStore, GeminiSettings> m_settings;

    // Guards the members below it; taken after the runner's lock when both are needed, never held
    // while calling the runner's lifecycle, a service or the conversation.
    mutable std::mutex m_lock;
    double m_playback_settle_until = 0.0;
    double m_last_output_audio_time = 0.0;
    FramePointer m_pending_frame;
    std::optional<TimerScheduler::Token> m_observation_timer;
    // Every timer not yet run, so that none runs into a controller being destroyed.
    std::set<TimerScheduler::Token> m_timer_tokens;
    bool m_closing = false;

    GeminiSessionStats m_stats;
    Conversation m_conversation;
    const std::shared_ptr<MemoryBook> m_book;
    SessionMemories m_memories;
    // Last, so that it goes first: no session report reaches the members above once they are gone.
    SessionRunner m_runner;
};

} // namespace brivane
