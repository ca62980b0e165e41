#include "gemini/gemini_app_controller.h"

#include "common/text.h"
#include "controller/session_statistics.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

namespace brivane {

namespace {

const SessionTexts TEXTS {
    .key_missing_log = "GEMINI_API_KEY が設定されていません。",
    .key_missing_status = "Gemini APIキーがありません",
    .save_failed_log_prefix = "Gemini設定を保存できません: ",
    .save_failed_status = "設定を保存できません",
    .budget_reached_at_start_log = "Geminiの料金上限に達しているため、配信を開始しません。",
    .budget_reached_at_start_status = "料金の上限に達しています",
    .budget_warning_log_prefix = "Gemini料金上限の80%に近づきました: ",
    .budget_stop_log_prefix = "Gemini料金上限に達したため停止します: ",
    .stopping_status = "Geminiを終了しています…",
    .stopped_status = "Geminiを終了しました",
    .stopped_log = "Gemini session stopped",
    .session_thread = "gemini-session",
    .starting_log = "Gemini session starting",
    .connecting_status = "Geminiへ接続中…",
    .microphone_started_log = "Gemini microphone started",
    .microphone_failed_prefix = "Geminiマイクを開始できません: ",
    .text_mode_log = "Gemini microphone disabled; text input mode",
    .ready_status = "Gemini Live",
    .ready_log = "Gemini session ready",
};

const ConversationTexts CONVERSATION_TEXTS {
    .user_speech_log = "Gemini user speech interrupted response",
    .assistant_log_prefix = "Gemini: ",
    .viewer_comments_log = "Gemini viewer comments sent",
    .look_now_log = "Gemini look now requested",
};

ProactiveCommentSettings gate_settings(const GeminiAISettings& ai)
{
    return { ai.minimum_speech_interval, ai.comment_frequency, ai.max_proactive_per_minute };
}

ScreenCaptureOptions capture_options_of(const GeminiSettings& settings)
{
    const GeminiCaptureSettings& capture = settings.capture;
    // Periodic looks feed the companion checks; without proactive comments nothing would use them.
    std::optional<double> periodic;
    if (settings.ai.proactive_enabled) {
        periodic = settings.ai.comment_frequency;
    }
    return { capture.monitor_index, capture.interval_seconds, capture.change_threshold, capture.max_long_edge,
        capture.jpeg_quality, periodic, capture.target };
}

GeminiLiveClientOptions client_options(const std::string& key, const GeminiSettings& settings)
{
    GeminiLiveClientOptions options;
    options.api_key = key;
    options.model = settings.ai.model;
    options.voice = settings.ai.voice;
    options.system_prompt = settings.ai.system_prompt;
    options.character_preset = settings.ai.character_preset;
    options.speech_level = settings.ai.speech_level;
    options.roast_intensity = settings.ai.roast_intensity;
    options.response_length_level = settings.ai.response_length_level;
    options.thinking_level = settings.ai.thinking_level;
    options.max_output_tokens = settings.ai.max_output_tokens;
    options.microphone_enabled = settings.audio.microphone_enabled;
    return options;
}

std::string_view jpeg_view(const CaptureFrame& frame)
{
    return { reinterpret_cast<const char*>(frame.jpeg_bytes.data()), frame.jpeg_bytes.size() };
}

} // namespace

GeminiAppController::GeminiAppController(const GeminiConfigStore& store, QObject* parent)
    : GeminiAppController(store, real_gemini_app_controller_services(), {}, parent)
{
}

GeminiAppController::GeminiAppController(const GeminiConfigStore& store, GeminiAppControllerServices services,
    GeminiAppControllerEnvironment environment, QObject* parent)
    : SessionController(parent)
    , m_make_client(std::move(services.make_client))
    , m_generate_text(std::move(services.generate_text))
    , m_clock(environment.clock ? std::move(environment.clock) : system_monotonic_clock())
    , m_owns_timers(!environment.timer_scheduler)
    , m_timers(environment.timer_scheduler ? std::move(environment.timer_scheduler)
                                           : std::make_shared<TimerScheduler>("gemini-timers"))
    , m_settings(store)
    , m_conversation(*this, m_runner, *this, CONVERSATION_TEXTS, m_clock, gate_settings(m_settings.current().ai))
    , m_book(std::make_shared<MemoryBook>(store.root() / MEMORY_BOOK_FILE))
    , m_memories(*m_book, [this](const std::string& line, const std::string& level) { m_runner.log(line, level); })
    , m_runner(*this, TEXTS, store.root(),
          SessionServiceFactories { std::move(services.make_microphone), std::move(services.make_audio_router),
              std::move(services.make_screen_capture) },
          GeminiMicrophone::SAMPLE_RATE, m_settings.shared(m_settings.current()))
{
    m_stats.set_pricing(m_settings.current().pricing);
}

GeminiAppController::~GeminiAppController()
{
    m_runner.close();
    std::set<TimerScheduler::Token> tokens;
    {
        std::lock_guard lock(m_lock);
        m_closing = true;
        tokens.swap(m_timer_tokens);
        m_observation_timer.reset();
    }
    for (const auto token : tokens) {
        m_timers->cancel(token);
    }
    // A timer that had begun before the cancel must end before the controller goes away.
    m_timers->wait_while_running();
    if (m_owns_timers) {
        m_timers->shutdown();
    }
}

GeminiSettings GeminiAppController::settings() const
{
    return m_settings.as_shown(m_runner);
}

// ---------------------------------------------------------------------------------------------
// Session start, stop and settings

void GeminiAppController::start(const GeminiSettings& settings)
{
    m_runner.start(m_settings.shared(settings), [this, settings] { _adopt(settings); });
}

void GeminiAppController::update_settings(const GeminiSettings& settings)
{
    m_runner.update_settings(m_settings.shared(settings), [this, &settings] { _adopt(settings); });
}

void GeminiAppController::_adopt(const GeminiSettings& settings)
{
    m_settings.adopt(settings);
    m_stats.set_pricing(settings.pricing);
}

std::string GeminiAppController::api_key() const
{
    return m_settings.store().api_key();
}

std::shared_ptr<SessionClient> GeminiAppController::make_client(const std::string& key, std::uint64_t session)
{
    GeminiLiveClientOptions options
        = m_settings.read([&key](const GeminiSettings& settings) { return client_options(key, settings); });
    options.earlier_notes = m_memories.instructions_section();
    GeminiLiveCallbacks callbacks;
    bind_session_callbacks(callbacks, m_runner, session, m_conversation);
    callbacks.on_diagnostic
        = m_runner.session_callback(session, [this](const std::string& message) { m_runner.log(message); });
    return m_make_client(options, std::move(callbacks));
}

std::shared_ptr<SessionGeminiClient> GeminiAppController::_client() const
{
    // The runner holds the client this controller made.
    return std::static_pointer_cast<SessionGeminiClient>(m_runner.client());
}

ScreenCaptureOptions GeminiAppController::capture_options() const
{
    return m_settings.read([](const GeminiSettings& settings) { return capture_options_of(settings); });
}

bool GeminiAppController::uses_microphone() const
{
    return m_settings.read([](const GeminiSettings& settings) { return settings.audio.microphone_enabled; });
}

void GeminiAppController::session_begins()
{
    {
        std::lock_guard lock(m_lock);
        m_playback_settle_until = 0.0;
        m_last_output_audio_time = 0.0;
        m_pending_frame.reset();
        if (m_observation_timer) {
            m_timers->cancel(*m_observation_timer);
            m_timer_tokens.erase(*m_observation_timer);
            m_observation_timer.reset();
        }
    }
    m_conversation.begin(m_settings.read([](const GeminiSettings& settings) { return gate_settings(settings.ai); }));
    m_stats.reset(m_clock());
}

void GeminiAppController::session_closing()
{
    // The session no longer runs, so no new observation timer is armed after this.
    std::optional<TimerScheduler::Token> observation_timer;
    {
        std::lock_guard lock(m_lock);
        observation_timer = std::exchange(m_observation_timer, std::nullopt);
        if (observation_timer) {
            m_timer_tokens.erase(*observation_timer);
        }
        m_pending_frame.reset();
    }
    if (observation_timer) {
        m_timers->cancel(*observation_timer);
    }
}

void GeminiAppController::session_ending(SessionClient& /*client*/, bool budget_reached)
{
    EndingSession ending;
    ending.lasted = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(m_clock() - m_stats.counts().started_at));
    ending.budget_reached = budget_reached;
    ending.memo = m_conversation.memo();
    ending.transcript = m_conversation.recent_transcript();
    const std::string model = m_settings.read([](const GeminiSettings& settings) { return settings.ai.summary_model; });
    m_memories.remember(ending, [this, &model](const SummaryPrompt& prompt, std::chrono::milliseconds bound) {
        GeminiTextOutcome outcome = m_generate_text({ api_key(), model, prompt.instructions, prompt.input }, bound);
        if (!outcome.reply) {
            m_runner.log(outcome.error, "warning");
            return std::optional<std::string>();
        }
        m_stats.add_summary_tokens(outcome.reply->input_tokens, outcome.reply->output_tokens);
        m_conversation.summary_counted({ outcome.reply->input_tokens, outcome.reply->output_tokens });
        return std::optional<std::string>(std::move(outcome.reply->text));
    });
}

