#include "session/budget_tracker.h"

#include "common/atomic_file.h"

#include "support/time_zone_guard.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

namespace fs = std::filesystem;

constexpr double HOUR = 3600.0;

// Settings by period, with the defaults for the rest.
BudgetSettings settings_for(const char* period, int hours = 1, double limit_usd = 0.5, bool enabled = true)
{
    return { enabled, period, hours, limit_usd };
}

// A disk whose n-th ledger write stalls until the test releases it.
class StallingDisk {
public:
    explicit StallingDisk(int stalling_write)
        : m_stalling_write(stalling_write)
    {
    }

    BudgetTracker::LedgerWriter writer()
    {
        return [this](const fs::path& ledger, const fs::path& temp, const std::string& text) {
            std::unique_lock lock(m_mutex);
            if (++m_writes == m_stalling_write) {
                m_stalled = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released; });
            }
            lock.unlock();
            write_file_atomically(ledger, temp, text);
        };
    }

    bool wait_until_stalled()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_stalled; });
    }

    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    const int m_stalling_write;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_writes = 0;
    bool m_stalled = false;
    bool m_released = false;
};

class BudgetTrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path()
            / ("brivane-budget-" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
        fs::create_directories(m_root);
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    static void set_tz(const char* tz) { test::TimeZoneGuard::set(tz); }

    // Seconds since the epoch of a local time in the current zone.
    static double local_epoch(int year, int month, int day, int hour = 12, int minute = 0)
    {
        std::tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    }

    BudgetTracker make_tracker()
    {
        return BudgetTracker(m_root, [this] { return m_now.load(); });
    }

    fs::path ledger_path() const { return m_root / "budget_usage.json"; }

    std::string ledger_text() const
    {
        std::string bytes;
        return read_whole_file(ledger_path(), bytes) ? bytes : std::string();
    }

    Json ledger() const { return Json::parse(ledger_text()); }

    void write_ledger(const std::string& text) const { std::ofstream(ledger_path(), std::ios::binary) << text; }

    std::vector<std::string> folder_entries(const fs::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_root;
    std::atomic<double> m_now { 1'800'000'000.0 };

private:
    test::TimeZoneGuard m_zone { "UTC0" };
};

TEST_F(BudgetTrackerTest, WindowKeysFollowTheLocalZone)
{
    struct Case {
        const char* tz;
        double utc_seconds;
        const char* day;
        const char* week;
        const char* month;
    };
    const Case cases[] = {
        // 2026-12-31 20:00 UTC is 2027-01-01 05:00 in Tokyo; both days lie in ISO week 53 of 2026.
        { "UTC0", 1798747200.0, "2026-12-31", "2026-W53", "2026-12" },
        { "JST-9", 1798747200.0, "2027-01-01", "2026-W53", "2027-01" },
        // 2027-01-03 23:30 UTC is Monday 2027-01-04 08:30 in Tokyo: the first week of 2027.
        { "UTC0", 1798759800.0 + 3 * 24 * HOUR, "2027-01-03", "2026-W53", "2027-01" },
        { "JST-9", 1798759800.0 + 3 * 24 * HOUR, "2027-01-04", "2027-W01", "2027-01" },
        // 2024-12-30 is in the first ISO week of 2025.
        { "UTC0", 1735560000.0, "2024-12-30", "2025-W01", "2024-12" },
        { "JST-9", 1735560000.0, "2024-12-30", "2025-W01", "2024-12" },
    };
    for (const Case& c : cases) {
        set_tz(c.tz);
        SCOPED_TRACE(std::string(c.tz) + " " + c.day);
        EXPECT_EQ(BudgetTracker::window_key("day", c.utc_seconds), c.day);
        EXPECT_EQ(BudgetTracker::window_key("week", c.utc_seconds), c.week);
        EXPECT_EQ(BudgetTracker::window_key("month", c.utc_seconds), c.month);
        EXPECT_EQ(BudgetTracker::window_key("hours", c.utc_seconds), "hours");
        EXPECT_EQ(BudgetTracker::window_key("session", c.utc_seconds), "session");
        EXPECT_EQ(BudgetTracker::window_key("year", c.utc_seconds), "session");
    }
}

TEST_F(BudgetTrackerTest, ReportsChargeOnlyTheNewPart)
{
    struct Case {
        const char* period;
        double total;
    };
    // The drop to 0.25 adds nothing and the rise to 0.35 adds 0.10; a session window always holds
    // the latest estimate.
    const Case cases[]
        = { { "day", 0.40 }, { "week", 0.40 }, { "month", 0.40 }, { "hours", 0.40 }, { "session", 0.35 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        fs::remove(ledger_path());
        BudgetTracker tracker = make_tracker();
        const auto settings = settings_for(c.period, 2);
        EXPECT_EQ(tracker.begin(settings).used_usd, 0.0);
        BudgetSnapshot last;
        for (const double estimate : { 0.10, 0.30, 0.25, 0.35 }) {
            m_now = m_now + 10.0;
            last = tracker.update_session_cost(estimate);
        }
        EXPECT_NEAR(last.used_usd, c.total, 1e-12);
        EXPECT_NEAR(ledger()["total_usd"].get<double>(), c.total, 1e-12);
        EXPECT_DOUBLE_EQ(ledger()["session_cost_usd"].get<double>(), 0.35);
        const BudgetSnapshot final_snapshot = tracker.finish(0.35);
        EXPECT_NEAR(final_snapshot.used_usd, c.total, 1e-12);
        EXPECT_EQ(ledger()["active_session_id"], "");
    }
}

TEST_F(BudgetTrackerTest, SessionPeriodStartsAtZeroAndShowsTheLastTotalBetweenSessions)
{
    BudgetTracker tracker = make_tracker();
    const auto settings = settings_for("session");
    (void)tracker.begin(settings);
    m_now = m_now + 5.0;
    (void)tracker.update_session_cost(0.2);
    // Every report opens the window anew at its own time.
    EXPECT_DOUBLE_EQ(ledger()["window_start"].get<double>(), m_now.load());
    m_now = m_now + 5.0;
    (void)tracker.finish(0.3);
    EXPECT_DOUBLE_EQ(ledger()["window_start"].get<double>(), m_now.load());

    EXPECT_DOUBLE_EQ(tracker.snapshot(settings).used_usd, 0.3);
    EXPECT_DOUBLE_EQ(make_tracker().snapshot(settings).used_usd, 0.3);
    EXPECT_EQ(make_tracker().snapshot(settings_for("day")).used_usd, 0.0);
    EXPECT_EQ(tracker.begin(settings).used_usd, 0.0);
}

TEST_F(BudgetTrackerTest, CalendarWindowsContinueWithinTheirPeriodInEveryZone)
{
    struct Case {
        const char* period;
        int first[3];
        int second[3];
        bool continues;
    };
    const Case cases[] = {
        { "day", { 2027, 3, 10 }, { 2027, 3, 10 }, true },
        { "day", { 2027, 3, 10 }, { 2027, 3, 11 }, false },
        { "week", { 2026, 12, 31 }, { 2027, 1, 3 }, true },
        { "week", { 2027, 1, 3 }, { 2027, 1, 4 }, false },
        { "month", { 2027, 1, 1 }, { 2027, 1, 31 }, true },
        { "month", { 2027, 1, 31 }, { 2027, 2, 1 }, false },
    };
    for (const char* tz : { "UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0" }) {
        set_tz(tz);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tz) + " " + c.period + " " + std::to_string(c.second[1]) + "/"
                + std::to_string(c.second[2]));
            fs::remove(ledger_path());
            {
                // Late in the evening and early in the morning, where a zone mix-up shows.
                m_now = local_epoch(c.first[0], c.first[1], c.first[2], 23, 50);
                BudgetTracker tracker = make_tracker();
                (void)tracker.begin(settings_for(c.period));
                (void)tracker.finish(0.2);
                EXPECT_DOUBLE_EQ(ledger()["window_start"].get<double>(), m_now.load());
            }
            m_now = local_epoch(c.second[0], c.second[1], c.second[2], 0, 10);
            BudgetTracker tracker = make_tracker();
            EXPECT_DOUBLE_EQ(tracker.snapshot(settings_for(c.period)).used_usd, c.continues ? 0.2 : 0.0);
            EXPECT_DOUBLE_EQ(tracker.begin(settings_for(c.period)).used_usd, c.continues ? 0.2 : 0.0);
            EXPECT_NEAR(tracker.finish(0.1).used_usd, c.continues ? 0.3 : 0.1, 1e-12);
        }
    }
}

