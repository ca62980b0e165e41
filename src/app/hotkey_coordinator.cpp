#include "app/hotkey_coordinator.h"

#include "hotkeys/hotkey_sequence.h"

#include <QMetaObject>

namespace brivane {

namespace {

// The form the settings and the grabs share, so that "ctrl+m" and "Ctrl+M" are one combination.
std::string normalised(const std::string& text)
{
    const std::optional<HotkeySequence> parsed = parse_hotkey(text);
    return parsed ? parsed->text : std::string();
}

} // namespace

HotkeyCoordinator::HotkeyCoordinator(std::unique_ptr<GlobalHotkeys> hotkeys, std::function<QString()> acting_page,
    const std::filesystem::path& log_root, QObject* parent)
    : QObject(parent)
    , m_hotkeys(std::move(hotkeys))
    , m_acting_page(std::move(acting_page))
    , m_log_root(log_root)
{
}

HotkeyCoordinator::~HotkeyCoordinator()
{
    // The hotkey thread ends here; reports it queued before are dropped with this object, so no
    // release would reach a gate that outlives it.
    if (m_hotkeys) {
        m_hotkeys->stop();
    }
    _release_all();
}

void HotkeyCoordinator::add_page(const QString& page, MicrophoneGate& gate)
{
    m_pages[page].gate = &gate;
}

void HotkeyCoordinator::set_bindings(const QString& page, const Bindings& bindings)
{
    auto found = m_pages.find(page);
    if (found == m_pages.end()) {
        return;
    }
    Page& changed = found->second;
    const std::string previous_talk = changed.bindings.push_to_talk;
    changed.bindings
        = { normalised(bindings.mute_toggle), normalised(bindings.push_to_talk), normalised(bindings.look_now) };
    // A key held under the old combination sends no release for the new one.
    if (changed.bindings.push_to_talk != previous_talk) {
        changed.gate->set_talk_held(false);
    }
    _apply();
}

void HotkeyCoordinator::_apply()
{
    std::set<std::string> wanted;
    for (const auto& [name, page] : m_pages) {
        for (const std::string* combination :
            { &page.bindings.mute_toggle, &page.bindings.push_to_talk, &page.bindings.look_now }) {
            if (!combination->empty()) {
                wanted.insert(*combination);
            }
        }
    }
    for (auto it = m_grabbed.begin(); it != m_grabbed.end();) {
        if (wanted.count(*it) == 0) {
            m_hotkeys->clear(*it);
            it = m_grabbed.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(m_reported, [&wanted](const std::string& combination) { return wanted.count(combination) == 0; });
    std::erase_if(m_refusals, [&wanted](const auto& entry) { return wanted.count(entry.first) == 0; });
    if (_ensure_started(wanted)) {
        for (const std::string& combination : wanted) {
            if (m_grabbed.count(combination) != 0) {
                continue;
            }
            std::string error;
            if (m_hotkeys->set(combination, *parse_hotkey(combination), &error)) {
                m_grabbed.insert(combination);
                m_reported.erase(combination);
                m_refusals.erase(combination);
            } else {
                m_refusals[combination] = error;
                _report(combination, error);
            }
        }
    }
    _update_push_to_talk();
}

void HotkeyCoordinator::_update_push_to_talk()
{
    for (auto& [name, page] : m_pages) {
        const std::string& talk = page.bindings.push_to_talk;
        // Set but not heard: the microphone stays closed rather than open to everything.
        page.gate->set_push_to_talk(!talk.empty());
        QString notice;
        if (!talk.empty() && m_grabbed.count(talk) == 0) {
            const auto refusal = m_refusals.find(talk);
            const std::string why = !m_unavailable.empty() ? m_unavailable
                : refusal != m_refusals.end()              ? refusal->second
                                                           : std::string();
            notice = QStringLiteral("「押している間だけ話す」のキー「%1」が使えないため、マイクを閉じています。"
                                    "別のキーを選ぶか、そのキーを使っているアプリを閉じてください。")
                         .arg(QString::fromStdString(talk));
            if (!why.empty()) {
                notice += QStringLiteral("（%1）").arg(QString::fromStdString(why));
            }
        }
        if (notice != page.notice) {
            page.notice = notice;
            emit push_to_talk_notice_changed(name, notice);
            if (!notice.isEmpty()) {
                _log(name, notice.toStdString(), "warning");
            }
        }
    }
}

void HotkeyCoordinator::_lost(const std::string& reason)
{
    // The backend has reported every held key released already; this also covers reports that
    // were still queued when it ended.
    _release_all();
    m_hotkeys->stop();
    m_started = false;
    m_grabbed.clear();
    m_unavailable = reason;
    for (const auto& [name, page] : m_pages) {
        _log(name, "ホットキーが止まりました: " + reason, "warning");
    }
    _update_push_to_talk();
}

void HotkeyCoordinator::_release_all()
{
    for (auto& [name, page] : m_pages) {
        page.gate->set_talk_held(false);
    }
}

bool HotkeyCoordinator::_ensure_started(const std::set<std::string>& wanted)
{
    if (m_started || wanted.empty()) {
        return m_started;
    }
    GlobalHotkeys::Callbacks callbacks;
    callbacks.on_pressed = [this](const std::string& id) {
        QMetaObject::invokeMethod(
            this, [this, id] { _pressed(id); }, Qt::QueuedConnection);
    };
    callbacks.on_released = [this](const std::string& id) {
        QMetaObject::invokeMethod(
            this, [this, id] { _released(id); }, Qt::QueuedConnection);
    };
    callbacks.on_lost = [this](const std::string& reason) {
        QMetaObject::invokeMethod(
            this, [this, reason] { _lost(reason); }, Qt::QueuedConnection);
    };
    std::string error;
    m_started = m_hotkeys->start(std::move(callbacks), &error);
    m_unavailable = m_started ? std::string() : error;
    if (!m_started && !m_start_reported) {
        m_start_reported = true;
        for (const auto& [name, page] : m_pages) {
            _log(name, "ホットキーを使えません: " + error, "warning");
        }
    }
    return m_started;
}

void HotkeyCoordinator::_report(const std::string& combination, const std::string& message)
{
    if (!m_reported.insert(combination).second) {
        return;
    }
    for (const auto& [name, page] : m_pages) {
        const Bindings& b = page.bindings;
        if (b.mute_toggle == combination || b.push_to_talk == combination || b.look_now == combination) {
            _log(name, "ホットキー「" + combination + "」を使えません: " + message, "warning");
        }
    }
}

void HotkeyCoordinator::_pressed(const std::string& combination)
{
    const auto found = m_pages.find(m_acting_page());
    if (found == m_pages.end()) {
        return;
    }
    const QString& name = found->first;
    Page& page = found->second;
    if (page.bindings.mute_toggle == combination) {
        const bool muted = page.gate->toggle_muted();
        _log(name,
            muted ? "マイクをミュートしました（" + combination + "でもどせます）" : "マイクのミュートを解除しました");
    }
    if (page.bindings.push_to_talk == combination) {
        page.gate->set_talk_held(true);
    }
    if (page.bindings.look_now == combination) {
        emit look_now_requested(name);
    }
}

void HotkeyCoordinator::_released(const std::string& combination)
{
    // Whichever page the press went to, the key is up now.
    for (auto& [name, page] : m_pages) {
        if (page.bindings.push_to_talk == combination) {
            page.gate->set_talk_held(false);
        }
    }
}

void HotkeyCoordinator::_log(const QString& page, const std::string& message, const char* level)
{
    AppLogger(m_log_root, [this, page](const std::string& line, const std::string& line_level) {
        emit log_emitted(page, QString::fromStdString(line), QString::fromStdString(line_level));
    }).write(message, level);
}

} // namespace brivane
