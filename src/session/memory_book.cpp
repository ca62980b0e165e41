#include "session/memory_book.h"

#include "common/application_root.h"
#include "common/atomic_file.h"
#include "common/converters.h"
#include "common/json_text.h"
#include "common/settings_files.h"
#include "common/text.h"
#include "logging/app_logger.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <utility>

namespace brivane {

namespace {

constexpr std::size_t MAX_ID_CHARS = 64;

// The process's log is open already when a page or a session uses the book.
void log_warning(const std::string& line)
{
    AppLogger(application_root()).write(line, "warning");
}

// One line of plain text: white space runs become single spaces (a note never starts a line of
// its own in the instructions), cut on a code-point boundary.
std::string clean_text(std::string_view text, std::size_t max_chars)
{
    return trim_white_space(truncate_code_points(collapse_white_space(text), max_chars));
}

bool is_date(const std::string& date)
{
    return date.size() == 10 && QDate::fromString(QString::fromStdString(date), Qt::ISODate).isValid();
}

std::size_t entry_chars(const MemoryEntry& entry)
{
    return code_point_count(entry.text) + code_point_count(entry.game);
}

// Drops the oldest model-written entries first, then the oldest of the player's own, until the
// book is within its bounds: the player's own lines outlive the model's.
void keep_within_bounds(std::vector<MemoryEntry>& entries)
{
    std::size_t total = std::accumulate(entries.begin(), entries.end(), std::size_t { 0 },
        [](std::size_t sum, const MemoryEntry& entry) { return sum + entry_chars(entry); });
    while (!entries.empty() && (entries.size() > MemoryBook::MAX_ENTRIES || total > MemoryBook::MAX_BOOK_CHARS)) {
        auto victim = std::find_if(entries.begin(), entries.end(),
            [](const MemoryEntry& entry) { return entry.source == MemorySource::model; });
        if (victim == entries.end()) {
            victim = entries.begin();
        }
        total -= entry_chars(*victim);
        entries.erase(victim);
    }
}

// An entry as stored, or nothing when one of its fields is missing or of the wrong kind.
std::optional<MemoryEntry> entry_from_json(const Json& item)
{
    if (!item.is_object()) {
        return std::nullopt;
    }
    const Json& id = json_field(item, "id");
    const Json& date = json_field(item, "date");
    const Json& game = json_field(item, "game");
    const Json& text = json_field(item, "text");
    const Json& source = json_field(item, "source");
    if (!id.is_string() || !date.is_string() || !(game.is_null() || game.is_string()) || !text.is_string()
        || !source.is_string()) {
        return std::nullopt;
    }
    MemoryEntry entry;
    entry.id = id.get<std::string>();
    entry.date = date.get<std::string>();
    entry.game = game.is_string() ? clean_text(game.get<std::string>(), MemoryBook::MAX_GAME_CHARS) : std::string();
    entry.text = clean_text(text.get<std::string>(), MemoryBook::MAX_ENTRY_CHARS);
    const std::optional<MemorySource> from = memory_source_from_name(source.get<std::string>());
    if (entry.id.empty() || code_point_count(entry.id) > MAX_ID_CHARS || !is_date(entry.date) || entry.text.empty()
        || !from) {
        return std::nullopt;
    }
    entry.source = *from;
    return entry;
}

Json entry_to_json(const MemoryEntry& entry)
{
    Json item = Json::object();
    item["id"] = entry.id;
    item["date"] = entry.date;
    item["game"] = entry.game;
    item["text"] = entry.text;
    item["source"] = std::string(memory_source_name(entry.source));
    return item;
}

bool id_taken(const std::vector<MemoryEntry>& entries, const std::string& id)
{
    return std::any_of(entries.begin(), entries.end(), [&id](const MemoryEntry& entry) { return entry.id == id; });
}

std::string new_id(const std::vector<MemoryEntry>& entries)
{
    while (true) {
        std::string id = QUuid::createUuid().toString(QUuid::Id128).left(16).toStdString();
        if (!id_taken(entries, id)) {
            return id;
        }
    }
}

} // namespace

std::string_view memory_source_name(MemorySource source)
{
    return source == MemorySource::player ? "player" : "model";
}

std::optional<MemorySource> memory_source_from_name(std::string_view name)
{
    if (name == "model") {
        return MemorySource::model;
    }
    if (name == "player") {
        return MemorySource::player;
    }
    return std::nullopt;
}

MemoryBook::MemoryBook(std::filesystem::path file, WallClock clock)
    : m_file(std::move(file))
    , m_clock(std::move(clock))
{
    _load();
}

void MemoryBook::_load()
{
    const std::string name = m_file.filename().string();
    std::filesystem::path kept = m_file;
    kept += ".bad";
    const std::string kept_name = kept.filename().string();

    // The whole file is unusable: it goes aside under the .bad name, so that the next change
    // cannot overwrite what the player had, and the book starts empty.
    const auto put_aside = [&](const std::string& problem) {
        std::error_code ec;
        std::filesystem::remove(kept, ec);
        std::filesystem::rename(m_file, kept, ec);
        if (ec) {
            log_warning(name + " could not be read because " + problem
                + "; the memory book starts empty, and the file could not be moved aside (" + ec.message() + ")");
            m_load_notice = "思い出のファイルが壊れていて、別の名前で残すこともできませんでした。空の状態で始めます。";
            return;
        }
        log_warning(name + " could not be read because " + problem
            + "; the memory book starts empty, and the file was kept as " + kept_name);
        m_load_notice = "思い出のファイルが壊れていたため、" + kept_name + " として残し、空の状態で始めました。";
    };

    std::string bytes;
    std::string error;
    switch (read_regular_file(m_file, SETTINGS_FILE_LIMIT_BYTES, bytes, &error)) {
    case ReadProblem::none:
        break;
    case ReadProblem::missing:
        return;
    case ReadProblem::unreadable:
        log_warning(name + " could not be read (" + error + "); the memory book starts empty");
        m_load_notice = "思い出のファイルを読めませんでした（" + error + "）。空の状態で始めます。";
        return;
    case ReadProblem::not_regular:
        put_aside("it is not a regular file");
        return;
    case ReadProblem::too_large:
        put_aside("it is 1 MB or larger");
        return;
    }

    if (!is_valid_utf8(bytes)) {
        put_aside("it is not valid UTF-8 text");
        return;
    }
    const std::optional<Json> root = parse_json_text(bytes);
    if (!root) {
        put_aside("it is not valid JSON");
        return;
    }
    if (!root->is_object()) {
        put_aside("it does not hold a JSON object");
        return;
    }
    const Json& version = json_field(*root, "version");
    const Json& enabled = json_field(*root, "enabled");
    const Json& entries = json_field(*root, "entries");
    if (!(version.is_null() || (version.is_number() && version.get<double>() == FILE_VERSION))) {
        put_aside("its version is not " + std::to_string(FILE_VERSION));
        return;
    }
    if (!(enabled.is_null() || enabled.is_boolean()) || !(entries.is_null() || entries.is_array())) {
        put_aside("its fields have the wrong types");
        return;
    }

    m_state.enabled = enabled.is_boolean() ? enabled.get<bool>() : true;
    std::size_t dropped = 0;
    for (const Json& item : entries.is_array() ? entries : Json::array()) {
        std::optional<MemoryEntry> entry = entry_from_json(item);
        if (!entry) {
            ++dropped;
            continue;
        }
        if (id_taken(m_state.entries, entry->id)) {
            entry->id = new_id(m_state.entries);
        }
        m_state.entries.push_back(std::move(*entry));
    }
    keep_within_bounds(m_state.entries);
    if (dropped == 0) {
        return;
    }

    // The good entries stay; the file as it was is kept beside, since the next change rewrites it.
    const std::string count = std::to_string(dropped);
    std::filesystem::path temp = kept;
    temp += ".tmp";
    try {
        write_file_atomically(kept, temp, bytes, FileAccess::OwnerOnly);
        log_warning(
            count + " entries of " + name + " could not be read and were left out; the file was kept as " + kept_name);
        m_load_notice = "思い出のうち" + count + "件が壊れていたため読み込みませんでした。元のファイルは " + kept_name
            + " として残してあります。";
    } catch (const std::exception& failure) {
        log_warning(count + " entries of " + name + " could not be read and were left out; no copy could be kept ("
            + failure.what() + ")");
        m_load_notice = "思い出のうち" + count + "件が壊れていたため読み込みませんでした。";
    }
}

bool MemoryBook::enabled() const
{
    std::lock_guard lock(m_mutex);
    return m_state.enabled;
}

bool MemoryBook::set_enabled(bool enabled)
{
    bool written = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_state.enabled == enabled) {
            return true;
        }
        State next = m_state;
        next.enabled = enabled;
        written = _commit_locked(std::move(next));
    }
    _notify();
    return written;
}