void GeminiAppController::session_stopped()
{
    _emit_stats();
}

void GeminiAppController::session_ready()
{
    _try_send_pending_observation();
}

void GeminiAppController::error_reported(const SessionError& error)
{
    if (error.kind != ReportKind::refused || !m_runner.is_running()) {
        return;
    }
    // The report came on the client's reader thread, which the client's stop waits for. The stop
    // is for this session only, and a second one for it (a refusal reported twice) finds it ended.
    m_runner.stop_later(m_runner.session_number());
}

// ---------------------------------------------------------------------------------------------
// Typed messages and viewers' chat

void GeminiAppController::send_text_message(const QString& text)
{
    const std::string message
        = truncate_code_points(trim_white_space(text.toStdString()), GeminiLiveClient::MAX_TEXT_INPUT_LENGTH);
    if (message.empty()) {
        return;
    }
    const auto client = _client();
    const bool running = m_runner.is_running();
    double settle_until = 0.0;
    {
        std::lock_guard lock(m_lock);
        settle_until = m_playback_settle_until;
    }
    if (!running || !client) {
        m_runner.log("Geminiが動いていないため、文字を送れません。", "warning");
        return;
    }
    if (m_clock() < settle_until || m_runner.audio().reply_playing()) {
        // Dropped, not held: a message sent later could answer a moment that has passed.
        m_runner.log("Geminiの音声を再生中のため、文字入力を少し待ちます。", "warning");
        return;
    }
    if (!m_runner.api_calls_allowed()) {
        m_runner.log("料金上限に達したため、文字を送れません。", "warning");
        return;
    }
    if (!client->is_connected()) {
        m_runner.log("Geminiにまだつながっていないため、文字を送れません。", "warning");
        return;
    }
    if (!client->send_text(message)) {
        m_runner.log("Geminiへ文字を送れません。返答中か接続を確認してください。", "warning");
        return;
    }
    m_conversation.user_transcript("（文字）" + message);
}