TEST_F(BudgetTrackerTest, SessionPastMidnightChargesTheNewDayWithItsWholeEstimate)
{
    for (const char* tz : { "UTC0", "JST-9" }) {
        set_tz(tz);
        SCOPED_TRACE(tz);
        fs::remove(ledger_path());
        m_now = local_epoch(2027, 5, 1, 23, 0);
        BudgetTracker tracker = make_tracker();
        (void)tracker.begin(settings_for("day"));
        const std::string session_id = tracker.session_id();
        EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.2).used_usd, 0.2);
        m_now = local_epoch(2027, 5, 2, 0, 5);
        EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.3).used_usd, 0.3);
        const Json state = ledger();
        EXPECT_EQ(state["window_key"], "2027-05-02");
        EXPECT_DOUBLE_EQ(state["window_start"].get<double>(), m_now.load());
        EXPECT_EQ(state["active_session_id"], session_id);
        // Within the new day only the increase counts.
        EXPECT_NEAR(tracker.finish(0.35).used_usd, 0.35, 1e-12);
    }
}

TEST_F(BudgetTrackerTest, HoursWindowsLastExactlyTheirLength)
{
    const double opened = m_now.load();
    {
        BudgetTracker tracker = make_tracker();
        (void)tracker.begin(settings_for("hours", 2));
        (void)tracker.finish(0.1);
    }
    struct Case {
        double at;
        int hours;
        double used;
    };
    const Case cases[] = {
        { opened + HOUR + 59 * 60, 2, 0.1 },
        { opened, 2, 0.1 },
        { opened + 2 * HOUR, 2, 0.0 },
        { opened - 1.0, 2, 0.0 },
        { opened + HOUR, 3, 0.0 },
    };
    for (const Case& c : cases) {
        m_now = c.at;
        EXPECT_DOUBLE_EQ(make_tracker().snapshot(settings_for("hours", c.hours)).used_usd, c.used)
            << "at +" << (c.at - opened) << " s, " << c.hours << " h";
    }

    // A begin 1 h 59 min in continues the window; the window's start stays where it was.
    m_now = opened + HOUR + 59 * 60;
    {
        BudgetTracker tracker = make_tracker();
        EXPECT_DOUBLE_EQ(tracker.begin(settings_for("hours", 2)).used_usd, 0.1);
        EXPECT_DOUBLE_EQ(ledger()["window_start"].get<double>(), opened);
        (void)tracker.finish(0.0);
    }
    // Changing the hours setting opens a new window.
    {
        BudgetTracker tracker = make_tracker();
        EXPECT_EQ(tracker.begin(settings_for("hours", 3)).used_usd, 0.0);
        EXPECT_EQ(ledger()["period_hours"], 3);
        (void)tracker.finish(0.05);
    }
    // At exactly the window's end a new one opens.
    m_now = m_now + 3 * HOUR;
    BudgetTracker tracker = make_tracker();
    EXPECT_EQ(tracker.begin(settings_for("hours", 3)).used_usd, 0.0);
    EXPECT_DOUBLE_EQ(ledger()["window_start"].get<double>(), m_now.load());
}

