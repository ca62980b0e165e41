#pragma once
// Helpers shared by the tests of the two provider windows: finding a named control and checking
// one row of a status table.

#include "common/session_report.h"
#include "common/session_state.h"

#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace brivane {
class ProviderWindow;
}

namespace brivane::test {

// The control of type T with this object name below `window` (a test failure when there is none).
template <typename T> T* child(QWidget& window, const char* name)
{
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// The status dot's colours.
inline const QString GREY = QStringLiteral("#647080");
inline const QString RED = QStringLiteral("#ff6f61");
inline const QString AMBER = QStringLiteral("#ffb45c");
inline const QString GREEN = QStringLiteral("#65d6a1");

// One row of a status table: a status reported to a window that was (not) running, and what the
// window shows and whether it runs afterwards.
struct StatusCase {
    const char* message;
    SessionState state;
    ReportKind kind;
    bool running_before;
    const char* text;
    QString detail;
    QString dot;
    bool running_after;
};

// Sets the window's running state, reports the case's status and checks the display and the
// running state; failures name the case.
void expect_status_case(ProviderWindow& window, const StatusCase& c);

} // namespace brivane::test
