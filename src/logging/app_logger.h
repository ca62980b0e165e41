#pragma once
// The program's one log. Every AppLogger shares the process-wide logger "ai_brivane", whose single
// file target ("ai_brivane.log" in the folder "logs", owner-only, rotated by size) is opened by
// the first AppLogger constructed in the process; later instances write into that same file.
// `write` may be called from any thread: each record is written whole and flushed before it
// returns, then the instance's display callback (if any) runs on the calling thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brivane {

// The program's one redaction: replaces with "[REDACTED]" every credential it can recognise:
// each of `secrets` (as it is and percent-encoded; texts shorter than 4 characters are left alone,
// replacing them would garble ordinary words), the value of a "key" parameter in a URL query,
// OpenAI secret keys, OPENAI_API_KEY assignments, Bearer credentials, Google API keys and
// GEMINI_API_KEY assignments.
[[nodiscard]] std::string redact(std::string_view text, const std::vector<std::string>& secrets = {});

class AppLogger {
public:
    // The file is rotated at this size, keeping this many older files beside it
    // (ai_brivane.1.log is the newest of them), so hours of sessions cannot fill a disk.
    static constexpr std::size_t LOG_FILE_MAX_BYTES = 10U * 1024U * 1024U;
    static constexpr std::size_t LOG_FILE_BACKUPS = 3;

    // Receives the display line ("HH:MM:SS  message") and the level exactly as given to `write`.
    using Callback = std::function<void(const std::string& line, const std::string& level)>;

    // Creates `root`/logs when missing. When the process has no log file yet, opens
    // `root`/logs/ai_brivane.log for appending. Never throws: when the folder or the file cannot be
    // made (a read-only folder), records go nowhere but the callback still receives every line,
    // and `file_error` says why.
    explicit AppLogger(const std::filesystem::path& root, Callback callback = {});

    // Cleans `message` with `redact` and writes it at ERROR for "error", WARNING for "warning",
    // INFO for anything else. A record that cannot be written is dropped silently.
    void write(std::string_view message, std::string_view level = "info");

    // Any other value is written as its stream text (numbers, paths, ...).
    template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view>) void write(
        const T& message, std::string_view level = "info")
    {
        std::ostringstream text;
        text << message;
        write(std::string_view(text.str()), level);
    }

    // Troubleshooting detail (such as the sound libraries' own messages): cleaned like every record
    // and written as a DEBUG record to the log file only, never to a window, when the environment
    // variable AI_BRIVANE_DEBUG was set (and not "0") as the log was first used; otherwise dropped.
    static void write_debug(std::string_view message);
    // Whether DEBUG records reach the log (AI_BRIVANE_DEBUG): diagnostics that cost a little to
    // gather ask first.
    [[nodiscard]] static bool debug_enabled();

    // Empty when this instance writes to a log file; otherwise why it could not open one.
    [[nodiscard]] const std::string& file_error() const { return m_file_error; }

    // The log file that receives the process's records (empty when there is none).
    [[nodiscard]] static std::filesystem::path log_file_path();

private:
    Callback m_callback;
    std::string m_file_error;
};

} // namespace brivane