TEST_F(BudgetTrackerTest, SnapshotLimitsAndFlags)
{
    struct Case {
        BudgetSettings settings;
        double used;
        double limit;
        int hours;
        bool warning;
        bool reached;
    };
    const Case cases[] = {
        { settings_for("day", 1, 0.0), 0.008, 0.01, 1, true, false },
        { settings_for("day", 1, 0.0), 0.01, 0.01, 1, true, true },
        { settings_for("day", 1, -3.0), 0.007, 0.01, 1, false, false },
        { settings_for("hours", 0, 1.0), 0.8, 1.0, 1, true, false },
        { settings_for("day", 1, 1.0), 0.79, 1.0, 1, false, false },
        { settings_for("day", 1, 1.0, false), 500.0, 1.0, 1, false, false },
    };
    for (const Case& c : cases) {
        fs::remove(ledger_path());
        BudgetTracker tracker = make_tracker();
        (void)tracker.begin(c.settings);
        const BudgetSnapshot snapshot = tracker.update_session_cost(c.used);
        EXPECT_EQ(snapshot,
            (BudgetSnapshot { c.settings.enabled, c.settings.period, c.hours, c.used, c.limit, c.warning, c.reached }))
            << c.used << " of " << c.settings.limit_usd;
        // The total is kept even when the budget is disabled.
        EXPECT_DOUBLE_EQ(ledger()["total_usd"].get<double>(), c.used);
    }

    // Bad estimates add nothing.
    fs::remove(ledger_path());
    BudgetTracker tracker = make_tracker();
    (void)tracker.begin(settings_for("day"));
    for (const double bad : { -1.0, std::nan(""), std::numeric_limits<double>::infinity() }) {
        EXPECT_EQ(tracker.update_session_cost(bad).used_usd, 0.0);
    }
    EXPECT_EQ(ledger()["total_usd"], 0.0);
}

