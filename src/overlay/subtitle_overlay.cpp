#include "overlay/subtitle_overlay.h"

#include "common/atomic_file.h"
#include "common/clock.h"
#include "overlay/character_images.h"
#include "overlay/page_access.h"

namespace brivane {

SubtitleOverlay::SubtitleOverlay(const std::filesystem::path& root, QObject* parent)
    : QObject(parent)
    , m_store(root)
    , m_settings(m_store.load())
    , m_log(root, [this](const std::string& line, const std::string& level) {
        emit log_emitted(QString::fromStdString(line), QString::fromStdString(level));
    })
{
    if (m_settings.token.empty()) {
        // Made once, the first time the program runs (or meets a file from before tokens).
        m_settings.token = make_page_token().toStdString();
        _save(m_settings);
    }
    m_server.set_page_token(QString::fromStdString(m_settings.token));
    m_server.set_show_user(m_settings.show_user);
    QString character_problem;
    CharacterImages character = load_character_images(root, &character_problem);
    if (!character_problem.isEmpty()) {
        m_log.write(character_problem.toStdString(), "warning");
    } else if (character.custom) {
        m_log.write("Overlay character: the pictures in the application folder");
    }
    m_server.set_character(std::move(character));
    // About 20 looks a second while the voice plays.
    m_mouth_timer.setInterval(50);
    connect(&m_mouth_timer, &QTimer::timeout, this, &SubtitleOverlay::_move_mouth);
}

SubtitleOverlay::~SubtitleOverlay() = default;

void SubtitleOverlay::start()
{
    _apply();
}

QString SubtitleOverlay::page_url() const
{
    return _address_without_token()
        + QStringLiteral("?%1=%2").arg(
            QString::fromLatin1(PAGE_TOKEN_PARAMETER), QString::fromStdString(m_settings.token));
}

QString SubtitleOverlay::_address_without_token() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_settings.port);
}

void SubtitleOverlay::set_enabled(bool enabled)
{
    if (enabled == m_settings.enabled && enabled == is_serving()) {
        _report();
        return;
    }
    OverlaySettings changed = m_settings;
    changed.enabled = enabled;
    _save(changed);
    m_settings = changed;
    _apply();
}

void SubtitleOverlay::renew_page_token()
{
    OverlaySettings changed = m_settings;
    changed.token = make_page_token().toStdString();
    _save(changed);
    m_settings = changed;
    m_server.set_page_token(QString::fromStdString(m_settings.token));
    m_log.write("Subtitle page address renewed; the old address no longer opens the page");
    _report();
}

void SubtitleOverlay::_save(const OverlaySettings& settings)
{
    try {
        m_store.save(settings);
    } catch (const FileError& error) {
        // The change still holds for this run; only remembering it failed.
        m_log.write(std::string("字幕の設定を保存できません: ") + error.what(), "error");
    }
}

void SubtitleOverlay::_apply()
{
    m_problem.clear();
    if (!m_settings.enabled) {
        if (is_serving()) {
            m_server.stop();
            m_log.write("Subtitle page closed");
        }
        _report();
        return;
    }
    if (is_serving() && m_server.port() == m_settings.port) {
        _report();
        return;
    }
    QString error;
    if (m_server.start(m_settings.port, &error)) {
        m_log.write("Subtitle page at " + _address_without_token().toStdString());
    } else {
        m_problem = QStringLiteral("字幕ページを開けません（ポート%1は使用中かもしれません）: %2")
                        .arg(m_settings.port)
                        .arg(error);
        m_log.write(m_problem.toStdString(), "warning");
    }
    _report();
}

void SubtitleOverlay::reply_started()
{
    _publish(m_feed.reply_started());
}

void SubtitleOverlay::assistant_delta(const QString& text)
{
    _publish(m_feed.assistant_delta(text));
}

void SubtitleOverlay::transcript(TranscriptRole role, const QString& text)
{
    switch (role) {
    case TranscriptRole::assistant:
        _publish(m_feed.assistant_final(text));
        break;
    case TranscriptRole::user:
        _publish(m_feed.user_line(text));
        break;
    }
}

void SubtitleOverlay::reply_cut()
{
    _publish(m_feed.reply_cut());
}

void SubtitleOverlay::voice_level(double level)
{
    m_mouth.add_level(level, monotonic_seconds());
    if (!m_mouth_timer.isActive()) {
        _move_mouth();
        m_mouth_timer.start();
    }
}

void SubtitleOverlay::_move_mouth()
{
    const double now = monotonic_seconds();
    if (m_mouth.update(now) && is_serving()) {
        m_server.publish_mouth(m_mouth.is_open());
    }
    if (m_mouth.is_settled(now)) {
        m_mouth_timer.stop();
    }
}

void SubtitleOverlay::_publish(const std::optional<SubtitleLine>& line)
{
    m_server.set_open_line(m_feed.open_line());
    if (line && is_serving()) {
        m_server.publish(*line);
    }
}

void SubtitleOverlay::_report()
{
    emit state_changed(m_settings.enabled, page_url(), m_problem);
}

} // namespace brivane