bool GeminiAppController::offer_viewer_comments(const std::string& batch)
{
    return m_conversation.offer_viewer_comments(batch);
}

bool GeminiAppController::quiet_for_text() const
{
    const auto client = _client();
    double settle_until = 0.0;
    {
        std::lock_guard lock(m_lock);
        settle_until = m_playback_settle_until;
    }
    return client && client->is_connected() && !client->is_response_active() && m_clock() >= settle_until
        && !m_runner.audio().reply_playing();
}

bool GeminiAppController::send_viewer_comments(const std::string& batch)
{
    const auto client = _client();
    return client && client->send_text(batch);
}

// ---------------------------------------------------------------------------------------------
// Audio and the conversation

void GeminiAppController::microphone_audio(const std::string& pcm)
{
    // Runs on the audio device's thread every 40 ms: no lock, a few checks and a hand-over.
    const auto client = _client();
    if (client && client->is_connected() && m_runner.api_calls_allowed() && client->send_audio(pcm)) {
        m_stats.add_input_audio(static_cast<std::int64_t>(pcm.size()));
    }
}

void GeminiAppController::voice_arrived(const std::string& pcm)
{
    {
        std::lock_guard lock(m_lock);
        m_last_output_audio_time = m_clock();
    }
    m_stats.add_output_audio(static_cast<std::int64_t>(pcm.size()));
}

