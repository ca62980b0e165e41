#include "session/memory_manager.h"

#include "common/text.h"

#include <QChar>
#include <QString>

#include <algorithm>
#include <cmath>
#include <utility>

namespace brivane {

namespace {

constexpr std::string_view EMPTY_MEMO = "まだ記録はありません。";
constexpr std::string_view REPEAT_HEADER = "--- 繰り返し ---";

int whole_importance(double importance)
{
    if (std::isnan(importance)) {
        return 0;
    }
    return static_cast<int>(std::clamp(std::trunc(importance), 0.0, 100.0));
}

bool counts_for_repeats(const std::string& category)
{
    return category == "death" || category == "screen" || category == "mistake";
}

bool is_letter_or_number(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string quoted_memo(std::string_view memo)
{
    if (memo.empty() || memo == EMPTY_MEMO) {
        return std::string(EMPTY_MEMO);
    }
    std::string quoted(MEMO_QUOTE_NOTE);
    std::size_t start = 0;
    while (start <= memo.size()) {
        const std::size_t end = std::min(memo.find('\n', start), memo.size());
        quoted += '\n';
        quoted += MEMO_QUOTE_PREFIX;
        quoted += memo.substr(start, end - start);
        start = end + 1;
    }
    return quoted;
}

MemoryManager::MemoryManager(int max_events, WallClock clock)
    : m_max_events(std::max(1, max_events))
    , m_clock(clock ? std::move(clock) : system_wall_clock())
{
}

void MemoryManager::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

void MemoryManager::add_event(
    std::string_view category, std::string_view text, double importance, std::optional<double> timestamp)
{
    std::string collapsed = collapse_white_space(text);
    if (collapsed.empty()) {
        return;
    }
    MemoryEvent event {
        .timestamp = timestamp ? *timestamp : m_clock(),
        .category = truncate_code_points(category, MAX_CATEGORY_CHARS),
        .text = truncate_code_points(collapsed, MAX_TEXT_CHARS),
        .importance = whole_importance(importance),
    };
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
    while (std::cmp_greater(m_events.size(), m_max_events)) {
        m_events.pop_front();
    }
}

std::vector<MemoryEvent> MemoryManager::recent(int limit) const
{
    const auto count = static_cast<std::size_t>(std::max(1, limit));
    std::lock_guard lock(m_mutex);
    const std::size_t skip = m_events.size() > count ? m_events.size() - count : 0;
    return { m_events.begin() + static_cast<std::ptrdiff_t>(skip), m_events.end() };
}

std::string MemoryManager::summary() const
{
    std::vector<MemoryEvent> events;
    {
        std::lock_guard lock(m_mutex);
        events.assign(m_events.begin(), m_events.end());
    }
    if (events.empty()) {
        return std::string(EMPTY_MEMO);
    }

    // Keys in the order of their first occurrence, over every event held.
    std::vector<std::pair<std::string, int>> counts;
    for (const MemoryEvent& event : events) {
        if (!counts_for_repeats(event.category)) {
            continue;
        }
        std::string key = _repeat_key(event);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == key; });
        if (it == counts.end()) {
            counts.emplace_back(std::move(key), 1);
        } else {
            ++it->second;
        }
    }
    std::vector<std::string> repeat_lines;
    for (const auto& [key, count] : counts) {
        if (count >= 2) {
            repeat_lines.push_back("同じ傾向: " + key + " × " + std::to_string(count));
        }
    }

    std::vector<std::string> lines;
    const std::size_t first = events.size() > SUMMARY_EVENT_LINES ? events.size() - SUMMARY_EVENT_LINES : 0;
    for (std::size_t i = first; i < events.size(); ++i) {
        const MemoryEvent& event = events[i];
        lines.push_back(event.clock() + " [" + event.category + "] " + event.text);
    }
    if (!repeat_lines.empty()) {
        lines.emplace_back(REPEAT_HEADER);
        const std::size_t first_repeat
            = repeat_lines.size() > SUMMARY_REPEAT_LINES ? repeat_lines.size() - SUMMARY_REPEAT_LINES : 0;
        lines.insert(lines.end(), repeat_lines.begin() + static_cast<std::ptrdiff_t>(first_repeat), repeat_lines.end());
    }

    std::string memo;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            memo += '\n';
        }
        memo += lines[i];
    }
    return truncate_code_points(memo, MAX_SUMMARY_CHARS);
}

std::string MemoryManager::_repeat_key(const MemoryEvent& event)
{
    const std::u32string lowered = QString::fromStdString(event.text).toLower().toStdU32String();
    std::string key;
    std::size_t key_chars = 0;
    bool in_digits = false;
    for (const char32_t c : lowered) {
        if (key_chars >= MAX_KEY_CHARS) {
            break;
        }
        const bool digit = QChar::category(c) == QChar::Number_DecimalDigit;
        if (digit) {
            // A run of digits, of any script, stands as one "#".
            if (!in_digits) {
                key += '#';
                ++key_chars;
            }
            in_digits = true;
            continue;
        }
        in_digits = false;
        if (is_letter_or_number(c) || c == U'_' || c == U'#' || c == U' ') {
            append_utf8(key, c);
            ++key_chars;
        }
    }
    return key.empty() ? event.category : key;
}

} // namespace brivane
