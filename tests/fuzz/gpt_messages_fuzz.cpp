// Raw server frames (one a line) into the GPT client's message handling, with no connection:
// nothing crashes or trips a sanitizer, and every report is short, valid UTF-8 and free of the key.
#include "common/text.h"
#include "fuzz_support.h"
#include "gpt/realtime_client.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* KEY = "sk-proj-Fuzz0Key1Never2Shown3";
// Prefix, the longest failure text a frame may put into a report, and some room.
constexpr std::size_t MAX_REPORT_CHARS = 400;

void check_report(const std::string& text)
{
    brivane::fuzz::require(brivane::is_valid_utf8(text), "a report is not valid UTF-8");
    brivane::fuzz::require(text.find(KEY) == std::string::npos, "the key reached a report");
    brivane::fuzz::require(brivane::code_point_count(text) <= MAX_REPORT_CHARS, "a report is too long");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace brivane;
    RealtimeClientCallbacks callbacks;
    callbacks.on_status = [](const std::string& message, SessionState) { check_report(message); };
    callbacks.on_error = [](const std::string& message) { check_report(message); };
    callbacks.on_response_done
        = [](const Json& usage) { fuzz::require(usage.is_object(), "the usage handed on is not an object"); };
    callbacks.on_audio = [](const std::string& pcm) { fuzz::require(!pcm.empty(), "empty audio handed on"); };

    RealtimeClientConfig config;
    config.api_key = KEY;
    config.model = "gpt-realtime";
    config.voice = "marin";
    RealtimeClient client(config, callbacks);

    const std::string_view input = fuzz::as_text(data, size);
    std::size_t begin = 0;
    while (begin <= input.size()) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        client._on_message(std::string(input.substr(begin, end - begin)), false);
        begin = end + 1;
    }
    // What the frames left behind is used as a session would use it.
    (void)client.truncate_last_response(100);
    (void)client.request_proactive_comment("memo");
    return 0;
}