void GeminiAppController::user_transcript_arrived()
{
    m_stats.add_user_utterance();
}

void GeminiAppController::assistant_transcript_arrived()
{
    m_stats.add_ai_utterance();
}

ReplyTokens GeminiAppController::count_reply_usage(const Json& usage)
{
    const std::int64_t output_tokens = usage.contains("responseTokenCount")
        ? usage_token_count(usage, "responseTokenCount")
        : usage_token_count(usage, "candidatesTokenCount");
    return { usage_token_count(usage, "promptTokenCount"), output_tokens };
}

void GeminiAppController::reply_finished()
{
    {
        std::lock_guard lock(m_lock);
        const double now = m_clock();
        m_playback_settle_until = std::max(m_playback_settle_until, now + PLAYBACK_SETTLE_SECONDS);
        m_last_output_audio_time = std::max(m_last_output_audio_time, now);
    }
    _run_after(
        PLAYBACK_SETTLE_SECONDS, [this] { _fresh_screen_look(); }, false);
    _schedule_pending_observation(PLAYBACK_SETTLE_SECONDS);
}

// ---------------------------------------------------------------------------------------------
// Screen observations

void GeminiAppController::_fresh_screen_look()
{
    if (!m_runner.is_running()) {
        return;
    }
    if (const auto capture = m_runner.capture()) {
        capture->request_snapshot();
    }
    _try_send_pending_observation();
}

void GeminiAppController::look_now()
{
    m_conversation.look_now();
}

void GeminiAppController::screen_frame(const CaptureFrame& frame)
{
    if (!m_runner.is_running() || !m_runner.client()) {
        return;
    }
    {
        std::lock_guard lock(m_lock);
        // Only the newest frame matters: an older one waiting for quiet is replaced.
        m_pending_frame = std::make_shared<const CaptureFrame>(frame);
    }
    if (m_runner.api_calls_allowed()) {
        _try_send_pending_observation();
    }
}

void GeminiAppController::_schedule_pending_observation(std::optional<double> delay_seconds)
{
    if (!m_runner.is_running()) {
        return;
    }
    {
        std::lock_guard lock(m_lock);
        if (!m_pending_frame || m_observation_timer) {
            return;
        }
    }
    const double delay = std::max(0.0, delay_seconds.value_or(SCREEN_OBSERVATION_RETRY_SECONDS));
    _run_after(
        delay, [this] { _try_send_pending_observation(); }, true);
}

