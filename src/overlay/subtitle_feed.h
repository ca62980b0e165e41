#pragma once
// Turns the session's transcript events into subtitle lines for the page. A reply grows one line
// piece by piece; its final transcript settles the line; a reply the player cut off ends where it
// was cut, and pieces of it that still arrive are dropped until the next reply begins. The
// player's own words come as whole lines. Provider-neutral: both stacks feed the same events.
//
// Not thread-safe: used on the GUI thread, where the controllers' signals arrive.

#include <QString>

#include <cstdint>
#include <optional>

namespace brivane {

struct SubtitleLine {
    std::int64_t id = 0; // grows with every new line; the page replaces a line of the same id
    QString role; // "assistant" or "user"
    QString text;
    bool done = false; // the line will not change any more

    friend bool operator==(const SubtitleLine&, const SubtitleLine&) = default;
};

class SubtitleFeed {
public:
    // A line never holds more than this many characters; a longer reply keeps its newest words.
    static constexpr qsizetype MAX_LINE_CHARACTERS = 400;

    // Each returns the line to show, or nothing when the page need not change.
    std::optional<SubtitleLine> reply_started();
    std::optional<SubtitleLine> assistant_delta(const QString& text);
    std::optional<SubtitleLine> assistant_final(const QString& text);
    std::optional<SubtitleLine> reply_cut();
    std::optional<SubtitleLine> user_line(const QString& text);

    // The line still growing, if any (for a page that connects in the middle of a reply).
    [[nodiscard]] std::optional<SubtitleLine> open_line() const;

private:
    std::optional<SubtitleLine> _close_open_line();
    static QString _bounded(const QString& text);

    std::int64_t m_next_id = 1;
    std::optional<SubtitleLine> m_open;
    bool m_cut = false; // the player cut the reply; its late pieces are not shown
};

} // namespace brivane
