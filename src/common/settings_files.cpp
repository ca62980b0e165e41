#include "common/settings_files.h"

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "common/text.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brivane {

namespace {

constexpr std::size_t MAX_KEY_LENGTH = 512;

// Line boundaries as Python's str.splitlines() knows them, so that a key file edited anywhere
// splits the same way.
bool is_line_boundary(char32_t c)
{
    switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        const char32_t c = decode_utf8(text, pos);
        if (!is_line_boundary(c)) {
            continue;
        }
        lines.push_back(text.substr(start, before - start));
        if (c == U'\r' && pos < text.size() && text[pos] == '\n') {
            ++pos;
        }
        start = pos;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

std::string strip_quotes(std::string_view text)
{
    const auto is_quote = [](char c) { return c == '"' || c == '\''; };
    while (!text.empty() && is_quote(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_quote(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string key_from_file(std::string_view variable, const std::filesystem::path& key_file)
{
    std::error_code ec;
    if (!std::filesystem::exists(key_file, ec)) {
        return {};
    }
    std::string bytes;
    if (!read_whole_file(key_file, bytes) || !is_valid_utf8(bytes)) {
        return {};
    }
    for (const std::string_view raw_line : split_lines(bytes)) {
        const std::string line = trim_white_space(raw_line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        if (trim_white_space(std::string_view(line).substr(0, equals)) == variable) {
            return strip_quotes(trim_white_space(std::string_view(line).substr(equals + 1)));
        }
    }
    return {};
}

} // namespace

SettingsFileContent read_settings_file(const std::filesystem::path& path, std::string_view fallback)
{
    SettingsFileContent content;
    const std::string name = path.filename().string();
    std::filesystem::path kept = path;
    kept += ".bad";
    std::string bytes;
    std::string error;
    const ReadProblem read = read_regular_file(path, SETTINGS_FILE_LIMIT_BYTES, bytes, &error);
    switch (read) {
    case ReadProblem::none:
        break;
    case ReadProblem::missing:
        return content;
    case ReadProblem::unreadable:
        content.notice = name + " could not be read (" + error + "); " + std::string(fallback)
            + ", and the file was left as it is";
        return content;
    case ReadProblem::not_regular:
    case ReadProblem::too_large: {
        // Not read at all; moved aside whole, so that the next save neither waits on it nor
        // destroys it.
        content.notice = name + " was not read because it is "
            + (read == ReadProblem::too_large ? "1 MB or larger" : "not a regular file") + "; " + std::string(fallback);
        std::error_code ec;
        std::filesystem::rename(path, kept, ec);
        content.notice += ec ? ", and it could not be moved aside (" + ec.message() + ")"
                             : ", and it was moved aside as " + name + ".bad";
        return content;
    }
    }
    const char* problem = nullptr;
    if (!is_valid_utf8(bytes)) {
        problem = "it is not valid UTF-8 text";
    } else if (std::optional<Json> value = parse_json_text(bytes); !value) {
        problem = "it is not valid JSON";
    } else if (!value->is_object()) {
        problem = "it does not hold a JSON object";
    } else {
        content.value = std::move(*value);
        return content;
    }
    if (trim_white_space(bytes).empty()) {
        return content; // nothing the user could lose
    }

    std::filesystem::path temp = path;
    temp += ".bad.tmp";
    content.notice = name + " could not be read because " + problem + "; " + std::string(fallback);
    std::string earlier_copy;
    if (read_regular_file(kept, SETTINGS_FILE_LIMIT_BYTES, earlier_copy) == ReadProblem::none
        && earlier_copy == bytes) {
        // Read again before the next save (a ledger is read at every refresh): the copy is there.
        content.notice += ", and the file was kept as " + name + ".bad";
        return content;
    }
    try {
        write_file_atomically(kept, temp, bytes);
        content.notice += ", and the file was kept as " + name + ".bad";
    } catch (const std::exception& error) {
        content.notice += ", and no copy could be kept (" + std::string(error.what()) + "); the next save replaces it";
    }
    return content;
}

std::string settings_file_bytes(const Json& value)
{
    // Texts are valid UTF-8 everywhere in the program; replacing any stray byte keeps a save from
    // failing over one damaged character.
    std::string bytes = value.dump(2, ' ', false, Json::error_handler_t::replace);
    bytes.push_back('\n');
    return bytes;
}

std::string read_api_key(std::string_view variable, const std::filesystem::path& key_file)
{
    try {
        const std::string name(variable);
        std::string from_environment = trim_white_space(qEnvironmentVariable(name.c_str()).toStdString());
        if (!from_environment.empty()) {
            return from_environment;
        }
        return key_from_file(variable, key_file);
    } catch (const std::exception&) {
        return {};
    }
}

std::string checked_api_key(std::string_view key, std::string_view missing_message, std::string_view invalid_message)
{
    std::string trimmed = trim_white_space(key);
    if (trimmed.empty()) {
        throw std::invalid_argument(std::string(missing_message));
    }
    bool acceptable = code_point_count(trimmed) <= MAX_KEY_LENGTH && is_valid_utf8(trimmed);
    std::size_t pos = 0;
    while (acceptable && pos < trimmed.size()) {
        const char32_t c = decode_utf8(trimmed, pos);
        acceptable = c >= 32 && c != U'=' && !is_white_space(c);
    }
    if (!acceptable) {
        throw std::invalid_argument(std::string(invalid_message));
    }
    return trimmed;
}

void write_key_file(const std::filesystem::path& key_file, const std::filesystem::path& temp_path,
    std::string_view comment_line, std::string_view variable, std::string_view key)
{
    std::string bytes;
    bytes.append(comment_line).append("\n").append(variable).append("=").append(key).append("\n");
    write_file_atomically(key_file, temp_path, bytes, FileAccess::OwnerOnly);
}

} // namespace brivane
