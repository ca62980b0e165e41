#include "logging/app_logger.h"

#include <QRegularExpression>
#include <QString>
#include <QTime>
#include <QUrl>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include "common/windows_files.h"
#include "common/windows_text.h"

#include <spdlog/sinks/base_sink.h>
#endif

namespace brivane {

namespace {

constexpr const char* LOGGER_NAME = "ai_brivane";
constexpr const char* LOG_FOLDER = "logs";
constexpr const char* LOG_FILE = "ai_brivane.log";

#ifdef _WIN32
constexpr const char* LINE_BREAK = "\r\n";
#else
constexpr const char* LINE_BREAK = "\n";
#endif

// The process-wide logger and its one file target. The logger writes into a distributing sink
// that stays empty until the first AppLogger manages to open the file, so a later instance can
// still attach it while other threads are already logging.
struct ProcessLog {
    std::mutex mutex; // guards `file_path` and attaching the file
    std::shared_ptr<spdlog::sinks::dist_sink_mt> target;
    std::shared_ptr<spdlog::logger> logger;
    std::filesystem::path file_path;
};

ProcessLog& process_log()
{
    // Never destroyed: lines written while other static objects are torn down still find it.
    static ProcessLog* const log = [] {
        auto* created = new ProcessLog;
        created->target = std::make_shared<spdlog::sinks::dist_sink_mt>();
        created->logger = std::make_shared<spdlog::logger>(LOGGER_NAME, created->target);
        // Debug records only on request: they are many and of use only when something is wrong.
        const char* debug = std::getenv("AI_BRIVANE_DEBUG");
        const bool debug_wanted = debug != nullptr && debug[0] != '\0' && std::string_view(debug) != "0";
        created->logger->set_level(debug_wanted ? spdlog::level::debug : spdlog::level::info);
        created->logger->flush_on(debug_wanted ? spdlog::level::debug : spdlog::level::info);
        // A record that cannot be written (disk full, file locked) is dropped without a word.
        created->logger->set_error_handler([](const std::string&) {});
        try {
            spdlog::register_logger(created->logger);
        } catch (const spdlog::spdlog_ex&) {
            // A logger of that name exists already; ours keeps working unregistered.
        }
        return created;
    }();
    return *log;
}

std::unique_ptr<spdlog::formatter> record_formatter()
{
    // The level name is part of the message, so that its spelling is ours and not spdlog's.
    return std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%d %H:%M:%S,%e %v", spdlog::pattern_time_type::local, LINE_BREAK);
}

#ifdef _WIN32
// spdlog's file sink takes the file name in the ANSI code page, which cannot hold every folder
// name; this sink writes to the owner-only, rotated log file opened through the wide API.
class WideNameFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit WideNameFileSink(std::unique_ptr<WindowsLogFile> file)
        : m_file(std::move(file))
    {
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        if (!m_file->write(std::string_view(formatted.data(), formatted.size()))) {
            throw spdlog::spdlog_ex("cannot write the log file");
        }
    }
    void flush_() override { } // each record reaches the system as it is written

private:
    std::unique_ptr<WindowsLogFile> m_file;
};

std::string path_text(const std::filesystem::path& path)
{
    return path_to_utf8(path);
}

// The runtime library's text for a system error is in the ANSI code page; the log is UTF-8.
std::string error_text(const std::error_code& error)
{
    return error.category() == std::system_category() ? windows_error_text(static_cast<unsigned long>(error.value()))
                                                      : error.message();
}
#else
std::string path_text(const std::filesystem::path& path)
{
    return path.string();
}

std::string error_text(const std::error_code& error)
{
    return error.message();
}
#endif

#ifndef _WIN32
// The log holds transcripts of private conversations: the folder and every log file are the
// owner's alone. A new file is created with that mode before spdlog opens it (also after each
// rotation), and files left by an earlier version are restricted on the way.
std::shared_ptr<spdlog::sinks::sink> make_private_rotating_sink(
    const std::filesystem::path& folder, const std::filesystem::path& file)
{
    (void)::chmod(folder.c_str(), 0700);
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::fchmod(fd, 0600);
            ::close(fd);
        }
    };
    for (std::size_t index = 1; index <= AppLogger::LOG_FILE_BACKUPS; ++index) {
        const auto rotated = spdlog::sinks::rotating_file_sink_mt::calc_filename(file.string(), index);
        (void)::chmod(rotated.c_str(), 0600);
    }
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.string(), AppLogger::LOG_FILE_MAX_BYTES, AppLogger::LOG_FILE_BACKUPS, false, handlers);
}
#endif