TEST_F(BudgetTrackerTest, LedgerFormatKeepsUnknownKeysInTheirPlace)
{
    BudgetTracker tracker = make_tracker();
    (void)tracker.begin(settings_for("day"));
    (void)tracker.finish(0.25);
    const std::string fresh = ledger_text();
    EXPECT_EQ(fresh,
        "{\n"
        "  \"period\": \"day\",\n"
        "  \"period_hours\": 1,\n"
        "  \"window_key\": \"2027-01-15\",\n"
        "  \"window_start\": 1800000000.0,\n"
        "  \"total_usd\": 0.25,\n"
        "  \"active_session_id\": \"\",\n"
        "  \"session_cost_usd\": 0.25\n"
        "}\n");

    write_ledger("{\"note\": \"日本語 ✓\", \"period\": \"day\", \"window_key\": \"2027-01-15\", \"total_usd\": 0.5, "
                 "\"extra\": [1, {\"a\": null}], \"session_cost_usd\": 0.1}");
    BudgetTracker again = make_tracker();
    EXPECT_DOUBLE_EQ(again.begin(settings_for("day")).used_usd, 0.5);
    const std::string id = again.session_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ledger_text(),
        "{\n"
        "  \"note\": \"\\u65e5\\u672c\\u8a9e \\u2713\",\n"
        "  \"period\": \"day\",\n"
        "  \"window_key\": \"2027-01-15\",\n"
        "  \"total_usd\": 0.5,\n"
        "  \"extra\": [\n"
        "    1,\n"
        "    {\n"
        "      \"a\": null\n"
        "    }\n"
        "  ],\n"
        "  \"session_cost_usd\": 0.0,\n"
        "  \"active_session_id\": \""
            + id + "\"\n}\n");
}