void GeminiAppController::_try_send_pending_observation()
{
    FramePointer frame;
    double settle_until = 0.0;
    double last_output_audio_time = 0.0;
    auto client = _client();
    const bool running = m_runner.is_running();
    {
        std::lock_guard lock(m_lock);
        frame = m_pending_frame;
        settle_until = m_playback_settle_until;
        last_output_audio_time = m_last_output_audio_time;
    }
    if (!running || !client || !frame || !m_runner.api_calls_allowed() || !client->is_connected()) {
        return;
    }

    // The model must not be asked to look while it still speaks or its voice still plays.
    const double now = m_clock();
    const double quiet_until = std::max(settle_until, last_output_audio_time + AUDIO_QUIET_GRACE_SECONDS);
    if (client->is_response_active() || m_runner.audio().reply_playing() || now < quiet_until) {
        _schedule_pending_observation(std::max(SCREEN_OBSERVATION_RETRY_SECONDS, quiet_until - now));
        return;
    }

    const auto gate = m_conversation.gate();
    const VisionEvent vision = m_conversation.observe(*frame);
    const bool proactive_enabled
        = m_settings.read([](const GeminiSettings& settings) { return settings.ai.proactive_enabled; });
    // The player asked for this look: only the budget and a reply in progress may hold it back.
    const bool asked = frame->event == "fresh_observation" && m_conversation.look_requested();
    if (!proactive_enabled && !asked) {
        _forget_pending_frame(frame);
        _emit_stats();
        return;
    }
    const bool periodic
        = frame->is_initial || frame->event == "fresh_observation" || frame->event == "periodic_observation";
    if (!vision.should_comment && !periodic && !asked) {
        _forget_pending_frame(frame);
        _emit_stats();
        return;
    }
    if (!asked && !gate->can_comment(vision.importance).allowed) {
        _forget_pending_frame(frame);
        _emit_stats();
        return;
    }

    {
        std::lock_guard lock(m_lock);
        if (m_pending_frame != frame) {
            return; // a newer frame arrived meanwhile and has its own turn
        }
        m_pending_frame.reset();
    }
    client = _client();
    if (!client) {
        return;
    }
    if (!client->send_screen_observation(jpeg_view(*frame), m_conversation.memo(), periodic || asked)) {
        // Refused for now (the image interval, or a reply began meanwhile): try again shortly.
        if (m_runner.is_running()) {
            std::lock_guard lock(m_lock);
            if (!m_pending_frame) {
                m_pending_frame = frame;
            }
        }
        _schedule_pending_observation();
        return;
    }

    if (asked) {
        (void)m_conversation.take_look_request();
    }
    m_stats.add_image_sent();
    char line[64];
    std::snprintf(line, sizeof line, "Gemini screenshot sent \u00b7 diff %.2f", frame->diff_score);
    m_runner.log(line);

    if (m_runner.refresh_budget(m_stats.estimated_cost_usd(), true).reached) {
        return; // the budget stop is on its way
    }
    gate->register_ai_speech(true);
    m_runner.log(std::string("Gemini proactive comment triggered (")
        + (periodic ? "periodic companion check" : "screen event") + ")");
    _emit_stats();
}

void GeminiAppController::_forget_pending_frame(const FramePointer& frame)
{
    std::lock_guard lock(m_lock);
    if (m_pending_frame == frame) {
        m_pending_frame.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Timers

void GeminiAppController::_run_after(double delay_seconds, std::function<void()> task, bool observation_timer)
{
    // Scheduling only takes the scheduler's own lock, which is never held while a timer runs, so
    // it is done under the controller's lock: the token is known before the timer can fire, and
    // an observation timer is armed at most once.
    std::lock_guard lock(m_lock);
    if (m_closing || (observation_timer && m_observation_timer)) {
        return;
    }
    auto token = std::make_shared<TimerScheduler::Token>(0);
    *token = m_timers->schedule(delay_seconds, [this, token, task = std::move(task), observation_timer] {
        {
            std::lock_guard lock(m_lock);
            if (m_closing || m_timer_tokens.erase(*token) == 0) {
                return;
            }
            if (observation_timer && m_observation_timer == *token) {
                m_observation_timer.reset();
            }
        }
        task();
    });
    if (*token == 0) {
        return;
    }
    m_timer_tokens.insert(*token);
    if (observation_timer) {
        m_observation_timer = *token;
    }
}

// ---------------------------------------------------------------------------------------------
// Statistics and cost

double GeminiAppController::estimated_cost_usd() const
{
    return m_stats.estimated_cost_usd();
}

double GeminiAppController::cost_usd() const
{
    return m_stats.estimated_cost_usd();
}

QVariantMap GeminiAppController::stats_snapshot()
{
    QVariantMap stats;
    m_runner.add_budget_statistics(stats, [&] {
        const auto [counts, cost] = m_stats.counts_and_cost();
        stats.insert(QStringLiteral("session_seconds"), elapsed_session_seconds(counts.started_at, m_clock()));
        stats.insert(QStringLiteral("images_sent"), static_cast<qlonglong>(counts.images_sent));
        stats.insert(QStringLiteral("ai_utterances"), static_cast<qlonglong>(counts.ai_utterances));
        stats.insert(QStringLiteral("user_utterances"), static_cast<qlonglong>(counts.user_utterances));
        stats.insert(QStringLiteral("estimated_cost_usd"), cost);
        return cost;
    });
    return stats;
}

} // namespace brivane
