#include "gpt/app_controller.h"

#include "controller/session_statistics.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace brivane {

namespace {

const SessionTexts TEXTS {
    .key_missing_log = "OPENAI_API_KEY が設定されていません。",
    .key_missing_status = "API key missing",
    .save_failed_log_prefix = "設定を保存できません: ",
    .save_failed_status = "Settings save failed",
    .budget_reached_at_start_log = "設定した料金上限に達しているため、配信を開始しません。",
    .budget_reached_at_start_status = "料金上限に達しています",
    .budget_warning_log_prefix = "料金上限の80%に近づきました: ",
    .budget_stop_log_prefix = "料金上限に達したため停止します: ",
    .stopping_status = "Stopping…",
    .stopped_status = "Stopped",
    .stopped_log = "Session stopped",
    .session_thread = "gpt-session",
    .starting_log = "Session starting",
    .connecting_status = "Connecting…",
    .microphone_started_log = "Microphone started",
    .microphone_failed_prefix = "マイクを開始できません: ",
    .text_mode_log = "",
    .ready_status = "Live",
    .ready_log = "Session ready",
};

const ConversationTexts CONVERSATION_TEXTS {
    .user_speech_log = "User speech detected",
    .assistant_log_prefix = "AI: ",
    .viewer_comments_log = "Viewer comments sent to the AI",
    .look_now_log = "Look now requested",
};

// Put before the session memo when the player asked for a look, so that the reply is about it.
constexpr const char* LOOK_NOW_NOTE
    = "プレイヤーが「今の画面を見て」と頼みました。この画面について、ひとことコメントしてください。";

// PCM16 mono at the client's rate: the transcription model bills per minute of it.
constexpr double MICROPHONE_BYTES_PER_MINUTE = 2.0 * RealtimeClient::SAMPLE_RATE * 60.0;

ScreenCaptureOptions capture_options_of(const CaptureSettings& capture)
{
    // The GPT stack takes no periodic looks: frames go out only when the screen changed.
    return { capture.monitor_index, capture.interval_seconds, capture.change_threshold, capture.max_long_edge,
        capture.jpeg_quality, std::nullopt, capture.target };
}

ProactiveCommentSettings gate_settings(const AISettings& ai)
{
    return { ai.minimum_speech_interval, ai.comment_frequency, ai.max_proactive_per_minute };
}

} // namespace

double estimate_session_cost_usd(const GptSessionStats& stats, const PricingSettings& pricing)
{
    const double image_input_tokens = static_cast<double>(stats.input_image_tokens)
        + static_cast<double>(stats.image_estimate_frames) * pricing.image_token_estimate_per_frame;
    const double estimate = (static_cast<double>(stats.input_audio_tokens) * pricing.audio_input_per_million
                                + static_cast<double>(stats.output_audio_tokens) * pricing.audio_output_per_million
                                + image_input_tokens * pricing.image_input_per_million
                                + static_cast<double>(stats.input_text_tokens) * pricing.text_input_per_million
                                + static_cast<double>(stats.output_text_tokens) * pricing.text_output_per_million)
            / 1000000.0
        + static_cast<double>(stats.transcribed_audio_bytes) / MICROPHONE_BYTES_PER_MINUTE
            * pricing.transcription_per_minute;
    return std::max(0.0, estimate);
}

AppController::AppController(const ConfigStore& store, QObject* parent)
    : AppController(store, real_app_controller_services(), {}, parent)
{
}

AppController::AppController(
    const ConfigStore& store, AppControllerServices services, MonotonicClock clock, QObject* parent)
    : SessionController(parent)
    , m_make_client(std::move(services.make_client))
    , m_clock(clock ? std::move(clock) : system_monotonic_clock())
    , m_settings(store)
    , m_conversation(*this, m_runner, *this, CONVERSATION_TEXTS, {}, gate_settings(m_settings.current().ai))
    , m_book(std::make_shared<MemoryBook>(store.root() / MEMORY_BOOK_FILE))
    , m_memories(*m_book, [this](const std::string& line, const std::string& level) { m_runner.log(line, level); })
    , m_runner(*this, TEXTS, store.root(),
          SessionServiceFactories { std::move(services.make_microphone), std::move(services.make_audio_router),
              std::move(services.make_screen_capture) },
          Microphone::SAMPLE_RATE, m_settings.shared(m_settings.current()))
{
}

AppController::~AppController()
{
    m_runner.close();
}

