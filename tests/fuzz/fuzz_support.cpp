/*
 * Gives the fuzz targets a scratch folder that lasts as long as the process, and one way to stop a
 * run. A failed `require` or `check_report` goes through `fail`. `fail` prints the message, adds
 * the stored input's name if `set_replayed_input` set one, and aborts. `for_each_line` cuts an
 * input into frames at each line feed.
 */
#include "fuzz_support.h"

#include "common/text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace brivane::fuzz {

const std::filesystem::path& scratch_folder()
{
    // A function-local static, so the folder is made once, on the first call.
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "brivane-fuzz.XXXXXX").string();
        // mkdtemp fills in the XXXXXX of `pattern` in place, so `pattern` then holds the new
        // folder's path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("cannot make a scratch folder");
        }
        // The atexit handler cannot capture, so the path is kept in a static it can reach.
        static const std::filesystem::path made = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return made;
    }();
    return folder;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened, or a short write, leaves the stream failed.
    if (!out) {
        fail("cannot write a scratch file");
    }
}

namespace {
std::string& replayed_input()
{
    static std::string name;
    return name;
}
} // namespace

void set_replayed_input(std::string name)
{
    replayed_input() = std::move(name);
}

void fail(const char* what)
{
    if (replayed_input().empty()) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
    } else {
        std::fprintf(stderr, "fuzz check failed: %s (stored input %s)\n", what, replayed_input().c_str());
    }
    std::abort();
}

void check_report(const std::string& text, std::string_view key, std::size_t max_chars)
{
    require(is_valid_utf8(text), "a report is not valid UTF-8");
    require(text.find(key) == std::string::npos, "the key reached a report");
    require(code_point_count(text) <= max_chars, "a report is too long");
}

void for_each_line(std::string_view input, const std::function<void(std::string)>& frame)
{
    std::size_t begin = 0;
    // Uses `<=` so that empty input still yields one empty line, and so does a trailing line feed:
    // "a\nb\n" gives "a", "b" and "".
    while (begin <= input.size()) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        frame(std::string(input.substr(begin, end - begin)));
        begin = end + 1;
    }
}

} // namespace brivane::fuzz
