#include "gpt/app_controller.h"

#include "common/atomic_file.h"
#include "controller/session_statistics.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace brivane {

namespace {

QString qt_text(const std::string& text)
{
    return QString::fromStdString(text);
}

const SessionControllerTexts TEXTS {
    .key_missing_log = "OPENAI_API_KEY が設定されていません。",
    .key_missing_status = "API key missing",
    .save_failed_log_prefix = "設定を保存できません: ",
    .save_failed_status = "Settings save failed",
    .budget_reached_at_start_log = "設定した料金上限に達しているため、配信を開始しません。",
    .budget_reached_at_start_status = "料金上限に達しています",
    .budget_warning_log_prefix = "料金上限の80%に近づきました: ",
    .budget_stop_log_prefix = "料金上限に達したため停止します: ",
    .stopped_status = "Stopped",
    .stopped_log = "Session stopped",
    .budget_stop_thread = "budget-stop",
    .starting_log = "Session starting",
    .connecting_status = "Connecting…",
    .microphone_started_log = "Microphone started",
    .microphone_failed_prefix = "マイクを開始できません: ",
    .text_mode_log = "",
    .ready_status = "Live",
    .ready_log = "Session ready",
};

// Put before the session memo when the player asked for a look, so that the reply is about it.
constexpr const char* LOOK_NOW_NOTE
    = "プレイヤーが「今の画面を見て」と頼みました。この画面について、ひとことコメントしてください。";

// PCM16 mono at the client's rate: the transcription model bills per minute of it.
constexpr double MICROPHONE_BYTES_PER_MINUTE = 2.0 * RealtimeClient::SAMPLE_RATE * 60.0;

ScreenCaptureOptions capture_options(const CaptureSettings& capture)
{
    // The GPT stack takes no periodic looks: frames go out only when the screen changed.
    return { capture.monitor_index, capture.interval_seconds, capture.change_threshold, capture.max_long_edge,
        capture.jpeg_quality, std::nullopt };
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
    , m_session(store, TEXTS,
          SessionServiceFactories { std::move(services.make_microphone), std::move(services.make_audio_router),
              std::move(services.make_screen_capture) },
          Microphone::SAMPLE_RATE,
          SessionReports {
              [this](const std::string& line, const std::string& level) {
                  emit log_emitted(qt_text(line), qt_text(level));
              },
              [this](const std::string& message, SessionState state, ReportKind kind) {
                  emit status_changed(qt_text(message), state, kind);
              },
          },
          _session_hooks())
{
    const AppSettings settings = m_session.settings();
    m_pricing = settings.pricing;
    m_gate.store(std::make_shared<ProactiveCommentController>(ProactiveCommentSettings {
        settings.ai.minimum_speech_interval, settings.ai.comment_frequency, settings.ai.max_proactive_per_minute }));
}

AppController::~AppController()
{
    stop();
    // A budget stop may still be finishing on its own thread.
    m_session.core().join_background_stops();
}

AppSettings AppController::settings() const
{
    return m_session.settings();
}

// ---------------------------------------------------------------------------------------------
// Session start and stop

AppController::Session::Hooks AppController::_session_hooks()
{
    Session::Hooks hooks;
    hooks.make_client = [this](const std::string& key, const AppSettings& settings, std::uint64_t session) {
        const RealtimeClientConfig config { key, settings.ai.model, settings.ai.voice, settings.ai.system_prompt,
            settings.ai.character_preset, settings.ai.speech_level, settings.ai.roast_intensity, settings.ai.vad_mode,
            settings.ai.reasoning_effort, settings.ai.max_output_tokens, settings.capture.max_image_items };
        return m_make_client(config, _client_callbacks(session));
    };
    hooks.capture_options = [](const AppSettings& settings) { return capture_options(settings.capture); };
    hooks.cost_usd = [this] { return estimated_cost_usd(); };
    hooks.settings_taken = [this](const AppSettings& settings) {
        std::lock_guard stats_lock(m_stats_lock);
        m_pricing = settings.pricing;
    };
    hooks.session_begins = [this](const AppSettings& settings) { _begin_session(settings); };
    hooks.session_stopped = [this] { _emit_stats(); };
    hooks.microphone_audio = [this](const std::string& pcm) { _on_mic_audio(pcm); };
    hooks.input_level = [this](double level) { emit input_level_changed(level); };
    hooks.output_level = [this](double level) { emit output_level_changed(level); };
    hooks.screen_frame = [this](const CaptureFrame& frame) { _on_screen_frame(frame); };
    return hooks;
}

void AppController::start(const AppSettings& settings)
{
    m_session.start(settings);
}

void AppController::_begin_session(const AppSettings& settings)
{
    m_memory.clear();
    m_gate.store(std::make_shared<ProactiveCommentController>(ProactiveCommentSettings {
        settings.ai.minimum_speech_interval, settings.ai.comment_frequency, settings.ai.max_proactive_per_minute }));
    {
        std::lock_guard stats_lock(m_stats_lock);
        m_stats.reset(m_clock());
    }
    m_reply_costs.reset();
    m_look_now_pending = false;
}

// ---------------------------------------------------------------------------------------------
// Setters from the window

void AppController::update_settings(const AppSettings& settings)
{
    m_session.update_settings(settings);
}

// ---------------------------------------------------------------------------------------------
// Audio, speech and transcripts

void AppController::_on_mic_audio(const std::string& pcm)
{
    // Runs on the audio callback thread every 40 ms: two checks and a hand-over, nothing more.
    const auto client = m_session.client();
    if (client && m_session.api_calls_allowed() && client->send_audio(pcm)) {
        std::lock_guard stats_lock(m_stats_lock);
        m_stats.transcribed_audio_bytes += static_cast<std::int64_t>(pcm.size() & ~std::size_t { 1 });
    }
}

void AppController::_on_ai_audio(const std::string& pcm)
{
    if (const auto router = m_session.router()) {
        router->write(pcm);
    }
}

void AppController::_on_response_started(bool /*proactive*/)
{
    if (const auto router = m_session.router()) {
        router->begin_response();
    }
    emit assistant_reply_started();
}

void AppController::_on_user_speech_started()
{
    m_gate.load()->register_user_speech();
    {
        std::lock_guard stats_lock(m_stats_lock);
        ++m_stats.user_utterances;
    }
    m_session.log("User speech detected");
    const auto router = m_session.router();
    const auto client = m_session.client();
    if (router && client) {
        // The server cancels the reply itself; the remote conversation keeps only what was heard.
        const int played_ms = router->interrupt();
        client->truncate_last_response(played_ms);
    }
    emit assistant_reply_cut();
    _emit_stats();
}

void AppController::_on_user_transcript(const std::string& text)
{
    m_gate.load()->register_user_speech();
    m_memory.add_event("conversation", "User: " + text);
    emit transcript_changed(TranscriptRole::user, qt_text(text));
    m_session.log("User: " + text);
    _emit_stats();
}

void AppController::_on_assistant_transcript(const std::string& text, bool proactive)
{
    m_gate.load()->register_ai_speech(false);
    if (proactive) {
        m_memory.add_event("proactive", "AI: " + text, PROACTIVE_REPLY_IMPORTANCE);
    } else {
        m_memory.add_event("conversation", "AI: " + text, 0);
    }
    {
        std::lock_guard stats_lock(m_stats_lock);
        ++m_stats.ai_utterances;
    }
    emit transcript_changed(TranscriptRole::assistant, qt_text(text));
    m_session.log("AI: " + text);
    _emit_stats();
}

void AppController::_on_response_done(const Json& usage)
{
    add_usage(usage);
    m_session.log(m_reply_costs.reply_line(
        estimated_cost_usd(), usage_token_count(usage, "input_tokens"), usage_token_count(usage, "output_tokens")));
    _refresh_budget(true);
    _emit_stats();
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

    std::lock_guard stats_lock(m_stats_lock);
    m_stats.input_audio_tokens += input_audio;
    m_stats.input_image_tokens += input_image;
    m_stats.input_text_tokens += std::max<std::int64_t>(0, input_total - input_audio - input_image);
    m_stats.output_audio_tokens += output_audio;
    m_stats.output_text_tokens += std::max<std::int64_t>(0, output_total - output_audio);
}

// ---------------------------------------------------------------------------------------------
// Screen frames

void AppController::_on_screen_frame(const CaptureFrame& frame)
{
    const auto client = m_session.client();
    if (!client || !m_session.api_calls_allowed()) {
        return;
    }
    const auto gate = m_gate.load();
    const VisionEvent vision = m_vision.analyze(frame.jpeg_bytes, frame.diff_score, frame.is_initial);
    gate->register_screen_event();
    if (frame.importance >= MEMORABLE_SCREEN_IMPORTANCE && !frame.is_initial) {
        m_memory.add_event("screen", frame.summary, frame.importance);
    }
    if (!client->send_image(frame.jpeg_bytes, m_memory.prompt_context())) {
        return; // dropped silently; the next frame is tried
    }
    {
        std::lock_guard stats_lock(m_stats_lock);
        ++m_stats.images_sent;
        ++m_stats.image_estimate_frames;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Screenshot sent \u00b7 diff %.2f", frame.diff_score);
    m_session.log(line);

    if (_refresh_budget(true).reached) {
        return;
    }
    const bool proactive_enabled
        = m_session.read_settings([](const AppSettings& settings) { return settings.ai.proactive_enabled; });
    if (frame.event == "fresh_observation" && m_look_now_pending.exchange(false)) {
        // The player asked: the gate and the rating have no say, only the budget and a reply in progress.
        if (m_session.api_calls_allowed()
            && client->request_proactive_comment(std::string(LOOK_NOW_NOTE) + "\n" + m_memory.prompt_context())) {
            gate->register_ai_speech(true);
            m_session.log("AI comment on the player's look requested");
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
    if (m_session.api_calls_allowed() && client->request_proactive_comment(m_memory.prompt_context())) {
        gate->register_ai_speech(true);
        m_session.log("AI proactive comment triggered");
    }
    _emit_stats();
}

bool AppController::offer_viewer_comments(const std::string& batch)
{
    const auto client = m_session.client();
    const auto gate = m_gate.load();
    if (!m_session.running() || !client || !gate || !m_session.api_calls_allowed()) {
        return false;
    }
    // The gate knows chat as an event on the stream, as it knows a screen change.
    gate->register_screen_event();
    if (!gate->can_comment(VIEWER_COMMENTS_IMPORTANCE).allowed || !client->send_viewer_comments(batch)) {
        return false;
    }
    gate->register_ai_speech(true);
    m_session.log("Viewer comments sent to the AI");
    _emit_stats();
    return true;
}

void AppController::look_now()
{
    if (!m_session.running()) {
        return;
    }
    const auto capture = m_session.capture();
    if (!capture || !capture->is_running()) {
        m_session.log("画面を見る設定がオフか、まだ準備中のため、今の画面を送れません。", "warning");
        return;
    }
    m_look_now_pending = true;
    capture->request_snapshot();
    m_session.log("Look now requested");
}

// ---------------------------------------------------------------------------------------------
// Statistics, cost and budget

double AppController::_estimate_cost_locked() const
{
    return estimate_session_cost_usd(m_stats, m_pricing);
}

double AppController::estimated_cost_usd() const
{
    std::lock_guard stats_lock(m_stats_lock);
    return _estimate_cost_locked();
}

QVariantMap AppController::stats_snapshot()
{
    QVariantMap stats;
    double cost = 0.0;
    m_session.add_budget_statistics(stats, [&] {
        std::lock_guard stats_lock(m_stats_lock);
        cost = _estimate_cost_locked();
        stats.insert(QStringLiteral("session_seconds"), elapsed_session_seconds(m_stats.started_at, m_clock()));
        stats.insert(QStringLiteral("images_sent"), static_cast<qlonglong>(m_stats.images_sent));
        stats.insert(QStringLiteral("ai_utterances"), static_cast<qlonglong>(m_stats.ai_utterances));
        stats.insert(QStringLiteral("user_utterances"), static_cast<qlonglong>(m_stats.user_utterances));
        stats.insert(QStringLiteral("proactive_last_minute"), m_gate.load()->proactive_count_last_minute());
        stats.insert(QStringLiteral("estimated_cost_usd"), cost);
        return cost;
    });
    return stats;
}

BudgetSnapshot AppController::_refresh_budget(bool persist)
{
    return m_session.core().refresh_budget(estimated_cost_usd(), persist);
}

// ---------------------------------------------------------------------------------------------

RealtimeClientCallbacks AppController::_client_callbacks(std::uint64_t session)
{
    // Everything a client of an ended session still reports is dropped.
    RealtimeClientCallbacks callbacks;
    m_session.bind_client_callbacks(callbacks, session);
    m_session.bind_conversation_callbacks(callbacks, session, *this);
    return callbacks;
}

} // namespace brivane