TEST_F(BudgetTrackerTest, UpdateWithoutPersistLeavesTheFileAlone)
{
    BudgetTracker tracker = make_tracker();
    (void)tracker.begin(settings_for("day"));
    (void)tracker.update_session_cost(0.1);
    const std::string before = ledger_text();
    EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.3, false).used_usd, 0.3);
    EXPECT_DOUBLE_EQ(tracker.snapshot().used_usd, 0.3);
    EXPECT_EQ(ledger_text(), before);
    // The next persisted report writes everything.
    EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.4).used_usd, 0.4);
    EXPECT_DOUBLE_EQ(ledger()["total_usd"].get<double>(), 0.4);
}

// Ledgers that cannot be read at all are kept aside and say so; readable ledgers whose window or
// fields do not fit count as empty without a notice.
TEST_F(BudgetTrackerTest, DamagedLedgersCountAsEmpty)
{
    const std::string day = BudgetTracker::window_key("day", m_now.load());
    struct Case {
        const char* name;
        std::string text;
        const char* period;
        double used;
        bool lost = false;
    };
    const Case cases[] = {
        { "array", "[1, 2, 3]", "day", 0.0, true },
        { "invalid", "{\"period\": \"day\", \"total_usd\": 0.4", "day", 0.0, true },
        { "binary", std::string("\xff\xfe\0\x01", 4), "day", 0.0, true },
        { "number", "42", "session", 0.0, true },
        { "other period", "{\"period\": \"week\", \"window_key\": \"" + day + "\", \"total_usd\": 0.4}", "day", 0.0 },
        { "past day", "{\"period\": \"day\", \"window_key\": \"2000-01-01\", \"total_usd\": 0.4}", "day", 0.0 },
        { "text total", "{\"period\": \"day\", \"window_key\": \"" + day + "\", \"total_usd\": \"lots\"}", "day", 0.0 },
        { "negative total", "{\"period\": \"day\", \"window_key\": \"" + day + "\", \"total_usd\": -3}", "day", 0.0 },
        { "unreadable start",
            "{\"period\": \"hours\", \"period_hours\": 1, \"window_start\": \"soon\", \"total_usd\": 0.4}", "hours",
            0.0 },
        { "unreadable hours",
            "{\"period\": \"hours\", \"period_hours\": [], \"window_start\": 1799999000, \"total_usd\": 0.4}", "hours",
            0.0 },
        { "zero start", "{\"period\": \"hours\", \"period_hours\": 1, \"window_start\": 0, \"total_usd\": 0.4}",
            "hours", 0.0 },
        { "good hours",
            "{\"period\": \"hours\", \"period_hours\": 1, \"window_start\": 1799999000, \"total_usd\": 0.4}", "hours",
            0.4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fs::path(ledger_path()) += ".bad");
        write_ledger(c.text);
        BudgetTracker tracker = make_tracker();
        const BudgetSnapshot idle = tracker.snapshot(settings_for(c.period));
        EXPECT_DOUBLE_EQ(idle.used_usd, c.used);
        EXPECT_EQ(idle.ledger_notice.empty(), !c.lost) << idle.ledger_notice;
        const BudgetSnapshot begun = tracker.begin(settings_for(c.period));
        EXPECT_DOUBLE_EQ(begun.used_usd, c.used);
        EXPECT_EQ(begun.ledger_notice.empty(), !c.lost) << begun.ledger_notice;
        EXPECT_NEAR(tracker.finish(0.1).used_usd, c.used + 0.1, 1e-12);
        EXPECT_TRUE(ledger().is_object());
        std::string kept;
        EXPECT_EQ(read_whole_file(fs::path(ledger_path()) += ".bad", kept), c.lost);
        EXPECT_EQ(kept, c.lost ? c.text : std::string());
    }
}