AppSettings AppController::settings() const
{
    return m_settings.as_shown(m_runner);
}

// ---------------------------------------------------------------------------------------------
// Session start and settings

void AppController::start(const AppSettings& settings)
{
    m_runner.start(m_settings.shared(settings), [this, settings] { m_settings.adopt(settings); });
}

void AppController::update_settings(const AppSettings& settings)
{
    m_runner.update_settings(m_settings.shared(settings), [this, &settings] { m_settings.adopt(settings); });
}

std::string AppController::api_key() const
{
    return m_settings.store().api_key();
}

std::shared_ptr<SessionClient> AppController::make_client(const std::string& key, std::uint64_t session)
{
    RealtimeClientConfig config = m_settings.read([&key](const AppSettings& settings) {
        return RealtimeClientConfig { key, settings.ai.model, settings.ai.voice, settings.ai.system_prompt,
            settings.ai.character_preset, settings.ai.speech_level, settings.ai.roast_intensity, settings.ai.vad_mode,
            settings.ai.reasoning_effort, settings.ai.max_output_tokens, settings.capture.max_image_items };
    });
    config.earlier_notes = m_memories.instructions_section();
    RealtimeClientCallbacks callbacks;
    bind_session_callbacks(callbacks, m_runner, session, m_conversation);
    return m_make_client(config, std::move(callbacks));
}

std::shared_ptr<SessionRealtimeClient> AppController::_client() const
{
    // The runner holds the client this controller made.
    return std::static_pointer_cast<SessionRealtimeClient>(m_runner.client());
}

ScreenCaptureOptions AppController::capture_options() const
{
    return m_settings.read([](const AppSettings& settings) { return capture_options_of(settings.capture); });
}

void AppController::session_begins()
{
    {
        std::lock_guard lock(m_lock);
        m_stats.reset(m_clock());
    }
    m_conversation.begin(m_settings.read([](const AppSettings& settings) { return gate_settings(settings.ai); }));
}

void AppController::session_ending(SessionClient& client, bool budget_reached)
{
    auto& realtime = static_cast<SessionRealtimeClient&>(client);
    EndingSession ending;
    {
        std::lock_guard lock(m_lock);
        ending.lasted = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(m_clock() - m_stats.started_at));
    }
    ending.budget_reached = budget_reached;
    ending.memo = m_conversation.memo();
    ending.transcript = m_conversation.recent_transcript();
    m_memories.remember(ending, [this, &realtime](const SummaryPrompt& prompt, std::chrono::milliseconds bound) {
        std::optional<SummaryReply> reply = realtime.request_summary(prompt.instructions, prompt.input, bound);
        if (!reply) {
            return std::optional<std::string>();
        }
        m_conversation.summary_counted(count_reply_usage(reply->usage));
        return std::optional<std::string>(std::move(reply->text));
    });
}

void AppController::session_stopped()
{
    _emit_stats();
}

// ---------------------------------------------------------------------------------------------
// Audio and the conversation

void AppController::microphone_audio(const std::string& pcm)
{
    // Runs on the audio callback thread every 40 ms: two checks and a hand-over, nothing more.
    const auto client = m_runner.client();
    if (client && m_runner.api_calls_allowed() && client->send_audio(pcm)) {
        std::lock_guard lock(m_lock);
        m_stats.transcribed_audio_bytes += static_cast<std::int64_t>(pcm.size() & ~std::size_t { 1 });
    }
}

void AppController::user_speech_started()
{
    std::lock_guard lock(m_lock);
    ++m_stats.user_utterances;
}

void AppController::reply_cut(int played_ms)
{
    if (const auto client = _client()) {
        // The remote conversation keeps only what was heard.
        client->truncate_last_response(played_ms);
    }
}

void AppController::assistant_transcript_arrived()
{
    std::lock_guard lock(m_lock);
    ++m_stats.ai_utterances;
}

ReplyTokens AppController::count_reply_usage(const Json& usage)
{
    add_usage(usage);
    return { usage_token_count(usage, "input_tokens"), usage_token_count(usage, "output_tokens") };
}

bool AppController::send_viewer_comments(const std::string& batch)
{
    const auto client = _client();
    return client && client->send_viewer_comments(batch);
}

bool AppController::offer_viewer_comments(const std::string& batch)
{
    return m_conversation.offer_viewer_comments(batch);
}

void AppController::look_now()
{
    m_conversation.look_now();
}