std::vector<MemoryEntry> MemoryBook::entries() const
{
    std::lock_guard lock(m_mutex);
    return m_state.entries;
}

bool MemoryBook::add(MemoryEntry entry)
{
    entry.text = clean_text(entry.text, MAX_ENTRY_CHARS);
    entry.game = clean_text(entry.game, MAX_GAME_CHARS);
    if (entry.text.empty()) {
        return false;
    }
    if (!is_date(entry.date)) {
        entry.date = _today();
    }
    bool written = false;
    {
        std::lock_guard lock(m_mutex);
        State next = m_state;
        if (entry.id.empty() || code_point_count(entry.id) > MAX_ID_CHARS || id_taken(next.entries, entry.id)) {
            entry.id = new_id(next.entries);
        }
        next.entries.push_back(std::move(entry));
        keep_within_bounds(next.entries);
        written = _commit_locked(std::move(next));
    }
    _notify();
    return written;
}

bool MemoryBook::edit(const std::string& id, std::string text)
{
    text = clean_text(text, MAX_ENTRY_CHARS);
    if (text.empty()) {
        return false;
    }
    bool written = false;
    {
        std::lock_guard lock(m_mutex);
        State next = m_state;
        const auto found = std::find_if(
            next.entries.begin(), next.entries.end(), [&id](const MemoryEntry& e) { return e.id == id; });
        if (found == next.entries.end()) {
            return false;
        }
        found->text = std::move(text);
        found->source = MemorySource::player;
        keep_within_bounds(next.entries);
        written = _commit_locked(std::move(next));
    }
    _notify();
    return written;
}

