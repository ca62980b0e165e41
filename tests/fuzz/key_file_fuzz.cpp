// The key-file reader on arbitrary bytes: never throws, and a key it returns
// reads as UTF-8 without line breaks; a key the store accepts is read back from what it wrote.
#include "common/settings_files.h"
#include "common/text.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ::unsetenv("BRIVANE_FUZZ_API_KEY");
    const auto file = brivane::fuzz::scratch_folder() / ".env";
    brivane::fuzz::write_bytes(file, brivane::fuzz::as_text(data, size));
    const std::string key = brivane::read_api_key("BRIVANE_FUZZ_API_KEY", file);
    brivane::fuzz::require(brivane::is_valid_utf8(key), "the key is not UTF-8");
    brivane::fuzz::require(key.find('\n') == std::string::npos, "the key holds a line break");

    // A key that passes the store's check is written and read back unchanged.
    try {
        const std::string stored = brivane::checked_api_key(brivane::fuzz::as_text(data, size), "missing", "invalid");
        const auto written = brivane::fuzz::scratch_folder() / ".written.env";
        brivane::write_key_file(
            written, brivane::fuzz::scratch_folder() / ".written.env.tmp", "# comment", "BRIVANE_FUZZ_API_KEY", stored);
        // Reading strips quote characters around the value, so a quoted key comes back without them
        // and otherwise exactly as stored.
        const std::string reread = brivane::read_api_key("BRIVANE_FUZZ_API_KEY", written);
        std::string_view expected = stored;
        expected.remove_prefix(std::min(expected.find_first_not_of("'\""), expected.size()));
        expected.remove_suffix(expected.size() - (expected.find_last_not_of("'\"") + 1));
        brivane::fuzz::require(reread == expected, "a stored key read back as something else");
    } catch (const std::invalid_argument&) {
        // refused keys are never written
    }
    return 0;
}
