#include "gemini/gemini_app_controller.h"

#include "common/text.h"
#include "common/unreadable_message.h"
#include "controller/session_statistics.h"
#include "controller/voice_level_tap.h"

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
    : QObject(parent)
    , m_store(store)
    , m_services(std::move(services))
    , m_clock(environment.clock ? std::move(environment.clock) : system_monotonic_clock())
    , m_owns_timers(!environment.timer_scheduler)
    , m_timers(environment.timer_scheduler ? std::move(environment.timer_scheduler)
                                           : std::make_shared<TimerScheduler>("gemini-timers"))
    , m_settings(store.load())
    , m_core(store.root(), TEXTS, m_lock, m_running,
          SessionControllerHooks {
              [this](const std::string& line, const std::string& level) {
                  emit log_emitted(qt_text(line), qt_text(level));
              },
              [this](const std::string& message, const std::string& state) {
                  emit status_changed(qt_text(message), qt_text(state));
              },
              [this](std::uint64_t session) { _stop_session(session); },
          })
{
    m_gate = std::make_shared<ProactiveCommentController>(
        ProactiveCommentSettings { m_settings.ai.minimum_speech_interval, m_settings.ai.comment_frequency,
            m_settings.ai.max_proactive_per_minute },
        m_clock);
    m_stats.set_pricing(m_settings.pricing);
}

GeminiAppController::~GeminiAppController()
{
    stop();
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
    m_core.join_background_stops();
    m_fatal_stopper.join_all();
    if (m_owns_timers) {
        m_timers->shutdown();
    }
}

bool GeminiAppController::is_running() const
{
    std::lock_guard lock(m_lock);
    return m_running;
}

GeminiSettings GeminiAppController::settings() const
{
    std::lock_guard lock(m_lock);
    return m_settings;
}

// ---------------------------------------------------------------------------------------------
// Session start and stop

void GeminiAppController::start(const GeminiSettings& settings)
{
    // A stop still under way (a budget or fatal stop on its own thread) ends before a new session
    // begins, so that it can only close its own session's budget window and report.
    std::lock_guard lifecycle(m_lifecycle_lock);
    std::lock_guard lock(m_lock);
    if (m_running) {
        return;
    }
    const std::string key = m_store.api_key();
    if (!m_core.check_key(key) || !m_core.save_settings(m_store, settings)) {
        return;
    }
    m_settings = settings;
    m_stats.set_pricing(settings.pricing);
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

    if (!m_core.open_budget(settings.budget)) {
        return;
    }

    m_memory.clear();
    // The input mode is the session's: the switch turns a session's microphone on and off, but a
    // session started for typed messages only stays so until it is started again.
    m_session_uses_microphone = settings.audio.microphone_enabled;
    m_gate = std::make_shared<ProactiveCommentController>(
        ProactiveCommentSettings {
            settings.ai.minimum_speech_interval, settings.ai.comment_frequency, settings.ai.max_proactive_per_minute },
        m_clock);
    m_stats.reset(m_clock());
    m_reply_costs.reset();
    m_look_now_pending = false;
    m_running = true;
    const std::uint64_t session = m_core.session_number();
    m_core.open_session(session);

    m_router = _make_router(session);
    auto client = m_services.make_client(client_options(key, settings), _client_callbacks(session));
    m_client.store(client);

    _log("Gemini session starting");
    m_core.status("Geminiへ接続中…", "connecting");
    client->start();
}

void GeminiAppController::stop()
{
    _stop_session(std::nullopt);
}

