#include "gemini/gemini_app_controller.h"

#include "common/text.h"
#include "controller/session_statistics.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

namespace brivane {

namespace {

QString qt_text(const std::string& text)
{
    return QString::fromStdString(text);
}

const SessionControllerTexts TEXTS {
    .key_missing_log = "GEMINI_API_KEY が設定されていません。",
    .key_missing_status = "Gemini APIキーがありません",
    .save_failed_log_prefix = "Gemini設定を保存できません: ",
    .save_failed_status = "設定を保存できません",
    .budget_reached_at_start_log = "Geminiの料金上限に達しているため、配信を開始しません。",
    .budget_reached_at_start_status = "料金の上限に達しています",
    .budget_warning_log_prefix = "Gemini料金上限の80%に近づきました: ",
    .budget_stop_log_prefix = "Gemini料金上限に達したため停止します: ",
    .stopped_status = "Geminiを終了しました",
    .stopped_log = "Gemini session stopped",
    .budget_stop_thread = "gemini-budget-stop",
    .starting_log = "Gemini session starting",
    .connecting_status = "Geminiへ接続中…",
    .microphone_started_log = "Gemini microphone started",
    .microphone_failed_prefix = "Geminiマイクを開始できません: ",
    .text_mode_log = "Gemini microphone disabled; text input mode",
    .ready_status = "Gemini Live",
    .ready_log = "Gemini session ready",
};

ScreenCaptureOptions capture_options(const GeminiSettings& settings)
{
    const GeminiCaptureSettings& capture = settings.capture;
    // Periodic looks feed the companion checks; without proactive comments nothing would use them.
    std::optional<double> periodic;
    if (settings.ai.proactive_enabled) {
        periodic = settings.ai.comment_frequency;
    }
    return { capture.monitor_index, capture.interval_seconds, capture.change_threshold, capture.max_long_edge,
        capture.jpeg_quality, periodic };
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
    , m_clock(environment.clock ? std::move(environment.clock) : system_monotonic_clock())
    , m_owns_timers(!environment.timer_scheduler)
    , m_timers(environment.timer_scheduler ? std::move(environment.timer_scheduler)
                                           : std::make_shared<TimerScheduler>("gemini-timers"))
    , m_session(store, TEXTS,
          SessionServiceFactories { std::move(services.make_microphone), std::move(services.make_audio_router),
              std::move(services.make_screen_capture) },
          GeminiMicrophone::SAMPLE_RATE,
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
    const GeminiSettings settings = m_session.settings();
    m_gate = std::make_shared<ProactiveCommentController>(
        ProactiveCommentSettings {
            settings.ai.minimum_speech_interval, settings.ai.comment_frequency, settings.ai.max_proactive_per_minute },
        m_clock);
    m_stats.set_pricing(settings.pricing);
}

GeminiAppController::~GeminiAppController()
{
    stop();
    std::set<TimerScheduler::Token> tokens;
    {
        std::lock_guard lock(m_session.lock());
        m_closing = true;
        tokens.swap(m_timer_tokens);
        m_observation_timer.reset();
    }
    for (const auto token : tokens) {
        m_timers->cancel(token);
    }
    // A timer that had begun before the cancel must end before the controller goes away.
    m_timers->wait_while_running();
    m_session.core().join_background_stops();
    m_fatal_stopper.join_all();
    if (m_owns_timers) {
        m_timers->shutdown();
    }
}

GeminiSettings GeminiAppController::settings() const
{
    return m_session.settings();
}

// ---------------------------------------------------------------------------------------------
// Session start and stop

GeminiAppController::Session::Hooks GeminiAppController::_session_hooks()
{
    Session::Hooks hooks;
    hooks.make_client = [this](const std::string& key, const GeminiSettings& settings, std::uint64_t session) {
        return m_make_client(client_options(key, settings), _client_callbacks(session));
    };
    hooks.capture_options = [](const GeminiSettings& settings) { return capture_options(settings); };
    hooks.cost_usd = [this] { return m_stats.estimated_cost_usd(); };
    hooks.settings_taken = [this](const GeminiSettings& settings) { m_stats.set_pricing(settings.pricing); };
    hooks.session_begins = [this](const GeminiSettings& settings) { _begin_session(settings); };
    // Without the microphone the session takes typed messages only.
    hooks.uses_microphone = [](const GeminiSettings& settings) { return settings.audio.microphone_enabled; };
    hooks.session_closing = [this] { _on_session_closing(); };
    hooks.session_stopped = [this] { _emit_stats(); };
    // Observations held back while the connection was not ready go out now.
    hooks.session_ready = [this] { _try_send_pending_observation(); };
    hooks.microphone_audio = [this](const std::string& pcm) { _on_mic_audio(pcm); };
    hooks.input_level = [this](double level) { emit input_level_changed(level); };
    hooks.output_level = [this](double level) { emit output_level_changed(level); };
    hooks.screen_frame = [this](const CaptureFrame& frame) { _on_screen_frame(frame); };
    // A refusal leaves nothing to retry: the session ends.
    hooks.error_reported = [this](const SessionError& error) {
        if (error.kind == ReportKind::refused) {
            _schedule_fatal_stop();
        }
    };
    return hooks;
}

void GeminiAppController::start(const GeminiSettings& settings)
{
    m_session.start(settings);
}

void GeminiAppController::_begin_session(const GeminiSettings& settings)
{
    // A fatal stop of the previous session may still be finishing; its mark must not shield this one.
    m_fatal_stop_scheduled = false;
    m_playback_settle_until = 0.0;
    m_last_output_audio_time = 0.0;
    m_pending_frame.reset();
    if (m_observation_timer) {
        m_timers->cancel(*m_observation_timer);
        m_timer_tokens.erase(*m_observation_timer);
        m_observation_timer.reset();
    }
    m_memory.clear();
    m_gate = std::make_shared<ProactiveCommentController>(
        ProactiveCommentSettings {
            settings.ai.minimum_speech_interval, settings.ai.comment_frequency, settings.ai.max_proactive_per_minute },
        m_clock);
    m_stats.reset(m_clock());
    m_reply_costs.reset();
    m_look_now_pending = false;
}

void GeminiAppController::_on_session_closing()
{
    // The session no longer runs, so no new observation timer is armed after this.
    std::optional<TimerScheduler::Token> observation_timer;
    {
        std::lock_guard lock(m_session.lock());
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

// ---------------------------------------------------------------------------------------------
// Setters and typed messages from the window

void GeminiAppController::update_settings(const GeminiSettings& settings)
{
    m_session.update_settings(settings);
}

void GeminiAppController::send_text_message(const QString& text)
{
    const std::string message
        = truncate_code_points(trim_white_space(text.toStdString()), GeminiLiveClient::MAX_TEXT_INPUT_LENGTH);
    if (message.empty()) {
        return;
    }
    std::shared_ptr<SessionGeminiClient> client;
    std::shared_ptr<SessionAudioRouter> router;
    bool running = false;
    double settle_until = 0.0;
    {
        std::lock_guard lock(m_session.lock());
        client = m_session.client();
        running = m_session.running();
        settle_until = m_playback_settle_until;
        router = m_session.router();
    }
    if (!running || !client) {
        m_session.log("Geminiが動いていないため、文字を送れません。", "warning");
        return;
    }
    if (m_clock() < settle_until || (router && router->is_playing())) {
        // Dropped, not held: a message sent later could answer a moment that has passed.
        m_session.log("Geminiの音声を再生中のため、文字入力を少し待ちます。", "warning");
        return;
    }
    if (!m_session.api_calls_allowed()) {
        m_session.log("料金上限に達したため、文字を送れません。", "warning");
        return;
    }
    if (!client->is_connected()) {
        m_session.log("Geminiにまだつながっていないため、文字を送れません。", "warning");
        return;
    }
    if (!client->send_text(message)) {
        m_session.log("Geminiへ文字を送れません。返答中か接続を確認してください。", "warning");
        return;
    }
    _on_user_transcript("（文字）" + message);
}

bool GeminiAppController::offer_viewer_comments(const std::string& batch)
{
    std::shared_ptr<SessionGeminiClient> client;
    std::shared_ptr<SessionAudioRouter> router;
    std::shared_ptr<ProactiveCommentController> gate;
    double settle_until = 0.0;
    {
        std::lock_guard lock(m_session.lock());
        if (!m_session.running()) {
            return false;
        }
        client = m_session.client();
        router = m_session.router();
        gate = m_gate;
        settle_until = m_playback_settle_until;
    }
    if (!client || !gate || !m_session.api_calls_allowed() || !client->is_connected() || client->is_response_active()
        || m_clock() < settle_until || (router && router->is_playing())) {
        return false;
    }
    // The gate knows chat as an event on the stream, as it knows a screen change.
    gate->register_screen_event();
    if (!gate->can_comment(VIEWER_COMMENTS_IMPORTANCE).allowed || !client->send_text(batch)) {
        return false;
    }
    gate->register_ai_speech(true);
    m_session.log("Gemini viewer comments sent");
    _emit_stats();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Audio, speech and transcripts

void GeminiAppController::_on_mic_audio(const std::string& pcm)
{
    // Runs on the audio device's thread every 40 ms: no lock, a few checks and a hand-over.
    const auto client = m_session.client();
    if (client && client->is_connected() && m_session.api_calls_allowed() && client->send_audio(pcm)) {
        m_stats.add_input_audio(static_cast<std::int64_t>(pcm.size()));
    }
}

void GeminiAppController::_on_ai_audio(const std::string& pcm)
{
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_session.lock());
        if (!m_session.running()) {
            return;
        }
        m_last_output_audio_time = m_clock();
        router = m_session.router();
    }
    // Counted whether or not the voice is muted: the service bills it either way.
    m_stats.add_output_audio(static_cast<std::int64_t>(pcm.size()));
    if (router) {
        router->write(pcm);
    }
}

void GeminiAppController::_on_user_speech_started()
{
    std::shared_ptr<ProactiveCommentController> gate;
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_session.lock());
        gate = m_gate;
        router = m_session.router();
    }
    gate->register_user_speech();
    m_session.log("Gemini user speech interrupted response");
    if (router) {
        // The server has already stopped the reply; only the queued voice has to go.
        (void)router->interrupt();
    }
    emit assistant_reply_cut();
    _emit_stats();
}

void GeminiAppController::_on_user_transcript(const std::string& text)
{
    std::shared_ptr<ProactiveCommentController> gate;
    {
        std::lock_guard lock(m_session.lock());
        gate = m_gate;
    }
    gate->register_user_speech();
    m_memory.add_event("conversation", "User: " + text);
    m_stats.add_user_utterance();
    emit transcript_changed(TranscriptRole::user, qt_text(text));
    m_session.log("User: " + text);
    _emit_stats();
}

void GeminiAppController::_on_assistant_transcript(const std::string& text, bool proactive)
{
    std::shared_ptr<ProactiveCommentController> gate;
    {
        std::lock_guard lock(m_session.lock());
        gate = m_gate;
    }
    gate->register_ai_speech(false);
    if (proactive) {
        m_memory.add_event("proactive", "AI: " + text, PROACTIVE_REPLY_IMPORTANCE);
    } else {
        m_memory.add_event("conversation", "AI: " + text, 0);
    }
    m_stats.add_ai_utterance();
    emit transcript_changed(TranscriptRole::assistant, qt_text(text));
    m_session.log("Gemini: " + text);
    _emit_stats();
}

void GeminiAppController::_on_response_started(bool /*proactive*/)
{
    if (const auto router = m_session.router()) {
        router->begin_response();
    }
    emit assistant_reply_started();
}

void GeminiAppController::_on_response_done(const Json& usage)
{
    const std::int64_t output_tokens = usage.contains("responseTokenCount")
        ? usage_token_count(usage, "responseTokenCount")
        : usage_token_count(usage, "candidatesTokenCount");
    m_session.log(m_reply_costs.reply_line(
        m_stats.estimated_cost_usd(), usage_token_count(usage, "promptTokenCount"), output_tokens));
    if (const auto router = m_session.router()) {
        // The tail of the voice still plays.
        router->finish_response();
    }
    {
        std::lock_guard lock(m_session.lock());
        const double now = m_clock();
        m_playback_settle_until = std::max(m_playback_settle_until, now + PLAYBACK_SETTLE_SECONDS);
        m_last_output_audio_time = std::max(m_last_output_audio_time, now);
    }
    _run_after(
        PLAYBACK_SETTLE_SECONDS, [this] { _fresh_screen_look(); }, false);
    _schedule_pending_observation(PLAYBACK_SETTLE_SECONDS);
    _refresh_budget(true);
    _emit_stats();
}

// ---------------------------------------------------------------------------------------------
// Screen observations

void GeminiAppController::_fresh_screen_look()
{
    std::shared_ptr<SessionScreenCapture> capture;
    {
        std::lock_guard lock(m_session.lock());
        if (!m_session.running()) {
            return;
        }
        capture = m_session.capture();
    }
    if (capture) {
        capture->request_snapshot();
    }
    _try_send_pending_observation();
}

void GeminiAppController::look_now()
{
    std::shared_ptr<SessionScreenCapture> capture;
    {
        std::lock_guard lock(m_session.lock());
        if (!m_session.running()) {
            return;
        }
        capture = m_session.capture();
    }
    if (!capture || !capture->is_running()) {
        m_session.log("画面を見る設定がオフか、まだ準備中のため、今の画面を送れません。", "warning");
        return;
    }
    m_look_now_pending = true;
    capture->request_snapshot();
    m_session.log("Gemini look now requested");
}

void GeminiAppController::_on_screen_frame(const CaptureFrame& frame)
{
    {
        std::lock_guard lock(m_session.lock());
        if (!m_session.running() || !m_session.client()) {
            return;
        }
        // Only the newest frame matters: an older one waiting for quiet is replaced.
        m_pending_frame = std::make_shared<const CaptureFrame>(frame);
    }
    if (m_session.api_calls_allowed()) {
        _try_send_pending_observation();
    }
}

void GeminiAppController::_schedule_pending_observation(std::optional<double> delay_seconds)
{
    std::lock_guard lock(m_session.lock());
    if (!m_session.running() || !m_pending_frame || m_observation_timer) {
        return;
    }
    const double delay = std::max(0.0, delay_seconds.value_or(SCREEN_OBSERVATION_RETRY_SECONDS));
    _run_after(
        delay, [this] { _try_send_pending_observation(); }, true);
}

void GeminiAppController::_try_send_pending_observation()
{
    FramePointer frame;
    std::shared_ptr<SessionGeminiClient> client;
    std::shared_ptr<SessionAudioRouter> router;
    std::shared_ptr<ProactiveCommentController> gate;
    double settle_until = 0.0;
    double last_output_audio_time = 0.0;
    bool running = false;
    {
        std::lock_guard lock(m_session.lock());
        frame = m_pending_frame;
        client = m_session.client();
        router = m_session.router();
        gate = m_gate;
        settle_until = m_playback_settle_until;
        last_output_audio_time = m_last_output_audio_time;
        running = m_session.running();
    }
    if (!running || !client || !frame || !m_session.api_calls_allowed() || !client->is_connected()) {
        return;
    }

    // The model must not be asked to look while it still speaks or its voice still plays.
    const double now = m_clock();
    const double quiet_until = std::max(settle_until, last_output_audio_time + AUDIO_QUIET_GRACE_SECONDS);
    if (client->is_response_active() || (router && router->is_playing()) || now < quiet_until) {
        _schedule_pending_observation(std::max(SCREEN_OBSERVATION_RETRY_SECONDS, quiet_until - now));
        return;
    }

    const VisionEvent vision = m_vision.analyze(frame->jpeg_bytes, frame->diff_score, frame->is_initial);
    gate->register_screen_event();
    if (frame->importance >= MEMORABLE_SCREEN_IMPORTANCE && !frame->is_initial) {
        m_memory.add_event("screen", frame->summary, frame->importance);
    }

    const bool proactive_enabled
        = m_session.read_settings([](const GeminiSettings& settings) { return settings.ai.proactive_enabled; });
    // The player asked for this look: only the budget and a reply in progress may hold it back.
    const bool asked = frame->event == "fresh_observation" && m_look_now_pending.load();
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
        std::lock_guard lock(m_session.lock());
        if (m_pending_frame != frame) {
            return; // a newer frame arrived meanwhile and has its own turn
        }
        m_pending_frame.reset();
        client = m_session.client();
        if (!client) {
            return;
        }
    }
    if (!client->send_screen_observation(jpeg_view(*frame), m_memory.prompt_context(), periodic || asked)) {
        // Refused for now (the image interval, or a reply began meanwhile): try again shortly.
        {
            std::lock_guard lock(m_session.lock());
            if (m_session.running() && !m_pending_frame) {
                m_pending_frame = frame;
            }
        }
        _schedule_pending_observation();
        return;
    }

