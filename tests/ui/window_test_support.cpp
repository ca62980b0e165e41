#include "window_test_support.h"

#include "ui/provider_window.h"

namespace brivane::test {

void expect_status_case(ProviderWindow& window, const StatusCase& c)
{
    window.set_running(c.running_before);
    window.set_status(QString::fromUtf8(c.message), c.state, c.kind);
    const std::string where = std::string(c.message) + " / " + session_state_name(c.state);
    EXPECT_EQ(window.status_text(), QString::fromUtf8(c.text)) << where;
    EXPECT_EQ(window.status_detail(), c.detail) << where;
    EXPECT_EQ(window.status_dot_colour(), c.dot) << where;
    EXPECT_EQ(window.is_running(), c.running_after) << where;
}

} // namespace brivane::test
