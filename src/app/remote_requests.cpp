#include "app/remote_requests.h"

#include "app/command_line.h"
#include "app/startup_wiring.h"
#include "ui/app_shell_window.h"
#include "ui/gemini_window.h"
#include "ui/main_window.h"

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

namespace brivane {

namespace {

const QString OK = QStringLiteral("ok");

QAbstractButton* button(QWidget& page, const char* object_name)
{
    return page.findChild<QAbstractButton*>(QString::fromLatin1(object_name));
}

bool session_runs(QWidget& page)
{
    QAbstractButton* stop = button(page, "stopButton");
    return stop != nullptr && stop->isEnabled();
}

// The page whose session runs; without a session, the page on show.
QWidget& acting_page(StartupWiring& wiring)
{
    QWidget& gpt = wiring.gpt_window();
    QWidget& gemini = wiring.gemini_window();
    if (session_runs(gpt)) {
        return gpt;
    }
    if (session_runs(gemini)) {
        return gemini;
    }
    return wiring.shell().mode() == QLatin1String("gemini") ? gemini : gpt;
}

QString raise(StartupWiring& wiring)
{
    AppShellWindow& shell = wiring.shell();
    if (shell.isMinimized()) {
        shell.showNormal();
    }
    shell.show();
    shell.raise();
    shell.activateWindow();
    return OK;
}

QString stop(StartupWiring& wiring)
{
    for (QWidget* page :
        { static_cast<QWidget*>(&wiring.gpt_window()), static_cast<QWidget*>(&wiring.gemini_window()) }) {
        if (session_runs(*page)) {
            button(*page, "stopButton")->click();
            return OK;
        }
    }
    return QStringLiteral("error: no session is running");
}

QString microphone(StartupWiring& wiring, const QString& how)
{
    QAbstractButton* check = button(acting_page(wiring), "mic_check");
    if (check == nullptr || !check->isEnabled()) {
        return QStringLiteral("error: the microphone switch is not available");
    }
    const bool wanted = how == QLatin1String("toggle") ? !check->isChecked() : how == QLatin1String("on");
    if (check->isChecked() != wanted) {
        check->click();
    }
    return OK;
}

QString look_now(StartupWiring& wiring)
{
    QWidget& page = acting_page(wiring);
    if (!session_runs(page)) {
        return QStringLiteral("error: no session is running");
    }
    QAbstractButton* look = button(page, "lookNowButton");
    if (look == nullptr || !look->isEnabled()) {
        return QStringLiteral("error: a fresh look is not available now");
    }
    look->click();
    return OK;
}

} // namespace

QString acting_page_name(StartupWiring& wiring)
{
    return &acting_page(wiring) == &wiring.gemini_window() ? QStringLiteral("gemini") : QStringLiteral("gpt");
}

QString answer_remote_request(StartupWiring& wiring, const QString& request)
{
    const QStringList words = request.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = words.value(0);
    const QString argument = words.value(1);
    if (words.size() == 1 && verb == QLatin1String("raise")) {
        return raise(wiring);
    }
    if (words.size() == 2 && verb == QLatin1String("start")
        && (argument == QLatin1String("gpt") || argument == QLatin1String("gemini"))) {
        raise(wiring);
        press_start(wiring, argument);
        return OK;
    }
    if (words.size() == 1 && verb == QLatin1String("stop")) {
        return stop(wiring);
    }
    if (words.size() == 2 && verb == QLatin1String("mic")
        && (argument == QLatin1String("on") || argument == QLatin1String("off")
            || argument == QLatin1String("toggle"))) {
        return microphone(wiring, argument);
    }
    if (words.size() == 1 && verb == QLatin1String("look-now")) {
        return look_now(wiring);
    }
    return QStringLiteral("error: unknown request");
}

} // namespace brivane