// A lost ledger is never shown as a fresh $0 without its notice: not before the session, not
// during it, not after a restart while that window lasts. A new window is honestly empty.
TEST_F(BudgetTrackerTest, ALostLedgersWindowSaysSoUntilANewWindowBegins)
{
    write_ledger("{\"period\": \"day\", \"total_usd\": 0.4");
    {
        BudgetTracker tracker = make_tracker();
        const BudgetSnapshot idle = tracker.snapshot(settings_for("day"));
        EXPECT_NE(idle.ledger_notice.find("budget_usage.json.bad"), std::string::npos) << idle.ledger_notice;
        EXPECT_NE(idle.ledger_notice.find("counted from $0"), std::string::npos) << idle.ledger_notice;
        EXPECT_FALSE(tracker.begin(settings_for("day")).ledger_notice.empty());
        EXPECT_FALSE(tracker.update_session_cost(0.1).ledger_notice.empty());
        EXPECT_FALSE(tracker.finish(0.2).ledger_notice.empty());
    }
    BudgetTracker restarted = make_tracker();
    const BudgetSnapshot again = restarted.snapshot(settings_for("day"));
    EXPECT_DOUBLE_EQ(again.used_usd, 0.2);
    EXPECT_FALSE(again.ledger_notice.empty());
    m_now = m_now.load() + 24 * HOUR;
    EXPECT_TRUE(restarted.snapshot(settings_for("day")).ledger_notice.empty());
    EXPECT_TRUE(restarted.begin(settings_for("day")).ledger_notice.empty());
}

// Something other than a regular file under the ledger's name is never read (a FIFO would block
// the read for good) and is moved aside; so is a ledger of 1 MB or more.
TEST_F(BudgetTrackerTest, ALedgerThatIsNoSmallRegularFileIsMovedAsideUnread)
{
    const fs::path kept = fs::path(ledger_path()) += ".bad";
    ASSERT_EQ(::mkfifo(ledger_path().c_str(), 0600), 0);
    BudgetTracker tracker = make_tracker();
    const BudgetSnapshot idle = tracker.snapshot(settings_for("day"));
    EXPECT_NE(idle.ledger_notice.find("not a regular file"), std::string::npos) << idle.ledger_notice;
    EXPECT_TRUE(fs::is_fifo(kept));
    // Read again, after a restart too, before any session wrote a new ledger: still unknown.
    EXPECT_FALSE(make_tracker().snapshot(settings_for("day")).ledger_notice.empty());
    EXPECT_FALSE(tracker.begin(settings_for("day")).ledger_notice.empty());
    tracker.finish(0.0);
    EXPECT_TRUE(ledger().is_object());

    fs::remove(kept);
    write_ledger("{\"pad\": \"" + std::string(1024 * 1024, ' ') + "\"}");
    BudgetTracker huge = make_tracker();
    EXPECT_NE(huge.snapshot(settings_for("day")).ledger_notice.find("1 MB or larger"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(kept));
}

TEST_F(BudgetTrackerTest, ANumberBeyondADoubleAffectsOnlyItsOwnKey)
{
    const std::string day
        = "\"period\": \"day\", \"window_key\": \"" + BudgetTracker::window_key("day", m_now.load()) + "\", ";
    struct Case {
        const char* name;
        std::string text;
        const char* period;
        double used;
        bool reached;
    };
    const Case cases[] = {
        { "foreign key", "{" + day + "\"total_usd\": 0.4, \"note\": 1e400}", "day", 0.4, false },
        { "session cost", "{" + day + "\"total_usd\": 0.4, \"session_cost_usd\": -1e400}", "day", 0.4, false },
        { "start time", "{\"period\": \"hours\", \"period_hours\": 1, \"window_start\": 1e400, \"total_usd\": 0.4}",
            "hours", 0.0, false },
        { "hours", "{\"period\": \"hours\", \"period_hours\": 1e400, \"window_start\": 1799999000, \"total_usd\": 0.4}",
            "hours", 0.0, false },
        // A total beyond any limit stays beyond it.
        { "total", "{" + day + "\"total_usd\": 1e400}", "day", std::numeric_limits<double>::max(), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_ledger(c.text);
        BudgetTracker tracker = make_tracker();
        const BudgetSnapshot idle = tracker.snapshot(settings_for(c.period));
        EXPECT_DOUBLE_EQ(idle.used_usd, c.used);
        EXPECT_EQ(idle.reached, c.reached);
        EXPECT_DOUBLE_EQ(tracker.begin(settings_for(c.period)).used_usd, c.used);
        (void)tracker.finish(0.0);
        EXPECT_TRUE(ledger().is_object());
    }
}

TEST_F(BudgetTrackerTest, UnwritableFolderKeepsWorkingInMemory)
{
    // A folder below a regular file cannot be made, not even by root.
    const fs::path blocker = m_root / "blocker";
    std::ofstream(blocker) << "not a folder";
    BudgetTracker tracker(blocker / "app", [this] { return m_now.load(); });
    EXPECT_EQ(tracker.ledger_path(), blocker / "app" / "budget_usage.json");
    EXPECT_EQ(tracker.begin(settings_for("day")).used_usd, 0.0);
    EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.2).used_usd, 0.2);
    EXPECT_DOUBLE_EQ(tracker.finish(0.3).used_usd, 0.3);
    EXPECT_DOUBLE_EQ(tracker.snapshot().used_usd, 0.3);
    EXPECT_EQ(folder_entries(m_root), std::vector<std::string> { "blocker" });

    // A folder standing where the ledger should be is moved aside unread, with a notice, and the
    // ledger is written in its place; no temporary file is left behind.
    fs::create_directories(ledger_path() / "inside");
    BudgetTracker blocked = make_tracker();
    const BudgetSnapshot begun = blocked.begin(settings_for("day"));
    EXPECT_EQ(begun.used_usd, 0.0);
    EXPECT_FALSE(begun.ledger_notice.empty());
    EXPECT_DOUBLE_EQ(blocked.finish(0.2).used_usd, 0.2);
    EXPECT_EQ(folder_entries(m_root),
        (std::vector<std::string> { "blocker", "budget_usage.json", "budget_usage.json.bad" }));
    EXPECT_TRUE(fs::is_directory(fs::path(ledger_path()) += ".bad"));
    EXPECT_TRUE(ledger().is_object());
}

