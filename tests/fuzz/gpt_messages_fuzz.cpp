// Raw server frames (one a line) into the GPT client's message handling, with no connection:
// nothing crashes or trips a sanitizer, and every report is short, valid UTF-8 and free of the key.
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
    brivane::fuzz::check_report(text, KEY, MAX_REPORT_CHARS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace brivane;
    RealtimeClientCallbacks callbacks;
    callbacks.on_status = [](const std::string& message, SessionState) { check_report(message); };
    callbacks.on_error = [](const SessionError& error) { check_report(error.text); };
    callbacks.on_response_done
        = [](const Json& usage) { fuzz::require(usage.is_object(), "the usage handed on is not an object"); };
    callbacks.on_audio = [](const std::string& pcm) { fuzz::require(!pcm.empty(), "empty audio handed on"); };

    RealtimeClientConfig config;
    config.api_key = KEY;
    config.model = "gpt-realtime";
    config.voice = "marin";
    RealtimeClient client(config, callbacks);

    fuzz::for_each_line(
        fuzz::as_text(data, size), [&](std::string frame) { client._on_message(std::move(frame), false); });
    // What the frames left behind is used as a session would use it.
    (void)client.truncate_last_response(100);
    (void)client.request_proactive_comment("memo");
    return 0;
}
