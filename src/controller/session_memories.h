#pragma once
// What a session leaves in its stack's memory book, and what the next session reads from it.
//
// At the end of a session that lasted long enough, the model is asked (by the stack's own way:
// an out-of-band text response on the open connection, or a text-generation request) for a few
// sentences worth remembering about the player; the answer becomes one entry of the book. Nothing
// is invented: without an answer no entry is written. At the start of a session the newest
// entries go into the instructions under a heading of their own, as notes and not as orders.
//
// Threads: `remember` runs on the controller's session thread; `instructions_section` wherever a
// client is made. The book guards itself.

#include "session/memory_book.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brivane {

// The memory book's file in a stack's folder.
inline constexpr const char* MEMORY_BOOK_FILE = "memories.json";

// The request for a session's summary: the instructions the model answers by, and its input.
struct SummaryPrompt {
    std::string instructions;
    std::string input;
};

// What a summary's answer gives the book: the game when the model named one, and the text.
struct SummaryEntry {
    std::string game;
    std::string text;
};

// Why a session leaves no summary.
enum class SummarySkip {
    none, // it is asked for
    too_short,
    switched_off,
    budget_reached,
    nothing_said,
};

// What a stop knows of the ending session.
struct EndingSession {
    std::chrono::steady_clock::duration lasted {};
    bool budget_reached = false;
    // The session memo and the recent transcript lines, oldest first.
    std::string memo;
    std::vector<std::string> transcript;
};

// Parses the model's answer to the summary prompt; empty when it says there is nothing to keep.
[[nodiscard]] std::optional<SummaryEntry> parse_summary(const std::string& answer);

class SessionMemories {
public:
    // Sessions shorter than this leave no summary.
    static constexpr std::chrono::seconds MINIMUM_SESSION { 60 };
    // The longest a stop waits for the summary's answer.
    static constexpr std::chrono::milliseconds SUMMARY_BOUND { 4000 };
    // The share of the instructions the notes may take.
    static constexpr std::size_t NOTES_MAX_CHARS = 1500;
    // The recent transcript lines a summary reads, and the characters of each.
    static constexpr std::size_t TRANSCRIPT_LINES = 40;
    static constexpr std::size_t TRANSCRIPT_LINE_CHARS = 200;

    using Log = std::function<void(const std::string& line, const std::string& level)>;
    // Asks the model; the answer's text, or nothing when there was none within `bound`.
    using AskModel
        = std::function<std::optional<std::string>(const SummaryPrompt& prompt, std::chrono::milliseconds bound)>;

    // `book` must outlive this.
    SessionMemories(MemoryBook& book, Log log);

    [[nodiscard]] MemoryBook& book() { return m_book; }

    // The heading and the newest notes, to follow the instructions; empty when there are none.
    [[nodiscard]] std::string instructions_section() const;

    // Why the session would leave no summary, or `none`.
    [[nodiscard]] SummarySkip skip_reason(const EndingSession& session) const;
    // Asks for the session's summary when nothing says otherwise and writes its entry. True when
    // an entry was written.
    bool remember(const EndingSession& session, const AskModel& ask);

    // The request for a session's summary.
    [[nodiscard]] static SummaryPrompt summary_prompt(const EndingSession& session);

private:
    MemoryBook& m_book;
    const Log m_log;
};

} // namespace brivane
