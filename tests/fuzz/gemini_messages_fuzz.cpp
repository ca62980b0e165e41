// Raw server frames (one a line) into the Gemini client's message handling, with no connection
// and a clock that moves a second after each frame, so that turns end on their timers: nothing
// crashes or trips a sanitizer, and every report is short, valid UTF-8 and free of the key.
#include "common/text.h"
#include "common/timer_scheduler.h"
#include "fuzz_support.h"
#include "gemini/gemini_live_client.h"

#include <atomic>
#include <memory>
#include <string>

namespace {

constexpr const char* KEY = "AIzaSyFuzz0Key1Never2Shown3abcdefghij";
constexpr std::size_t MAX_REPORT_CHARS = 400;

void check_report(const std::string& text)
{
    brivane::fuzz::check_report(text, KEY, MAX_REPORT_CHARS);
}

std::atomic<double>& now()
{
    static std::atomic<double> seconds { 1000.0 };
    return seconds;
}

brivane::TimerScheduler& scheduler()
{
    static brivane::TimerScheduler timers("fuzz-timers", [] { return now().load(); });
    return timers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace brivane;
    GeminiLiveCallbacks callbacks;
    callbacks.on_status = [](const std::string& message, SessionState) { check_report(message); };
    callbacks.on_error = [](const SessionError& error) { check_report(error.text); };
    callbacks.on_diagnostic = [](const std::string& message) {
        brivane::fuzz::require(brivane::is_valid_utf8(message), "a diagnostic is not valid UTF-8");
        brivane::fuzz::require(message.find(KEY) == std::string::npos, "the key reached a diagnostic");
    };
    callbacks.on_response_done
        = [](const Json& usage) { fuzz::require(usage.is_object(), "the usage handed on is not an object"); };
    callbacks.on_audio = [](const std::string& pcm) { fuzz::require(!pcm.empty(), "empty audio handed on"); };

    GeminiLiveClientOptions options;
    options.api_key = KEY;
    GeminiLiveClientEnvironment environment;
    environment.clock = [] { return now().load(); };
    // Not owned: the scheduler lives as long as the process.
    environment.timer_scheduler = std::shared_ptr<TimerScheduler>(&scheduler(), [](TimerScheduler*) {});
    {
        GeminiLiveClient client(options, callbacks, environment);
        fuzz::for_each_line(fuzz::as_text(data, size), [&](std::string frame) {
            client._on_message(std::move(frame), false);
            now() = now().load() + 1.0;
            scheduler().run_due();
        });
        (void)client.send_text("fuzz");
    }
    return 0;
}