void GeminiAppController::_stop_session(std::optional<std::uint64_t> only_session)
{
    std::lock_guard lifecycle(m_lifecycle_lock);
    bool budget_stop = false;
    std::shared_ptr<SessionScreenCapture> capture;
    std::shared_ptr<SessionMicrophone> microphone;
    std::shared_ptr<SessionGeminiClient> client;
    std::shared_ptr<SessionAudioRouter> router;
    std::optional<TimerScheduler::Token> observation_timer;
    {
        std::lock_guard lock(m_lock);
        if (only_session && (*only_session != m_core.session_number() || !m_running)) {
            return; // that session has ended already
        }
        if (!m_running && !m_client.load() && !m_microphone && !m_router && !m_capture) {
            m_core.end_session();
            return;
        }
        budget_stop = m_core.budget_stop_requested();
        m_running = false;
        // From here on nothing the ended session's services report reaches the window.
        m_core.close_session();
        capture = std::exchange(m_capture, nullptr);
        microphone = std::exchange(m_microphone, nullptr);
        client = m_client.exchange(nullptr);
        router = std::exchange(m_router, nullptr);
        observation_timer = std::exchange(m_observation_timer, std::nullopt);
        if (observation_timer) {
            m_timer_tokens.erase(*observation_timer);
        }
        m_pending_frame.reset();
    }

    if (observation_timer) {
        m_timers->cancel(*observation_timer);
    }
    if (capture) {
        capture->stop();
    }
    if (microphone) {
        microphone->stop();
    }
    if (client) {
        client->stop();
    }
    if (router) {
        router->stop();
    }
    // A callback still inside (a session-ready step waiting for a slow device, say) ends before
    // the services are let go, so that no client is released on its own thread.
    m_core.drain_session();

    const bool at_budget_limit = m_core.finish_budget(budget_stop, m_stats.estimated_cost_usd());
    emit input_level_changed(0.0);
    m_core.report_stopped(at_budget_limit);
    _emit_stats();
    m_core.end_session();
}

void GeminiAppController::_on_session_ready(std::uint64_t session)
{
    std::shared_ptr<SessionGeminiClient> client;
    std::shared_ptr<SessionAudioRouter> router;
    GeminiSettings settings;
    bool uses_microphone = false;
    {
        std::lock_guard lock(m_lock);
        client = m_client.load();
        if (!m_running || !client || !m_core.session_current(session)) {
            return;
        }
        settings = m_settings;
        uses_microphone = m_session_uses_microphone;
        router = m_router;
        if (!router) {
            router = _make_router(session);
            m_router = router;
        }
    }
    // Whether the session still runs with the client this call came for: a stop or a new start
    // may come in while the services start outside the lock. Called with the lock held.
    const auto still_current = [this, &client, session] {
        return m_running && m_client.load() == client && m_core.session_current(session);
    };

    // A restart closes the outputs of the previous connection first.
    const auto echo = m_echo.renew(settings.audio.echo_cancellation);
    AudioOutputsRequest outputs = SessionEchoCanceller::with_reference(audio_outputs_request(settings.audio), echo);
    outputs.monitor_playback_tap = with_level_report(std::move(outputs.monitor_playback_tap),
        m_core.session_callback(session, [this](double level) { emit output_level_changed(level); }));
    router->start(outputs);
    router->set_enabled(settings.audio.ai_audio_enabled);

    std::shared_ptr<SessionMicrophone> old_microphone;
    {
        std::unique_lock lock(m_lock);
        if (!still_current()) {
            lock.unlock();
            router->stop();
            return;
        }
        old_microphone = std::exchange(m_microphone, nullptr);
    }
    if (old_microphone) {
        old_microphone->stop();
    }

    std::shared_ptr<SessionMicrophone> microphone;
    if (uses_microphone) {
        microphone = m_services.make_microphone(settings.audio.microphone_device,
            MicrophoneCallbacks {
                m_core.session_callback(session,
                    SessionEchoCanceller::cleaning(echo,
                        [this](std::string pcm) {
                            // Cleaned first, so that the canceller keeps learning the room while muted.
                            m_microphone_gate.apply(pcm);
                            _on_mic_audio(pcm);
                        })),
                m_core.session_callback(session, [this, session](double level) { _on_input_level(session, level); }),
                m_core.session_callback(
                    session, [this, session](const std::string& message) { _service_error(session, message); }),
            });
        // Opened even while switched off, so that switching it on later reaches it.
        microphone->set_enabled(settings.audio.microphone_enabled);
        std::string error_text;
        if (microphone->start(error_text)) {
            _log("Gemini microphone started");
        } else {
            // The session goes on: typed messages still reach the model.
            _service_error(session, "Geminiマイクを開始できません: " + error_text);
        }
    } else {
        _log("Gemini microphone disabled; text input mode");
    }
    {
        std::unique_lock lock(m_lock);
        if (!still_current()) {
            lock.unlock();
            if (microphone) {
                microphone->stop();
            }
            return;
        }
        m_microphone = microphone;
    }

    if (settings.capture.enabled) {
        std::shared_ptr<SessionScreenCapture> existing;
        {
            std::lock_guard lock(m_lock);
            existing = m_capture;
        }
        if (!existing || !existing->is_running()) {
            auto worker = m_services.make_screen_capture(capture_options(settings),
                ScreenCaptureCallbacks {
                    m_core.session_callback(session, [this](const CaptureFrame& frame) { _on_screen_frame(frame); }),
                    m_core.session_callback(session, [this](const std::string& message) { _log(message, "info"); }),
                    m_core.session_callback(
                        session, [this, session](const std::string& message) { _service_error(session, message); }),
                });
            std::shared_ptr<SessionScreenCapture> replaced;
            bool keep = false;
            {
                std::lock_guard lock(m_lock);
                // A worker that another ready call started meanwhile stays.
                if (still_current() && m_capture == existing) {
                    replaced = std::exchange(m_capture, worker);
                    keep = true;
                }
            }
            if (replaced) {
                replaced->stop();
            }
            if (keep) {
                worker->start();
                std::unique_lock lock(m_lock);
                if (m_capture != worker) {
                    // A stop took the worker before it started; it must not keep running.
                    lock.unlock();
                    worker->stop();
                }
            }
        }
    }

    {
        std::lock_guard lock(m_lock);
        if (!still_current()) {
            return;
        }
    }
    // A stop that came after the check above must not be followed by "Gemini Live".
    if (!m_core.in_session(session, [this] { m_core.status("Gemini Live", "connected"); })) {
        return;
    }
    _log("Gemini session ready");
    _try_send_pending_observation();
}

