#pragma once
// The companion's lasting memory of one stack: short notes about the player and their games that
// outlive a session, kept in "memories.json" beside the stack's settings (owner-only, written
// whole and atomically). The model writes one entry at a session's end; the player reads, adds,
// edits and deletes entries on the page. Every change is written at once; a change whose file
// cannot be written is refused and leaves the book as it was.
//
// One object per stack, shared by its controller (session thread) and its page (GUI thread); one
// mutex guards the entries and every write. The change callback runs on the thread that made the
// change, after the lock is released. Entry texts never reach the log.

#include "common/clock.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

enum class MemorySource { model, player }; // stored as "model" / "player"

struct MemoryEntry {
    std::string id; // stable, unique within the book; given by the book when empty
    std::string date; // "YYYY-MM-DD", the local date the entry was written
    std::string game; // empty when unknown
    std::string text; // a few short sentences on one line
    MemorySource source = MemorySource::model;

    friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

[[nodiscard]] std::string_view memory_source_name(MemorySource source);
[[nodiscard]] std::optional<MemorySource> memory_source_from_name(std::string_view name);

class MemoryBook {
public:
    static constexpr std::size_t MAX_ENTRIES = 50;
    static constexpr std::size_t MAX_ENTRY_CHARS = 300; // code points
    static constexpr std::size_t MAX_GAME_CHARS = 80; // code points
    static constexpr std::size_t MAX_BOOK_CHARS = 8000; // code points of all texts and game names
    static constexpr int FILE_VERSION = 1;

    // Reads `file` (a missing file is an empty, enabled book). A file that cannot be used at all
    // is moved aside to "<name>.bad" (replacing an older one) and the book starts empty; entries
    // with a bad field are dropped one by one, and a copy of the file as it was is kept as
    // "<name>.bad". Either way a log line and notice() say so. `clock` dates new entries.
    explicit MemoryBook(std::filesystem::path file, WallClock clock = system_wall_clock());

    MemoryBook(const MemoryBook&) = delete;
    MemoryBook& operator=(const MemoryBook&) = delete;

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

    // The "stop remembering" switch, stored in the file.
    [[nodiscard]] bool enabled() const;
    [[nodiscard]] bool set_enabled(bool enabled);

    [[nodiscard]] std::vector<MemoryEntry> entries() const; // oldest first

    // Adds an entry as the newest. The text (and game) is trimmed, its white space runs become
    // single spaces and it is cut to MAX_ENTRY_CHARS; an empty text is refused. A missing or
    // invalid date becomes today's; a missing or taken id is replaced by a new one. Beyond
    // MAX_ENTRIES or MAX_BOOK_CHARS the oldest model-written entries go first, then the oldest
    // of the player's own.
    [[nodiscard]] bool add(MemoryEntry entry);
    // Replaces an entry's text (cleaned as in `add`); the entry becomes the player's own.
    [[nodiscard]] bool edit(const std::string& id, std::string text);
    [[nodiscard]] bool remove(const std::string& id);
    [[nodiscard]] bool clear();
    // Each change above returns false, with the book unchanged, when the file cannot be written
    // (and notice() then says so) or when there is nothing to change (an unknown id, an empty text).

    // The newest entries, newest first, one line each ("- 2026-12-01（Elden Ring）: text"), as
    // many whole lines as fit in `max_chars` code points; empty when there are none or the book
    // is switched off. The caller adds the heading.
    [[nodiscard]] std::string notes_for_instructions(std::size_t max_chars) const;

    // For the player, in Japanese: that the file was damaged and put aside, and why the last
    // change could not be saved; empty when all is well.
    [[nodiscard]] std::string notice() const;

    // Called after every change and every refused write, on the thread that asked for it, outside
    // the book's lock. Setting an empty callback waits for a running call to finish, so that the
    // receiver may go away afterwards.
    void set_on_changed(std::function<void()> on_changed);

private:
    struct State {
        bool enabled = true;
        std::vector<MemoryEntry> entries;
    };

    void _load();
    // With the lock held: writes `next` and makes it the book's state; false (state kept, notice
    // set) when the file cannot be written.
    [[nodiscard]] bool _commit_locked(State next);
    void _notify();
    [[nodiscard]] std::string _today() const;

    const std::filesystem::path m_file;
    const WallClock m_clock;

    mutable std::mutex m_mutex;
    State m_state;
    std::string m_load_notice;
    std::string m_write_notice;

    std::mutex m_callback_mutex;
    std::function<void()> m_on_changed;
};

} // namespace brivane