    if (asked) {
        m_look_now_pending = false;
    }
    m_stats.add_image_sent();
    char line[64];
    std::snprintf(line, sizeof line, "Gemini screenshot sent \u00b7 diff %.2f", frame->diff_score);
    m_session.log(line);

    if (_refresh_budget(true).reached) {
        return; // the budget stop is on its way
    }
    gate->register_ai_speech(true);
    m_session.log(std::string("Gemini proactive comment triggered (")
        + (periodic ? "periodic companion check" : "screen event") + ")");
    _emit_stats();
}

void GeminiAppController::_forget_pending_frame(const FramePointer& frame)
{
    std::lock_guard lock(m_session.lock());
    if (m_pending_frame == frame) {
        m_pending_frame.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Timers and stops

void GeminiAppController::_run_after(double delay_seconds, std::function<void()> task, bool observation_timer)
{
    // Scheduling only takes the scheduler's own lock, which is never held while a timer runs, so
    // it is done under the controller lock: the token is known before the timer can fire, and an
    // observation timer is armed at most once.
    std::lock_guard lock(m_session.lock());
    if (m_closing) {
        return;
    }
    auto token = std::make_shared<TimerScheduler::Token>(0);
    *token = m_timers->schedule(delay_seconds, [this, token, task = std::move(task), observation_timer] {
        {
            std::lock_guard lock(m_session.lock());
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

void GeminiAppController::_schedule_fatal_stop()
{
    std::uint64_t session = 0;
    {
        std::lock_guard lock(m_session.lock());
        if (!m_session.running() || m_fatal_stop_scheduled) {
            return;
        }
        m_fatal_stop_scheduled = true;
        session = m_session.core().session_number();
    }
    // The report came on the client's reader thread, which the client's stop waits for. The stop
    // is for this session only; a newer one clears the mark itself when it starts.
    m_fatal_stopper.run([this, session]() {
        try {
            m_session.stop_session(session);
        } catch (...) {
        }
        std::lock_guard lock(m_session.lock());
        if (m_session.core().session_number() == session) {
            m_fatal_stop_scheduled = false;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Statistics, cost and budget

double GeminiAppController::estimated_cost_usd() const
{
    return m_stats.estimated_cost_usd();
}

QVariantMap GeminiAppController::stats_snapshot()
{
    QVariantMap stats;
    m_session.add_budget_statistics(stats, [&] {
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

BudgetSnapshot GeminiAppController::_refresh_budget(bool persist)
{
    return m_session.core().refresh_budget(m_stats.estimated_cost_usd(), persist);
}

// ---------------------------------------------------------------------------------------------

GeminiLiveCallbacks GeminiAppController::_client_callbacks(std::uint64_t session)
{
    // Everything a client of an ended session still reports is dropped.
    GeminiLiveCallbacks callbacks;
    m_session.bind_client_callbacks(callbacks, session);
    m_session.bind_conversation_callbacks(callbacks, session, *this);
    callbacks.on_diagnostic
        = m_session.core().session_callback(session, [this](const std::string& message) { m_session.log(message); });
    return callbacks;
}

} // namespace brivane