// ---------------------------------------------------------------------------------------------
// Setters and typed messages from the window

void GeminiAppController::set_microphone_enabled(bool enabled)
{
    std::shared_ptr<SessionMicrophone> microphone;
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.microphone_enabled = enabled;
        microphone = m_microphone;
    }
    if (microphone) {
        microphone->set_enabled(enabled);
    }
}

void GeminiAppController::set_ai_audio_enabled(bool enabled)
{
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.ai_audio_enabled = enabled;
        router = m_router;
    }
    if (router) {
        router->set_enabled(enabled);
    }
}

void GeminiAppController::set_echo_cancellation_enabled(bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.echo_cancellation = enabled;
    }
    m_echo.set_enabled(enabled);
}

void GeminiAppController::set_output_volume(const QString& output, double volume)
{
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_lock);
        router = m_router;
    }
    if (router) {
        router->set_volume(output.toStdString(), volume);
    }
}

void GeminiAppController::update_settings(const GeminiSettings& settings)
{
    // The file is written outside the lock, so that the capture and network threads never wait for it.
    if (!m_core.save_settings(m_store, settings)) {
        return;
    }
    std::lock_guard lock(m_lock);
    m_settings = settings;
    m_stats.set_pricing(settings.pricing);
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
        std::lock_guard lock(m_lock);
        client = m_client.load();
        running = m_running;
        settle_until = m_playback_settle_until;
        router = m_router;
    }
    if (!running || !client) {
        _log("Geminiが動いていないため、文字を送れません。", "warning");
        return;
    }
    if (m_clock() < settle_until || (router && router->is_playing())) {
        // Dropped, not held: a message sent later could answer a moment that has passed.
        _log("Geminiの音声を再生中のため、文字入力を少し待ちます。", "warning");
        return;
    }
    if (!_api_calls_allowed()) {
        _log("料金上限に達したため、文字を送れません。", "warning");
        return;
    }
    if (!client->is_connected()) {
        _log("Geminiにまだつながっていないため、文字を送れません。", "warning");
        return;
    }
    if (!client->send_text(message)) {
        _log("Geminiへ文字を送れません。返答中か接続を確認してください。", "warning");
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
        std::lock_guard lock(m_lock);
        if (!m_running) {
            return false;
        }
        client = m_client.load();
        router = m_router;
        gate = m_gate;
        settle_until = m_playback_settle_until;
    }
    if (!client || !gate || !_api_calls_allowed() || !client->is_connected() || client->is_response_active()
        || m_clock() < settle_until || (router && router->is_playing())) {
        return false;
    }
    // The gate knows chat as an event on the stream, as it knows a screen change.
    gate->register_screen_event();
    if (!gate->can_comment(VIEWER_COMMENTS_IMPORTANCE).allowed || !client->send_text(batch)) {
        return false;
    }
    gate->register_ai_speech(true);
    _log("Gemini viewer comments sent");
    _emit_stats();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Audio, speech and transcripts