void AppController::add_usage(const Json& usage)
{
    if (!usage.is_object()) {
        return;
    }
    const Json& input_details = json_field(usage, "input_token_details");
    const Json& output_details = json_field(usage, "output_token_details");
    const std::int64_t input_audio = usage_token_count(input_details, "audio_tokens");
    const std::int64_t input_image = usage_token_count(input_details, "image_tokens");
    const std::int64_t input_total = usage_token_count(usage, "input_tokens");
    const std::int64_t output_audio = usage_token_count(output_details, "audio_tokens");
    const std::int64_t output_total = usage_token_count(usage, "output_tokens");

    std::lock_guard lock(m_lock);
    m_stats.input_audio_tokens += input_audio;
    m_stats.input_image_tokens += input_image;
    m_stats.input_text_tokens += std::max<std::int64_t>(0, input_total - input_audio - input_image);
    m_stats.output_audio_tokens += output_audio;
    m_stats.output_text_tokens += std::max<std::int64_t>(0, output_total - output_audio);
}

// ---------------------------------------------------------------------------------------------
// Screen frames

void AppController::screen_frame(const CaptureFrame& frame)
{
    const auto client = _client();
    if (!client || !m_runner.api_calls_allowed()) {
        return;
    }
    const auto gate = m_conversation.gate();
    const VisionEvent vision = m_conversation.observe(frame);
    if (!client->send_image(frame.jpeg_bytes, m_conversation.memo())) {
        return; // dropped silently; the next frame is tried
    }
    {
        std::lock_guard lock(m_lock);
        ++m_stats.images_sent;
        ++m_stats.image_estimate_frames;
    }
    const bool proactive_enabled
        = m_settings.read([](const AppSettings& settings) { return settings.ai.proactive_enabled; });
    char line[64];
    std::snprintf(line, sizeof line, "Screenshot sent \u00b7 diff %.2f", frame.diff_score);
    m_runner.log(line);

    if (m_runner.refresh_budget(estimated_cost_usd(), true).reached) {
        return;
    }
    if (frame.event == "fresh_observation" && m_conversation.take_look_request()) {
        // The player asked: the gate and the rating have no say, only the budget and a reply in progress.
        if (m_runner.api_calls_allowed()
            && client->request_proactive_comment(std::string(LOOK_NOW_NOTE) + "\n" + m_conversation.memo())) {
            gate->register_ai_speech(true);
            m_runner.log("AI comment on the player's look requested");
        }
        _emit_stats();
        return;
    }
    if (frame.is_initial || !proactive_enabled || !vision.should_comment) {
        _emit_stats();
        return;
    }
    if (!gate->can_comment(vision.importance).allowed) {
        _emit_stats();
        return;
    }
    if (m_runner.api_calls_allowed() && client->request_proactive_comment(m_conversation.memo())) {
        gate->register_ai_speech(true);
        m_runner.log("AI proactive comment triggered");
    }
    _emit_stats();
}

// ---------------------------------------------------------------------------------------------
// Statistics and cost

PricingSettings AppController::_pricing() const
{
    return m_settings.read([](const AppSettings& settings) { return settings.pricing; });
}

double AppController::estimated_cost_usd() const
{
    const PricingSettings pricing = _pricing();
    std::lock_guard lock(m_lock);
    return estimate_session_cost_usd(m_stats, pricing);
}

double AppController::cost_usd() const
{
    return estimated_cost_usd();
}

QVariantMap AppController::stats_snapshot()
{
    QVariantMap stats;
    const auto gate = m_conversation.gate();
    const PricingSettings pricing = _pricing();
    m_runner.add_budget_statistics(stats, [&] {
        std::lock_guard lock(m_lock);
        const double cost = estimate_session_cost_usd(m_stats, pricing);
        stats.insert(QStringLiteral("session_seconds"), elapsed_session_seconds(m_stats.started_at, m_clock()));
        stats.insert(QStringLiteral("images_sent"), static_cast<qlonglong>(m_stats.images_sent));
        stats.insert(QStringLiteral("ai_utterances"), static_cast<qlonglong>(m_stats.ai_utterances));
        stats.insert(QStringLiteral("user_utterances"), static_cast<qlonglong>(m_stats.user_utterances));
        stats.insert(QStringLiteral("proactive_last_minute"), gate->proactive_count_last_minute());
        stats.insert(QStringLiteral("estimated_cost_usd"), cost);
        return cost;
    });
    return stats;
}

} // namespace brivane
