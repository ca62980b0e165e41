#include "gpt/app_controller.h"

#include "common/atomic_file.h"
#include "controller/session_statistics.h"
#include "controller/voice_level_tap.h"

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
    : QObject(parent)
    , m_store(store)
    , m_services(std::move(services))
    , m_clock(clock ? std::move(clock) : system_monotonic_clock())
    , m_settings(store.load())
    , m_pricing(m_settings.pricing)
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
    m_gate.store(
        std::make_shared<ProactiveCommentController>(ProactiveCommentSettings { m_settings.ai.minimum_speech_interval,
            m_settings.ai.comment_frequency, m_settings.ai.max_proactive_per_minute }));
}

AppController::~AppController()
{
    stop();
    // A budget stop may still be finishing on its own thread.
    m_core.join_background_stops();
}

bool AppController::is_running() const
{
    std::lock_guard lock(m_lock);
    return m_running;
}

AppSettings AppController::settings() const
{
    std::lock_guard lock(m_lock);
    return m_settings;
}

// ---------------------------------------------------------------------------------------------
// Session start and stop

void AppController::start(const AppSettings& settings)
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
    {
        std::lock_guard stats_lock(m_stats_lock);
        m_pricing = settings.pricing;
    }
    if (!m_core.open_budget(settings.budget)) {
        return;
    }

    m_memory.clear();
    m_gate.store(std::make_shared<ProactiveCommentController>(ProactiveCommentSettings {
        settings.ai.minimum_speech_interval, settings.ai.comment_frequency, settings.ai.max_proactive_per_minute }));
    {
        std::lock_guard stats_lock(m_stats_lock);
        m_stats.reset(m_clock());
    }
    m_reply_costs.reset();
    m_look_now_pending = false;
    m_running = true;
    const std::uint64_t session = m_core.session_number();
    m_core.open_session(session);

    m_router.store(_make_router(session));
    const RealtimeClientConfig config { key, settings.ai.model, settings.ai.voice, settings.ai.system_prompt,
        settings.ai.character_preset, settings.ai.speech_level, settings.ai.roast_intensity, settings.ai.vad_mode,
        settings.ai.reasoning_effort, settings.ai.max_output_tokens, settings.capture.max_image_items };
    auto client = m_services.make_client(config, _client_callbacks(session));
    m_client.store(client);

    _log("Session starting");
    m_core.status("Connecting…", "connecting");
    client->start();
}

void AppController::stop()
{
    _stop_session(std::nullopt);
}

void AppController::_stop_session(std::optional<std::uint64_t> only_session)
{
    std::lock_guard lifecycle(m_lifecycle_lock);
    bool budget_stop = false;
    std::shared_ptr<SessionScreenCapture> capture;
    std::shared_ptr<SessionMicrophone> microphone;
    std::shared_ptr<SessionRealtimeClient> client;
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_lock);
        if (only_session && (*only_session != m_core.session_number() || !m_running)) {
            return; // that session has ended already
        }
        if (!m_running && !m_client.load() && !m_microphone.load() && !m_router.load() && !m_capture.load()) {
            m_core.end_session();
            return;
        }
        budget_stop = m_core.budget_stop_requested();
        m_running = false;
        // From here on nothing the ended session's services report reaches the window.
        m_core.close_session();
        capture = m_capture.exchange(nullptr);
        microphone = m_microphone.exchange(nullptr);
        client = m_client.exchange(nullptr);
        router = m_router.exchange(nullptr);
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

    const bool at_budget_limit = m_core.finish_budget(budget_stop, estimated_cost_usd());
    emit input_level_changed(0.0);
    m_core.report_stopped(at_budget_limit);
    _emit_stats();
    m_core.end_session();
}