void GeminiAppController::_on_mic_audio(const std::string& pcm)
{
    // Runs on the audio device's thread every 40 ms: no lock, a few checks and a hand-over.
    const auto client = m_client.load();
    if (client && client->is_connected() && _api_calls_allowed() && client->send_audio(pcm)) {
        m_stats.add_input_audio(static_cast<std::int64_t>(pcm.size()));
    }
}

void GeminiAppController::_on_input_level(std::uint64_t session, double level)
{
    // A level still on its way from an ended session would leave the meter filled after the stop.
    (void)m_core.in_session(
        session, [&] { emit input_level_changed(std::clamp(m_microphone_gate.level(level), 0.0, 1.0)); });
}

void GeminiAppController::_on_ai_audio(const std::string& pcm)
{
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_lock);
        if (!m_running) {
            return;
        }
        m_last_output_audio_time = m_clock();
        router = m_router;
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
        std::lock_guard lock(m_lock);
        gate = m_gate;
        router = m_router;
    }
    gate->register_user_speech();
    _log("Gemini user speech interrupted response");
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
        std::lock_guard lock(m_lock);
        gate = m_gate;
    }
    gate->register_user_speech();
    m_memory.add_event("conversation", "User: " + text);
    m_stats.add_user_utterance();
    emit transcript_changed(QStringLiteral("user"), qt_text(text));
    _log("User: " + text);
    _emit_stats();
}

void GeminiAppController::_on_assistant_transcript(const std::string& text, bool proactive)
{
    std::shared_ptr<ProactiveCommentController> gate;
    {
        std::lock_guard lock(m_lock);
        gate = m_gate;
    }
    gate->register_ai_speech(false);
    if (proactive) {
        m_memory.add_event("proactive", "AI: " + text, PROACTIVE_REPLY_IMPORTANCE);
    } else {
        m_memory.add_event("conversation", "AI: " + text, 0);
    }
    m_stats.add_ai_utterance();
    emit transcript_changed(QStringLiteral("assistant"), qt_text(text));
    _log("Gemini: " + text);
    _emit_stats();
}

void GeminiAppController::_on_response_started(bool /*proactive*/)
{
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_lock);
        router = m_router;
    }
    if (router) {
        router->begin_response();
    }
    emit assistant_reply_started();
}

void GeminiAppController::_on_diagnostic(const std::string& message)
{
    _log(message, "info");
}

void GeminiAppController::_on_response_done(const Json& usage)
{
    const std::int64_t output_tokens = usage.contains("responseTokenCount")
        ? usage_token_count(usage, "responseTokenCount")
        : usage_token_count(usage, "candidatesTokenCount");
    _log(m_reply_costs.reply_line(
        m_stats.estimated_cost_usd(), usage_token_count(usage, "promptTokenCount"), output_tokens));
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_lock);
        router = m_router;
    }
    if (router) {
        // The tail of the voice still plays.
        router->finish_response();
    }
    {
        std::lock_guard lock(m_lock);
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
        std::lock_guard lock(m_lock);
        if (!m_running) {
            return;
        }
        capture = m_capture;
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
        std::lock_guard lock(m_lock);
        if (!m_running) {
            return;
        }
        capture = m_capture;
    }
    if (!capture || !capture->is_running()) {
        _log("画面を見る設定がオフか、まだ準備中のため、今の画面を送れません。", "warning");
        return;
    }
    m_look_now_pending = true;
    capture->request_snapshot();
    _log("Gemini look now requested");
}