QString to_qstring(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string level_name(std::string_view level, spdlog::level::level_enum& spd_level)
{
    if (level == "error") {
        spd_level = spdlog::level::err;
        return "ERROR";
    }
    if (level == "warning") {
        spd_level = spdlog::level::warn;
        return "WARNING";
    }
    spd_level = spdlog::level::info;
    return "INFO";
}

} // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets)
{
    static const QRegularExpression secret_key(QStringLiteral("sk-[A-Za-z0-9_\\-]{8,}"));
    static const QRegularExpression key_assignment(QStringLiteral("OPENAI_API_KEY\\s*=\\s*\\S+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression bearer(QStringLiteral("Bearer\\s+[A-Za-z0-9._\\-]+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    // Google API keys ("AIza" and 35 more characters), e.g. a Gemini key pasted into the typed
    // message box; the same 8-character floor as above keeps short words like "AIzawa" intact.
    static const QRegularExpression google_key(QStringLiteral("AIza[A-Za-z0-9_\\-]{8,}"));
    static const QRegularExpression gemini_assignment(QStringLiteral("GEMINI_API_KEY\\s*=\\s*\\S+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression key_parameter(
        QStringLiteral(R"(([?&]key=)[^&\s]*)"), QRegularExpression::CaseInsensitiveOption);
    static const QString replacement = QStringLiteral("[REDACTED]");
    constexpr qsizetype SHORTEST_SECRET = 4;

    // Longest first, so that a secret is replaced whole before any part of it.
    std::vector<QString> needles;
    for (const auto& secret : secrets) {
        const QString plain = QString::fromStdString(secret);
        needles.push_back(plain);
        needles.push_back(QString::fromLatin1(QUrl::toPercentEncoding(plain)));
    }
    std::sort(needles.begin(), needles.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });

    QString cleaned = to_qstring(text);
    for (const QString& needle : needles) {
        if (needle.size() >= SHORTEST_SECRET) {
            cleaned.replace(needle, replacement);
        }
    }
    cleaned.replace(key_parameter, QStringLiteral("\\1") + replacement);
    cleaned.replace(secret_key, replacement);
    cleaned.replace(key_assignment, replacement);
    cleaned.replace(bearer, replacement);
    cleaned.replace(google_key, replacement);
    cleaned.replace(gemini_assignment, replacement);
    return cleaned.toStdString();
}

AppLogger::AppLogger(const std::filesystem::path& root, Callback callback)
    : m_callback(std::move(callback))
{
    ProcessLog& log = process_log();
    const std::filesystem::path folder = root / LOG_FOLDER;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string folder_error = ec ? "cannot create " + path_text(folder) + ": " + error_text(ec) : std::string();

    std::lock_guard lock(log.mutex);
    if (!log.file_path.empty()) {
        return; // the first instance's file receives this one's lines too
    }
    if (!folder_error.empty()) {
        m_file_error = std::move(folder_error);
    } else {
        const std::filesystem::path file = folder / LOG_FILE;
        try {
#ifdef _WIN32
            std::string error;
            std::unique_ptr<WindowsLogFile> opened
                = WindowsLogFile::open(file, LOG_FILE_MAX_BYTES, LOG_FILE_BACKUPS, &error);
            if (!opened) {
                throw std::runtime_error(error);
            }
            auto sink = std::make_shared<WideNameFileSink>(std::move(opened));
#else
            auto sink = make_private_rotating_sink(folder, file);
#endif
            sink->set_formatter(record_formatter());
            log.target->add_sink(std::move(sink));
            log.file_path = file;
            return;
        } catch (const std::exception& error) {
            m_file_error = "cannot open " + path_text(file) + ": " + error.what();
        }
    }
    // Without a file the program keeps running and the window still shows every line; say once
    // on the console why nothing reaches the disk.
    std::fprintf(stderr, "AI Brivane: log file unavailable (%s)\n", m_file_error.c_str());
}

void AppLogger::write(std::string_view message, std::string_view level)
{
    const std::string cleaned = redact(message);
    spdlog::level::level_enum spd_level = spdlog::level::info;
    std::string record = level_name(level, spd_level);
    record.push_back(' ');
#ifdef _WIN32
    // Continuation lines end the way the record itself does.
    for (const char ch : cleaned) {
        if (ch == '\n' && (record.empty() || record.back() != '\r')) {
            record.push_back('\r');
        }
        record.push_back(ch);
    }
#else
    record += cleaned;
#endif
    process_log().logger->log(spd_level, spdlog::string_view_t(record.data(), record.size()));

    if (m_callback) {
        const std::string line
            = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString() + "  " + cleaned;
        m_callback(line, std::string(level));
    }
}

void AppLogger::write_debug(std::string_view message)
{
    spdlog::logger& logger = *process_log().logger;
    if (!logger.should_log(spdlog::level::debug)) {
        return;
    }
    const std::string record = "DEBUG " + redact(message);
    logger.log(spdlog::level::debug, spdlog::string_view_t(record.data(), record.size()));
}

bool AppLogger::debug_enabled()
{
    return process_log().logger->should_log(spdlog::level::debug);
}

std::filesystem::path AppLogger::log_file_path()
{
    ProcessLog& log = process_log();
    std::lock_guard lock(log.mutex);
    return log.file_path;
}

} // namespace brivane