void AppController::_on_session_ready(std::uint64_t session)
{
    std::shared_ptr<SessionRealtimeClient> client;
    std::shared_ptr<SessionAudioRouter> router;
    AppSettings settings;
    {
        std::lock_guard lock(m_lock);
        client = m_client.load();
        if (!m_running || !client || !m_core.session_current(session)) {
            return;
        }
        settings = m_settings;
        router = m_router.load();
        if (!router) {
            router = _make_router(session);
            m_router.store(router);
        }
    }
    // Whether the session still runs with the client this call came for; a stop or a new start
    // may come in while components start outside the lock.
    const auto still_current = [this, &client, session] {
        return m_running && m_client.load() == client && m_core.session_current(session);
    };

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
        old_microphone = m_microphone.exchange(nullptr);
    }
    if (old_microphone) {
        old_microphone->stop();
    }

    auto microphone = m_services.make_microphone(settings.audio.microphone_device,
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
    microphone->set_enabled(settings.audio.microphone_enabled);
    std::string error_text;
    if (microphone->start(error_text)) {
        _log("Microphone started");
    } else {
        _service_error(session, "マイクを開始できません: " + error_text);
    }
    {
        std::unique_lock lock(m_lock);
        if (!still_current()) {
            lock.unlock();
            microphone->stop();
            return;
        }
        m_microphone.store(microphone);
    }

    if (settings.capture.enabled) {
        const auto existing = m_capture.load();
        if (!existing || !existing->is_running()) {
            auto worker = m_services.make_screen_capture(capture_options(settings.capture),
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
                const auto current = m_capture.load();
                // A worker that is running already (another ready call won the race) stays.
                if (still_current() && (!current || current == existing)) {
                    replaced = m_capture.exchange(worker);
                    keep = true;
                }
            }
            if (replaced) {
                replaced->stop();
            }
            if (keep) {
                worker->start();
                std::unique_lock lock(m_lock);
                if (m_capture.load() != worker) {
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
    // A stop that came after the check above must not be followed by "Live".
    if (m_core.in_session(session, [this] { m_core.status("Live", "connected"); })) {
        _log("Session ready");
    }
}

// ---------------------------------------------------------------------------------------------
// Setters from the window

void AppController::set_microphone_enabled(bool enabled)
{
    std::shared_ptr<SessionMicrophone> microphone;
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.microphone_enabled = enabled;
        microphone = m_microphone.load();
    }
    if (microphone) {
        microphone->set_enabled(enabled);
    }
}

void AppController::set_ai_audio_enabled(bool enabled)
{
    std::shared_ptr<SessionAudioRouter> router;
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.ai_audio_enabled = enabled;
        router = m_router.load();
    }
    if (router) {
        router->set_enabled(enabled);
    }
}

void AppController::set_echo_cancellation_enabled(bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        m_settings.audio.echo_cancellation = enabled;
    }
    m_echo.set_enabled(enabled);
}

void AppController::set_output_volume(const QString& output, double volume)
{
    if (const auto router = m_router.load()) {
        router->set_volume(output.toStdString(), volume);
    }
}

void AppController::update_settings(const AppSettings& settings)
{
    // The file is written outside the lock, so that the capture and network threads never wait for it.
    if (!m_core.save_settings(m_store, settings)) {
        return;
    }
    std::lock_guard lock(m_lock);
    m_settings = settings;
    std::lock_guard stats_lock(m_stats_lock);
    m_pricing = settings.pricing;
}

// ---------------------------------------------------------------------------------------------
// Audio, speech and transcripts

void AppController::_on_mic_audio(const std::string& pcm)
{
    // Runs on the audio callback thread every 40 ms: two checks and a hand-over, nothing more.
    const auto client = m_client.load();
    if (client && _api_calls_allowed() && client->send_audio(pcm)) {
        std::lock_guard stats_lock(m_stats_lock);
        m_stats.transcribed_audio_bytes += static_cast<std::int64_t>(pcm.size() & ~std::size_t { 1 });
    }
}

void AppController::_on_input_level(std::uint64_t session, double level)
{
    // A level still on its way from an ended session would leave the meter filled after the stop.
    (void)m_core.in_session(
        session, [&] { emit input_level_changed(std::clamp(m_microphone_gate.level(level), 0.0, 1.0)); });
}

void AppController::_on_ai_audio(const std::string& pcm)
{
    if (const auto router = m_router.load()) {
        router->write(pcm);
    }
}

void AppController::_on_response_started(bool /*proactive*/)
{
    if (const auto router = m_router.load()) {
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
    _log("User speech detected");
    const auto router = m_router.load();
    const auto client = m_client.load();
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
    emit transcript_changed(QStringLiteral("user"), qt_text(text));
    _log("User: " + text);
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
    emit transcript_changed(QStringLiteral("assistant"), qt_text(text));
    _log("AI: " + text);
    _emit_stats();
}

void AppController::_on_response_done(const Json& usage)
{
    add_usage(usage);
    _log(m_reply_costs.reply_line(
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
    const auto client = m_client.load();
    if (!client || !_api_calls_allowed()) {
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
    _log(line);

    if (_refresh_budget(true).reached) {
        return;
    }
    bool proactive_enabled = false;
    {
        std::lock_guard lock(m_lock);
        proactive_enabled = m_settings.ai.proactive_enabled;
    }
    if (frame.event == "fresh_observation" && m_look_now_pending.exchange(false)) {
        // The player asked: the gate and the rating have no say, only the budget and a reply in progress.
        if (_api_calls_allowed()
            && client->request_proactive_comment(std::string(LOOK_NOW_NOTE) + "\n" + m_memory.prompt_context())) {
            gate->register_ai_speech(true);
            _log("AI comment on the player's look requested");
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
    if (_api_calls_allowed() && client->request_proactive_comment(m_memory.prompt_context())) {
        gate->register_ai_speech(true);
        _log("AI proactive comment triggered");
    }
    _emit_stats();
}

bool AppController::offer_viewer_comments(const std::string& batch)
{
    const auto client = m_client.load();
    const auto gate = m_gate.load();
    if (!m_running || !client || !gate || !_api_calls_allowed()) {
        return false;
    }
    // The gate knows chat as an event on the stream, as it knows a screen change.
    gate->register_screen_event();
    if (!gate->can_comment(VIEWER_COMMENTS_IMPORTANCE).allowed || !client->send_viewer_comments(batch)) {
        return false;
    }
    gate->register_ai_speech(true);
    _log("Viewer comments sent to the AI");
    _emit_stats();
    return true;
}

void AppController::look_now()
{
    std::shared_ptr<SessionScreenCapture> capture;
    {
        std::lock_guard lock(m_lock);
        if (!m_running) {
            return;
        }
        capture = m_capture.load();
    }
    if (!capture || !capture->is_running()) {
        _log("画面を見る設定がオフか、まだ準備中のため、今の画面を送れません。", "warning");
        return;
    }
    m_look_now_pending = true;
    capture->request_snapshot();
    _log("Look now requested");
}

void AppController::_on_image_item_created(const std::string& /*item_id*/)
{
}

// ---------------------------------------------------------------------------------------------
// Reports

void AppController::_service_error(std::uint64_t session, const std::string& message)
{
    m_core.session_error(session, message);
}

void AppController::_log(const std::string& message, const std::string& level)
{
    m_core.log(message, level);
}

void AppController::_emit_stats()
{
    emit stats_changed(stats_snapshot());
}

// ---------------------------------------------------------------------------------------------
// Statistics, cost and budget

bool AppController::_api_calls_allowed() const
{
    return m_core.api_calls_allowed();
}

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
    {
        std::lock_guard stats_lock(m_stats_lock);
        cost = _estimate_cost_locked();
        stats.insert(QStringLiteral("session_seconds"), elapsed_session_seconds(m_stats.started_at, m_clock()));
        stats.insert(QStringLiteral("images_sent"), static_cast<qlonglong>(m_stats.images_sent));
        stats.insert(QStringLiteral("ai_utterances"), static_cast<qlonglong>(m_stats.ai_utterances));
        stats.insert(QStringLiteral("user_utterances"), static_cast<qlonglong>(m_stats.user_utterances));
        stats.insert(QStringLiteral("proactive_last_minute"), m_gate.load()->proactive_count_last_minute());
    }
    stats.insert(QStringLiteral("estimated_cost_usd"), cost);

    bool running = false;
    std::uint64_t session_number = 0;
    BudgetSettings budget_settings;
    {
        std::lock_guard lock(m_lock);
        running = m_running;
        session_number = m_core.session_number();
        budget_settings = m_settings.budget;
    }
    m_core.add_budget_statistics(stats, cost, running, session_number, budget_settings);
    return stats;
}

BudgetSnapshot AppController::_refresh_budget(bool persist)
{
    return m_core.refresh_budget(estimated_cost_usd(), persist);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<SessionAudioRouter> AppController::_make_router(std::uint64_t session)
{
    return m_services.make_audio_router(m_core.session_callback(
        session, [this, session](const std::string& message) { _service_error(session, message); }));
}

RealtimeClientCallbacks AppController::_client_callbacks(std::uint64_t session)
{
    // Everything a client of an ended session still reports is dropped.
    RealtimeClientCallbacks callbacks;
    callbacks.on_status
        = m_core.session_callback(session, [this, session](const std::string& message, const std::string& state) {
              m_core.session_client_status(session, message, state);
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
    callbacks.on_image_item_created
        = m_core.session_callback(session, [this](const std::string& item_id) { _on_image_item_created(item_id); });
    return callbacks;
}

} // namespace brivane