void GeminiAppController::_on_screen_frame(const CaptureFrame& frame)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_running || !m_client.load()) {
            return;
        }
        // Only the newest frame matters: an older one waiting for quiet is replaced.
        m_pending_frame = std::make_shared<const CaptureFrame>(frame);
    }
    if (_api_calls_allowed()) {
        _try_send_pending_observation();
    }
}

void GeminiAppController::_schedule_pending_observation(std::optional<double> delay_seconds)
{
    std::lock_guard lock(m_lock);
    if (!m_running || !m_pending_frame || m_observation_timer) {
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
        std::lock_guard lock(m_lock);
        frame = m_pending_frame;
        client = m_client.load();
        router = m_router;
        gate = m_gate;
        settle_until = m_playback_settle_until;
        last_output_audio_time = m_last_output_audio_time;
        running = m_running;
    }
    if (!running || !client || !frame || !_api_calls_allowed() || !client->is_connected()) {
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

    bool proactive_enabled = false;
    {
        std::lock_guard lock(m_lock);
        proactive_enabled = m_settings.ai.proactive_enabled;
    }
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
        std::lock_guard lock(m_lock);
        if (m_pending_frame != frame) {
            return; // a newer frame arrived meanwhile and has its own turn
        }
        m_pending_frame.reset();
        client = m_client.load();
        if (!client) {
            return;
        }
    }
    if (!client->send_screen_observation(jpeg_view(*frame), m_memory.prompt_context(), periodic || asked)) {
        // Refused for now (the image interval, or a reply began meanwhile): try again shortly.
        {
            std::lock_guard lock(m_lock);
            if (m_running && !m_pending_frame) {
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
    _log(line);

    if (_refresh_budget(true).reached) {
        return; // the budget stop is on its way
    }
    gate->register_ai_speech(true);
    _log(std::string("Gemini proactive comment triggered (") + (periodic ? "periodic companion check" : "screen event")
        + ")");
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
// Timers and stops

void GeminiAppController::_run_after(double delay_seconds, std::function<void()> task, bool observation_timer)
{
    // Scheduling only takes the scheduler's own lock, which is never held while a timer runs, so
    // it is done under the controller lock: the token is known before the timer can fire, and an
    // observation timer is armed at most once.
    std::lock_guard lock(m_lock);
    if (m_closing) {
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

void GeminiAppController::_schedule_fatal_stop()
{
    std::uint64_t session = 0;
    {
        std::lock_guard lock(m_lock);
        if (!m_running || m_fatal_stop_scheduled) {
            return;
        }
        m_fatal_stop_scheduled = true;
        session = m_core.session_number();
    }
    // The report came on the client's reader thread, which the client's stop waits for. The stop
    // is for this session only; a newer one clears the mark itself when it starts.
    m_fatal_stopper.run([this, session]() {
        try {
            _stop_session(session);
        } catch (...) {
        }
        std::lock_guard lock(m_lock);
        if (m_core.session_number() == session) {
            m_fatal_stop_scheduled = false;
        }
    });
}

bool GeminiAppController::_is_fatal_connection_error(std::string_view message)
{
    if (reports_unreadable_message(message)) {
        return false; // it quotes the broken frame, which may say anything
    }
    const std::string lowered = ascii_lower(message);
    // A close code as the client writes it ("（1007）"), not any 1007 in a text.
    for (const std::string_view marker :
        { "（1007）", "invalid argument", "invalid_argument", "unauthenticated", "permission denied", "api key" }) {
        if (lowered.find(marker) != std::string::npos) {
            return true;
        }
    }
    return message.find("接続設定が受け付けられません") != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Reports

void GeminiAppController::_client_status(std::uint64_t session, const std::string& message, const std::string& state)
{
    const bool reported = m_core.in_session(session, [&] { m_core.report_client_status(message, state); });
    if (reported && state == "error" && _is_fatal_connection_error(message)) {
        _schedule_fatal_stop();
    }
}

void GeminiAppController::_service_error(std::uint64_t session, const std::string& message)
{
    const bool reported = m_core.in_session(session, [&] { m_core.report_error(message); });
    if (reported && _is_fatal_connection_error(message)) {
        _schedule_fatal_stop();
    }
}

void GeminiAppController::_log(const std::string& message, const std::string& level)
{
    m_core.log(message, level);
}

void GeminiAppController::_emit_stats()
{
    emit stats_changed(stats_snapshot());
}

// ---------------------------------------------------------------------------------------------
// Statistics, cost and budget

bool GeminiAppController::_api_calls_allowed() const
{
    return m_core.api_calls_allowed();
}

double GeminiAppController::estimated_cost_usd() const
{
    return m_stats.estimated_cost_usd();
}

QVariantMap GeminiAppController::stats_snapshot()
{
    GeminiSessionCounts counts;
    double cost = 0.0;
    bool running = false;
    std::uint64_t session_number = 0;
    GeminiBudgetSettings budget_settings;
    {
        // Counters and running flag read together: a start resets the one and sets the other
        // under this lock, so a stop's closing statistics never charge its cost to the next session.
        std::lock_guard lock(m_lock);
        running = m_running;
        session_number = m_core.session_number();
        budget_settings = m_settings.budget;
        std::tie(counts, cost) = m_stats.counts_and_cost();
    }
    QVariantMap stats;
    stats.insert(QStringLiteral("session_seconds"), elapsed_session_seconds(counts.started_at, m_clock()));
    stats.insert(QStringLiteral("images_sent"), static_cast<qlonglong>(counts.images_sent));
    stats.insert(QStringLiteral("ai_utterances"), static_cast<qlonglong>(counts.ai_utterances));
    stats.insert(QStringLiteral("user_utterances"), static_cast<qlonglong>(counts.user_utterances));
    stats.insert(QStringLiteral("estimated_cost_usd"), cost);

    m_core.add_budget_statistics(stats, cost, running, session_number, budget_settings);
    return stats;
}

BudgetSnapshot GeminiAppController::_refresh_budget(bool persist)
{
    return m_core.refresh_budget(m_stats.estimated_cost_usd(), persist);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<SessionAudioRouter> GeminiAppController::_make_router(std::uint64_t session)
{
    return m_services.make_audio_router(m_core.session_callback(
        session, [this, session](const std::string& message) { _service_error(session, message); }));
}

GeminiLiveCallbacks GeminiAppController::_client_callbacks(std::uint64_t session)
{
    // Everything a client of an ended session still reports is dropped.
    GeminiLiveCallbacks callbacks;
    callbacks.on_status
        = m_core.session_callback(session, [this, session](const std::string& message, const std::string& state) {
              _client_status(session, message, state);
          });
    callbacks.on_error = m_core.session_callback(
        session, [this, session](const std::string& message) { _service_error(session, message); });
    callbacks.on_session_ready = m_core.session_callback(session, [this, session]() { _on_session_ready(session); });
    callbacks.on_audio = m_core.session_callback(session, [this](const std::string& pcm) { _on_ai_audio(pcm); });
    callbacks.on_user_speech_started = m_core.session_callback(session, [this]() { _on_user_speech_started(); });
    callbacks.on_user_transcript
        = m_core.session_callback(session, [this](const std::string& text) { _on_user_transcript(text); });
    callbacks.on_assistant_transcript = m_core.session_callback(
        session, [this](const std::string& text, bool proactive) { _on_assistant_transcript(text, proactive); });
    callbacks.on_assistant_transcript_delta = m_core.session_callback(
        session, [this](const std::string& text) { emit assistant_transcript_delta(qt_text(text)); });
    callbacks.on_response_started
        = m_core.session_callback(session, [this](bool proactive) { _on_response_started(proactive); });
    callbacks.on_response_done
        = m_core.session_callback(session, [this](const Json& usage) { _on_response_done(usage); });
    callbacks.on_diagnostic
        = m_core.session_callback(session, [this](const std::string& message) { _on_diagnostic(message); });
    return callbacks;
}

} // namespace brivane
