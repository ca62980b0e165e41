#pragma once
// One GPT session at a time, end to end below the window: the key and budget checks, the Realtime
// client, and once the remote session is ready the audio router, the microphone and the screen
// capture worker; barge-in, screen frames to the model, gated proactive comments, statistics, the
// cost estimate and the stop at the budget limit.
//
// Threads: `start`, `stop`, the setters, `update_settings` and `stats_snapshot` come from the GUI
// thread; the callbacks run on the client's reader thread, the microphone's audio thread and the
// capture thread. The session runner owns the running flag, the services and the start, ready and
// stop sequences; the conversation owns the transcripts, the memo and the gate. The settings record
// and the counters each have a lock of their own (the lock rule is StackSession's). Signals
// are emitted from whichever thread runs the handler; Qt queues them to the window.

#include "audio/microphone.h"
#include "common/clock.h"
#include "controller/conversation.h"
#include "controller/session_controller.h"
#include "controller/session_memories.h"
#include "controller/session_runner.h"
#include "controller/stack_settings.h"
#include "gpt/app_controller_services.h"
#include "gpt/app_settings.h"
#include "gpt/config_store.h"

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
class AppController : public SessionController, private ConversationSteps {
    Q_OBJECT

public:
    // `store` must outlive the controller. Loads the settings and opens the log and the budget
    // tracker on the store's root; starts nothing.
    explicit AppController(const ConfigStore& store, QObject* parent = nullptr);
    AppController(
        const ConfigStore& store, AppControllerServices services, MonotonicClock clock = {}, QObject* parent = nullptr);
    ~AppController() override;

    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    [[nodiscard]] AppSettings settings() const;
    // The stack's memory book, for the window's card.
    [[nodiscard]] std::shared_ptr<MemoryBook> memory_book() const { return m_book; }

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
    [[nodiscard]] SessionRunner& _runner() override { return m_runner; }
    [[nodiscard]] const SessionRunner& _runner() const override { return m_runner; }

    // The stack's part of a session (StackSession).
    [[nodiscard]] std::string api_key() const override;
    [[nodiscard]] std::shared_ptr<SessionClient> make_client(const std::string& key, std::uint64_t session) override;
    [[nodiscard]] ScreenCaptureOptions capture_options() const override;
    [[nodiscard]] double cost_usd() const override;
    void microphone_audio(const std::string& pcm) override;
    void screen_frame(const CaptureFrame& frame) override;
    [[nodiscard]] ConversationEvents& conversation() override { return m_conversation; }
    void session_begins() override;
    void session_ending(SessionClient& client, bool budget_reached) override;
    void session_stopped() override;

    // The stack's part of the conversation (ConversationSteps).
    ReplyTokens count_reply_usage(const Json& usage) override;
    bool send_viewer_comments(const std::string& batch) override;
    void user_speech_started() override;
    void reply_cut(int played_ms) override;
    void assistant_transcript_arrived() override;

    [[nodiscard]] std::shared_ptr<SessionRealtimeClient> _client() const;
    [[nodiscard]] PricingSettings _pricing() const;

    const RealtimeClientFactory m_make_client;
    const MonotonicClock m_clock;
    StackSettings<ConfigStore, AppSettings> m_settings;

    // Guards the counters; taken after the runner's lock when both are needed, never held while
    // calling the runner, a service or the conversation.
    mutable std::mutex m_lock;
    GptSessionStats m_stats;

    Conversation m_conversation;
    const std::shared_ptr<MemoryBook> m_book;
    SessionMemories m_memories;
    // Last, so that it goes first: no session report reaches the members above once they are gone.
    SessionRunner m_runner;
};

} // namespace brivane