TEST_F(BudgetTrackerTest, FinishWithoutASessionChangesNothing)
{
    write_ledger("{\"period\": \"day\", \"window_key\": \"2027-01-15\", \"total_usd\": 0.42}");
    const std::string before = ledger_text();
    BudgetTracker tracker = make_tracker();
    const BudgetSnapshot idle = tracker.finish(1.0);
    EXPECT_EQ(idle.used_usd, 0.0); // the remembered settings are still the default session period
    EXPECT_EQ(tracker.update_session_cost(1.0).used_usd, 0.0);
    EXPECT_EQ(ledger_text(), before);
    EXPECT_FALSE(tracker.active());

    // After a finished session, a second finish neither charges nor rewrites.
    (void)tracker.begin(settings_for("day"));
    EXPECT_DOUBLE_EQ(tracker.finish(0.08).used_usd, 0.5);
    const std::string closed = ledger_text();
    EXPECT_DOUBLE_EQ(tracker.finish(0.5).used_usd, 0.5);
    EXPECT_EQ(ledger_text(), closed);
}

TEST_F(BudgetTrackerTest, BeginReplacesALeftoverSessionIdentifier)
{
    write_ledger("{\"period\": \"day\", \"window_key\": \"2027-01-15\", \"total_usd\": 0.1, "
                 "\"active_session_id\": \"0123456789abcdef0123456789abcdef\", \"session_cost_usd\": 0.1}");
    BudgetTracker tracker = make_tracker();
    (void)tracker.begin(settings_for("day"));
    EXPECT_NE(tracker.session_id(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ledger()["active_session_id"], tracker.session_id());
    EXPECT_EQ(ledger()["session_cost_usd"], 0.0);
    EXPECT_TRUE(tracker.active());
}

TEST_F(BudgetTrackerTest, ConcurrentReportsAndAFinish)
{
    // Every thread reports the same estimate, so whatever the interleaving the window must hold it
    // exactly once; a lost or doubled update shows as a different total.
    constexpr double ESTIMATE = 0.25;
    BudgetTracker tracker = make_tracker();
    (void)tracker.begin(settings_for("day", 1, 100.0));
    std::atomic<int> reports { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const double used = tracker.update_session_cost(ESTIMATE, i % 4 == 0).used_usd;
                EXPECT_DOUBLE_EQ(used, ESTIMATE);
                const double seen = tracker.snapshot(settings_for("day")).used_usd;
                EXPECT_TRUE(seen == 0.0 || seen == ESTIMATE) << seen;
                ++reports;
            }
        });
    }
    std::thread finisher([&] {
        while (reports.load() < 200) {
            std::this_thread::yield();
        }
        EXPECT_DOUBLE_EQ(tracker.finish(ESTIMATE).used_usd, ESTIMATE);
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    finisher.join();
    EXPECT_FALSE(tracker.active());
    EXPECT_DOUBLE_EQ(ledger()["total_usd"].get<double>(), ESTIMATE);
    EXPECT_EQ(ledger()["active_session_id"], "");
}

TEST_F(BudgetTrackerTest, ASlowDiskHoldsUpNeitherChargesNorStatistics)
{
    // The disk stalls on the first charge's write until the test lets it go.
    StallingDisk disk(2);
    BudgetTracker tracker(
        m_root, [this] { return m_now.load(); }, disk.writer());
    (void)tracker.begin(settings_for("day", 1, 100.0));
    std::thread reply([&] { (void)tracker.update_session_cost(0.10); });
    EXPECT_TRUE(disk.wait_until_stalled()); // no ASSERT: the thread must still be released and joined

    // Meanwhile the statistics refresh, another reply and an image are charged without waiting.
    std::atomic<bool> done = false;
    std::thread others([&] {
        EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.20, false).used_usd, 0.20);
        EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.30).used_usd, 0.30);
        EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.40).used_usd, 0.40);
        EXPECT_DOUBLE_EQ(tracker.snapshot().used_usd, 0.40);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done.load()) << "a charge or the statistics waited for the disk";
    disk.release();
    reply.join();
    others.join();

    // The writing thread wrote the newest state after its own; nothing older overwrote it.
    EXPECT_DOUBLE_EQ(ledger()["total_usd"].get<double>(), 0.40);
    EXPECT_DOUBLE_EQ(tracker.finish(0.5).used_usd, 0.5);
    EXPECT_DOUBLE_EQ(ledger()["total_usd"].get<double>(), 0.5);
    EXPECT_EQ(ledger()["active_session_id"], "");
}

TEST_F(BudgetTrackerTest, WhileTheClosingWriteIsOnItsWayTheFinishedTotalIsShown)
{
    // The disk stalls on the write of the closed session; until it lands, the file still holds the
    // last charge before the finish.
    StallingDisk disk(3);
    BudgetTracker tracker(
        m_root, [this] { return m_now.load(); }, disk.writer());
    (void)tracker.begin(settings_for("day", 1, 100.0));
    EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.10).used_usd, 0.10);
    std::thread finisher([&] { EXPECT_DOUBLE_EQ(tracker.finish(0.25).used_usd, 0.25); });
    EXPECT_TRUE(disk.wait_until_stalled()); // no ASSERT: the thread must still be released and joined

    EXPECT_DOUBLE_EQ(tracker.snapshot(settings_for("day")).used_usd, 0.25);
    EXPECT_DOUBLE_EQ(tracker.update_session_cost(0.30).used_usd, 0.25) << "a late report after the finish";
    disk.release();
    finisher.join();
    EXPECT_DOUBLE_EQ(ledger()["total_usd"].get<double>(), 0.25);
}

} // namespace
} // namespace brivane