#include "ui/app_shell_window.h"

#include "ui/ui_fonts.h"
#include "ui/window_theme.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace brivane {

namespace {

const QString MODE_GPT = QStringLiteral("gpt");
const QString MODE_GEMINI = QStringLiteral("gemini");

QPushButton* provider_button(
    const QString& text, const char* object_name, const QString& accessible_name, const QString& tooltip)
{
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setMinimumSize(150, 48);
    button->setAccessibleName(accessible_name);
    button->setToolTip(tooltip);
    button->setCheckable(true);
    return button;
}

} // namespace

AppShellWindow::AppShellWindow(QWidget* gpt_window, QWidget* gemini_window, SessionHooks<AppSettings> gpt_controller,
    SessionHooks<GeminiSettings> gemini_controller, QWidget* parent)
    : QMainWindow(parent)
    , m_gpt_window(gpt_window)
    , m_gemini_window(gemini_window)
    , m_gpt_controller(std::move(gpt_controller))
    , m_gemini_controller(std::move(gemini_controller))
    , m_mode(MODE_GPT)
{
    setWindowTitle(QStringLiteral("AI Brivane"));
    setMinimumSize(MINIMUM_WIDTH, MINIMUM_HEIGHT);
    resize(1320, 920);

    const QString text_family = text_font_family();
    setStyleSheet(shell_style_sheet(text_family));
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("shell"));
    central->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Provider bar.
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("providerBar"));
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(22, 16, 22, 16);
    bar_layout->setSpacing(14);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("AI Brivane"));
    title->setObjectName(QStringLiteral("shellTitle"));
    QFont title_font(text_family, 18);
    title_font.setBold(true);
    title->setFont(title_font);
    auto* subtitle = new QLabel(QStringLiteral("GPT版とGemini版を、1つの画面で使い分けます"));
    subtitle->setObjectName(QStringLiteral("shellSubtitle"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    bar_layout->addLayout(titles);
    bar_layout->addStretch(1);
    m_mode_label = new QLabel(QStringLiteral("使用中：GPT版"));
    m_mode_label->setObjectName(QStringLiteral("modeLabel"));
    m_mode_label->setAlignment(Qt::AlignCenter);
    bar_layout->addWidget(m_mode_label);
    m_gpt_button = provider_button(QStringLiteral("GPT版\n（今のアプリ）"), "providerButton",
        QStringLiteral("GPT版を表示"), QStringLiteral("現在のGPT版アプリを表示します"));
    m_gemini_button = provider_button(QStringLiteral("Gemini版\n（テスト中）"), "providerButtonGemini",
        QStringLiteral("Gemini版を表示"), QStringLiteral("Gemini版アプリを表示します"));
    bar_layout->addWidget(m_gpt_button);
    bar_layout->addWidget(m_gemini_button);
    m_button_group = new QButtonGroup(this);
    m_button_group->setExclusive(true);
    m_button_group->addButton(m_gpt_button, 0);
    m_button_group->addButton(m_gemini_button, 1);
    connect(m_gpt_button, &QPushButton::clicked, this, [this] { _switch_mode(MODE_GPT); });
    connect(m_gemini_button, &QPushButton::clicked, this, [this] { _switch_mode(MODE_GEMINI); });
    layout->addWidget(bar);

    auto* note = new QLabel(
        QStringLiteral("APIキー・設定・料金上限はGPT版とGemini版で別々です。ゲーム中は同時に2つを動かしません。"));
    note->setObjectName(QStringLiteral("shellNote"));
    note->setWordWrap(true);
    note->setContentsMargins(22, 8, 22, 8);
    layout->addWidget(note);

    m_stack = new QStackedWidget;
    m_stack->setObjectName(QStringLiteral("shellStack"));
    for (QWidget* window : { m_gpt_window, m_gemini_window }) {
        // Embedded as plain child widgets: no frame, no close event of their own.
        window->setWindowFlags(Qt::Widget);
        m_stack->addWidget(window);
    }
    layout->addWidget(m_stack, 1);
    setCentralWidget(central);

    m_gpt_button->setChecked(true);
}

int AppShellWindow::current_page() const
{
    return m_stack->currentIndex();
}

QString AppShellWindow::mode_label_text() const
{
    return m_mode_label->text();
}

bool AppShellWindow::_is_any_session_running() const
{
    return m_gpt_controller.running() || m_gemini_controller.running();
}

void AppShellWindow::_sync_mode_buttons()
{
    m_gpt_button->setChecked(m_mode == MODE_GPT);
    m_gemini_button->setChecked(m_mode == MODE_GEMINI);
}

void AppShellWindow::_switch_mode(const QString& mode)
{
    if (mode == m_mode) {
        _sync_mode_buttons();
        return;
    }
    if (_is_any_session_running()) {
        _sync_mode_buttons();
        QMessageBox::information(this, QStringLiteral("ゲーム中です"),
            QStringLiteral("いま使っているAIを「ゲームをおわる」で止めてから、もう一方を選んでください。"));
        return;
    }
    m_mode = mode == MODE_GEMINI ? MODE_GEMINI : MODE_GPT;
    const bool gemini = m_mode == MODE_GEMINI;
    m_stack->setCurrentIndex(gemini ? 1 : 0);
    m_mode_label->setText(gemini ? QStringLiteral("使用中：Gemini版") : QStringLiteral("使用中：GPT版"));
    _sync_mode_buttons();
}

template <typename Settings, typename OtherSettings>
void AppShellWindow::_start_session(const SessionHooks<Settings>& own, const QString& own_mode,
    const SessionHooks<OtherSettings>& other, const QString& other_mode, const QString& other_name,
    const Settings& settings)
{
    if (other.running()) {
        QMessageBox::warning(this, other_name + QStringLiteral("が動作中です"),
            other_name + QStringLiteral("を先に「ゲームをおわる」で止めてください。"));
        _switch_mode(other_mode);
        return;
    }
    _switch_mode(own_mode);
    if (own.start) {
        own.start(settings);
    }
}

void AppShellWindow::start_gpt(const AppSettings& settings)
{
    _start_session(m_gpt_controller, MODE_GPT, m_gemini_controller, MODE_GEMINI, QStringLiteral("Gemini版"), settings);
}

void AppShellWindow::start_gemini(const GeminiSettings& settings)
{
    _start_session(m_gemini_controller, MODE_GEMINI, m_gpt_controller, MODE_GPT, QStringLiteral("GPT版"), settings);
}

QSize AppShellWindow::fitted_size(QSize current, QSize minimum, const QRect& available)
{
    const int width = std::min(current.width(), std::max(minimum.width(), available.width() - SCREEN_MARGIN));
    const int height = std::min(current.height(), std::max(minimum.height(), available.height() - SCREEN_MARGIN));
    return { width, height };
}

void AppShellWindow::_fit_to_available_geometry(const QRect& available)
{
    const QSize target = fitted_size(size(), minimumSize(), available);
    if (target != size()) {
        resize(target);
    }
}

void AppShellWindow::_fit_to_available_screen(QScreen* screen)
{
    if (screen == nullptr) {
        screen = this->screen();
    }
    if (screen == nullptr) {
        return;
    }
    _fit_to_available_geometry(screen->availableGeometry());
}

void AppShellWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (QWindow* handle = windowHandle()) {
        connect(handle, &QWindow::screenChanged, this, &AppShellWindow::_fit_to_available_screen, Qt::UniqueConnection);
    }
    _fit_to_available_screen();
}

void AppShellWindow::closeEvent(QCloseEvent* event)
{
    if (m_gpt_controller.stop) {
        m_gpt_controller.stop();
    }
    if (m_gemini_controller.stop) {
        m_gemini_controller.stop();
    }
    event->accept();
}

} // namespace brivane