bool MemoryBook::remove(const std::string& id)
{
    bool written = false;
    {
        std::lock_guard lock(m_mutex);
        State next = m_state;
        if (std::erase_if(next.entries, [&id](const MemoryEntry& e) { return e.id == id; }) == 0) {
            return false;
        }
        written = _commit_locked(std::move(next));
    }
    _notify();
    return written;
}

bool MemoryBook::clear()
{
    bool written = false;
    {
        std::lock_guard lock(m_mutex);
        State next = m_state;
        next.entries.clear();
        written = _commit_locked(std::move(next));
    }
    _notify();
    return written;
}

std::string MemoryBook::notes_for_instructions(std::size_t max_chars) const
{
    std::lock_guard lock(m_mutex);
    if (!m_state.enabled) {
        return {};
    }
    std::string notes;
    std::size_t used = 0;
    for (auto entry = m_state.entries.rbegin(); entry != m_state.entries.rend(); ++entry) {
        std::string line = "- " + entry->date;
        if (!entry->game.empty()) {
            line += "（" + entry->game + "）";
        }
        line += ": " + entry->text;
        const std::size_t needed = code_point_count(line) + (notes.empty() ? 0 : 1);
        if (used + needed > max_chars) {
            break;
        }
        if (!notes.empty()) {
            notes += '\n';
        }
        notes += line;
        used += needed;
    }
    return notes;
}

std::string MemoryBook::notice() const
{
    std::lock_guard lock(m_mutex);
    if (m_load_notice.empty() || m_write_notice.empty()) {
        return m_load_notice + m_write_notice;
    }
    return m_load_notice + "\n" + m_write_notice;
}

void MemoryBook::set_on_changed(std::function<void()> on_changed)
{
    std::lock_guard lock(m_callback_mutex);
    m_on_changed = std::move(on_changed);
}

bool MemoryBook::_commit_locked(State next)
{
    Json entries = Json::array();
    for (const MemoryEntry& entry : next.entries) {
        entries.push_back(entry_to_json(entry));
    }
    Json root = Json::object();
    root["version"] = FILE_VERSION;
    root["enabled"] = next.enabled;
    root["entries"] = std::move(entries);
    std::filesystem::path temp = m_file;
    temp += ".tmp";
    try {
        write_file_atomically(m_file, temp, settings_file_bytes(root), FileAccess::OwnerOnly);
    } catch (const std::exception& failure) {
        log_warning(std::string("The memory book could not be saved: ") + failure.what());
        m_write_notice
            = std::string("思い出を保存できませんでした。変更は反映されていません（") + failure.what() + "）";
        return false;
    }
    m_write_notice.clear();
    m_state = std::move(next);
    return true;
}

void MemoryBook::_notify()
{
    std::lock_guard lock(m_callback_mutex);
    if (m_on_changed) {
        m_on_changed();
    }
}

std::string MemoryBook::_today() const
{
    const auto ms = static_cast<qint64>(std::llround(m_clock() * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(ms).date().toString(Qt::ISODate).toStdString();
}

} // namespace brivane
