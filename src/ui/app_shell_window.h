#pragma once
// The program's one top-level window: both provider screens as pages of a stack, a provider bar
// to switch between them, and the two rules that span both stacks: only one session runs at a
// time, and the visible provider cannot change while a session runs. Closing it stops both.

#include "gemini/gemini_settings.h"
#include "gpt/app_settings.h"
#include "ui/session_hooks.h"
#include "ui/settings_metatypes.h"

#include <QMainWindow>
#include <QRect>
#include <QSize>
#include <QString>

class QButtonGroup;
class QLabel;
class QPushButton;
class QScreen;
class QStackedWidget;

namespace brivane {

class AppShellWindow : public QMainWindow {
    Q_OBJECT
    Q_PROPERTY(QWidget* gpt_window READ gpt_window CONSTANT)
    Q_PROPERTY(QWidget* gemini_window READ gemini_window CONSTANT)

public:
    static constexpr int MINIMUM_WIDTH = 900;
    static constexpr int MINIMUM_HEIGHT = 480;
    static constexpr int SCREEN_MARGIN = 24;

    AppShellWindow(QWidget* gpt_window, QWidget* gemini_window, SessionHooks<AppSettings> gpt_controller,
        SessionHooks<GeminiSettings> gemini_controller, QWidget* parent = nullptr);

    [[nodiscard]] QWidget* gpt_window() const { return m_gpt_window; }
    [[nodiscard]] QWidget* gemini_window() const { return m_gemini_window; }
    [[nodiscard]] const QString& mode() const { return m_mode; }
    [[nodiscard]] int current_page() const;
    [[nodiscard]] QString mode_label_text() const;

    // The size the window takes on a screen with the given available area: only shrinking, never
    // below the minimum size.
    [[nodiscard]] static QSize fitted_size(QSize current, QSize minimum, const QRect& available);

    // Fits the window to an available screen area (what `_fit_to_available_screen` does with the
    // screen's area).
    void _fit_to_available_geometry(const QRect& available);

public slots:
    void start_gpt(const brivane::AppSettings& settings);
    void start_gemini(const brivane::GeminiSettings& settings);
    void _switch_mode(const QString& mode);
    void _fit_to_available_screen(QScreen* screen = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _sync_mode_buttons();
    [[nodiscard]] bool _is_any_session_running() const;
    // Starts `own` with the settings on its page, unless the other stack's session runs: then the
    // user is told to stop that one first and its page is shown.
    template <typename Settings, typename OtherSettings>
    void _start_session(const SessionHooks<Settings>& own, const QString& own_mode,
        const SessionHooks<OtherSettings>& other, const QString& other_mode, const QString& other_name,
        const Settings& settings);

    QWidget* m_gpt_window;
    QWidget* m_gemini_window;
    SessionHooks<AppSettings> m_gpt_controller;
    SessionHooks<GeminiSettings> m_gemini_controller;
    QString m_mode;
    QLabel* m_mode_label = nullptr;
    QPushButton* m_gpt_button = nullptr;
    QPushButton* m_gemini_button = nullptr;
    QButtonGroup* m_button_group = nullptr;
    QStackedWidget* m_stack = nullptr;
};

} // namespace brivane
