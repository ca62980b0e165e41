// Redaction on arbitrary text with a secret planted in it: the secret never survives, and
// cleaning a cleaned text changes nothing.
#include "fuzz_support.h"
#include "logging/app_logger.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = brivane::fuzz::as_text(data, size);
    const std::string once = brivane::redact(text);
    brivane::fuzz::require(brivane::redact(once) == once, "redacting twice changed the text");

    static const std::string secrets[] = {
        "sk-proj-Q8vN2xLk5TzR7mWp",
        "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q",
    };
    for (const std::string& secret : secrets) {
        const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
        std::string planted(text.substr(0, at));
        planted += ' ';
        planted += secret;
        planted += ' ';
        planted += text.substr(at);
        brivane::fuzz::require(
            brivane::redact(planted).find(secret) == std::string::npos, "a planted secret survived redaction");
    }
    return 0;
}
