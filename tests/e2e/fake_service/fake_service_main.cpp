// brivane-fake-service: one of the in-process fake provider services (OpenAI Realtime or Gemini
// Live) as a stand-alone process, for runs of the whole program from scripts and benchmarks.
//
//   brivane-fake-service gpt|gemini [--record FILE] [--brief] [--auto-reply]
//
// It listens on 127.0.0.1 with the test certificate and prints, one per line and flushed:
//   url wss://localhost:<port>
//   ca <the test CA file to point AI_BRIVANE_CA_FILE at>
// and, for gemini, the text-generation endpoint the end-of-session summary is asked of:
//   text_url https://localhost:<port>   (for AI_BRIVANE_GEMINI_TEXT_URL)
// Every message it receives is appended to FILE as one JSON line
//   {"t": <CLOCK_MONOTONIC seconds>, "connection": <n>, "message": <the message>}
// With --brief, every string of more than 1024 characters (audio and images, base64) is recorded
// as {"elided_chars": <length>, "base64_bytes": <the bytes it decodes to>}, so that hours of
// microphone audio make a small file. A request to the Gemini text endpoint is recorded as its body,
// with "connection": 0.
// Commands are read from standard input, one per line; each answers "ok <t>" (the monotonic time
// just before it acted) or "failed <reason>":
//   turn [reply_ms]   the player speaks and the model answers with a loud tone of reply_ms
//                     milliseconds (default 1000)
//   event <json>      sends one server event (Gemini: one server message) as it is
//   close <code>      closes the newest connection with this close code
//   raw <text>        sends <text> as it is, as one frame (Gemini: binary), e.g. a broken message
//   drop              drops the newest connection's TCP connection without a close frame
//   summary <text>    (GPT) the text answer to an out-of-band response.create (the memory
//                     summary) from now on; "\n" in <text> is a line break
//   summary withhold  (GPT) out-of-band requests are recorded but never answered
//   totals            answers "ok <t> <json>": what the service has sent that a cost estimate
//                     counts, on one line: GPT {"usage": {<each numeric usage field of every
//                     response.done, summed; nested ones as "input_token_details.audio_tokens">},
//                     "replies": n}; Gemini {"output_audio_bytes": n, "output_audio_rate": Hz,
//                     "replies": n, "summary": {"requests": n, "input_tokens": n, "output_tokens": n}}
//                     (summary: what the text endpoint received and the token counts it answered)
//   summary <text>    (Gemini) the text endpoint answers summary requests with <text>
//   summary withhold  (Gemini) the text endpoint leaves summary requests unanswered
//   quit              ends the process (so does the end of standard input)
// --auto-reply (Gemini) answers every typed message with a reply of 600 ms.

#include "support/fake_live_server.h"
#include "support/fake_realtime_server.h"
#include "support/fake_text_generation_server.h"
#include "support/tls_test_certificates.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>

namespace {

using brivane::Json;
using brivane::test::FakeLiveServer;
using brivane::test::FakeRealtimeServer;
using brivane::test::FakeTextGenerationServer;

double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr std::size_t BRIEF_STRING_CHARS = 1024;

// Bytes that a base64 text of `text.size()` characters decodes to.
std::int64_t base64_bytes(const std::string& text)
{
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    return static_cast<std::int64_t>(text.size() / 4 * 3) - static_cast<std::int64_t>(padding);
}

void elide_long_strings(Json& value)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > BRIEF_STRING_CHARS) {
            value = Json { { "elided_chars", text.size() }, { "base64_bytes", base64_bytes(text) } };
        }
    } else if (value.is_structured()) {
        for (auto& item : value) {
            elide_long_strings(item);
        }
    }
}

// Sums every numeric field of a usage object, nested objects under "outer.inner" names.
void add_usage(Json& totals, const Json& usage, const std::string& prefix = {})
{
    if (!usage.is_object()) {
        return;
    }
    for (const auto& [key, value] : usage.items()) {
        const std::string name = prefix.empty() ? key : prefix + "." + key;
        if (value.is_number()) {
            totals[name] = totals.value(name, 0.0) + value.get<double>();
        } else if (value.is_object()) {
            add_usage(totals, value, name);
        }
    }
}

// Appends received messages as JSON lines; shared by the server thread's hooks.
class Recorder {
public:
    void set_brief(bool brief) { m_brief = brief; }
    bool open(const std::string& path)
    {
        m_file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        return m_file.is_open();
    }
    void record(int connection, const std::string& text)
    {
        const double t = monotonic_seconds();
        std::lock_guard lock(m_mutex);
        if (!m_file.is_open()) {
            return;
        }
        Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded()) {
            message = text;
        }
        if (m_brief) {
            elide_long_strings(message);
        }
        m_file << Json { { "t", t }, { "connection", connection }, { "message", std::move(message) } }.dump(
            -1, ' ', false, Json::error_handler_t::replace)
               << '\n';
        m_file.flush();
    }

private:
    std::mutex m_mutex;
    std::ofstream m_file;
    bool m_brief = false;
};

class RecordingRealtimeServer final : public FakeRealtimeServer {
public:
    explicit RecordingRealtimeServer(Recorder& recorder)
        : m_recorder(recorder)
    {
    }
    ~RecordingRealtimeServer() override { stop(); }

protected:
    void on_text(int id, const std::string& text) override
    {
        m_recorder.record(id, text);
        FakeRealtimeServer::on_text(id, text);
    }

private:
    Recorder& m_recorder;
};

class RecordingLiveServer final : public FakeLiveServer {
public:
    explicit RecordingLiveServer(Recorder& recorder)
        : m_recorder(recorder)
    {
    }
    ~RecordingLiveServer() override { stop(); }

protected:
    void on_text(int id, const std::string& text) override
    {
        m_recorder.record(id, text);
        FakeLiveServer::on_text(id, text);
    }
    void on_binary(int id, const std::string& bytes) override
    {
        m_recorder.record(id, bytes);
        FakeLiveServer::on_binary(id, bytes);
    }

private:
    Recorder& m_recorder;
};

// A loud 440 Hz tone at 24 kHz, PCM16: easy to find in a recording of the output device.
std::string loud_tone(int milliseconds)
{
    const int samples = 24 * milliseconds;
    std::string pcm(static_cast<std::size_t>(samples) * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 24000.0));
        std::memcpy(pcm.data() + 2 * i, &value, 2);
    }
    return pcm;
}

// "\n" (backslash, n) as a line break: a command is one line.
std::string with_line_breaks(const std::string& text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            result += '\n';
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// "summary <text>" / "summary withhold" for the Gemini text endpoint.
bool script_gemini_summary(FakeTextGenerationServer& text_server, std::string argument)
{
    if (!argument.empty() && argument.front() == ' ') {
        argument.erase(0, 1);
    }
    if (argument.empty()) {
        return false;
    }
    if (argument == "withhold") {
        text_server.withhold(true);
    } else {
        text_server.set_reply(with_line_breaks(argument));
        text_server.withhold(false);
    }
    return true;
}

int usage()
{
    std::fputs("usage: brivane-fake-service gpt|gemini [--record FILE] [--brief] [--auto-reply]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    const std::string provider = argv[1];
    if (provider != "gpt" && provider != "gemini") {
        return usage();
    }
    std::string record_path;
    bool auto_reply = false;
    bool brief = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--record" && i + 1 < argc) {
            record_path = argv[++i];
        } else if (option == "--auto-reply") {
            auto_reply = true;
        } else if (option == "--brief") {
            brief = true;
        } else {
            return usage();
        }
    }

    brivane::test::ensure_core_application();
    Recorder recorder;
    recorder.set_brief(brief);
    if (!record_path.empty() && !recorder.open(record_path)) {
        std::fprintf(stderr, "brivane-fake-service: cannot write %s\n", record_path.c_str());
        return 1;
    }

    std::unique_ptr<RecordingRealtimeServer> gpt;
    std::unique_ptr<RecordingLiveServer> gemini;
    std::unique_ptr<FakeTextGenerationServer> gemini_text;
    brivane::test::FakeTlsServer* server = nullptr;
    if (provider == "gpt") {
        gpt = std::make_unique<RecordingRealtimeServer>(recorder);
        server = gpt.get();
    } else {
        gemini = std::make_unique<RecordingLiveServer>(recorder);
        if (auto_reply) {
            gemini->set_auto_reply(brivane::test::LiveReply {});
        }
        server = gemini.get();
        gemini_text = std::make_unique<FakeTextGenerationServer>();
        gemini_text->set_on_request(
            [&recorder](const brivane::test::TextGenerationRequest& request) { recorder.record(0, request.body); });
    }
    if (!server->start() || (gemini_text && !gemini_text->start())) {
        std::fputs("brivane-fake-service: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::cout << "url " << server->base_url() << '\n' << "ca " << brivane::test::test_ca_file() << '\n';
    if (gemini_text) {
        std::cout << "text_url " << gemini_text->base_url() << '\n';
    }
    std::cout << std::flush;

    // Voice the Gemini fake has sent in replies (the GPT fake keeps its own record of what it sent).
    std::int64_t gemini_audio_bytes = 0;
    std::int64_t gemini_replies = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command.empty()) {
            continue;
        }
        if (command == "quit") {
            break;
        }
        const double t = monotonic_seconds();
        bool done = false;
        std::string reason = "no open connection";
        if (command == "turn") {
            int reply_ms = 1000;
            words >> reply_ms;
            reply_ms = std::clamp(reply_ms, 0, 60000);
            if (gpt) {
                FakeRealtimeServer::SpokenTurn turn;
                turn.reply_pcm = loud_tone(reply_ms);
                done = gpt->play_spoken_turn(turn);
            } else {
                brivane::test::LiveReply reply;
                reply.audio_ms = reply_ms;
                done = gemini->send_reply(reply);
                if (done) {
                    gemini_audio_bytes += static_cast<std::int64_t>(FakeLiveServer::tone_pcm(reply_ms).size());
                    ++gemini_replies;
                }
            }
        } else if (command == "event") {
            std::string text;
            std::getline(words, text);
            const Json event = Json::parse(text, nullptr, false);
            if (event.is_discarded() || !event.is_object()) {
                reason = "not a JSON object";
            } else {
                done = gpt ? gpt->send_event(event) : gemini->send_message(event);
            }
        } else if (command == "close") {
            int code = 1000;
            words >> code;
            done = server->close_connection(code);
        } else if (command == "raw") {
            std::string text;
            std::getline(words, text);
            if (!text.empty() && text.front() == ' ') {
                text.erase(0, 1);
            }
            done = gpt ? server->send_text(text) : server->send_binary(text);
        } else if (command == "drop") {
            done = server->abort_connection();
        } else if (command == "summary" && gpt) {
            std::string text;
            std::getline(words, text);
            if (!text.empty() && text.front() == ' ') {
                text.erase(0, 1);
            }
            if (text.empty()) {
                reason = "summary needs a text or \"withhold\"";
            } else if (text == "withhold") {
                gpt->withhold_summary_reply();
                done = true;
            } else {
                gpt->set_summary_reply(with_line_breaks(text));
                done = true;
            }
        } else if (command == "totals") {
            Json totals = Json::object();
            if (gpt) {
                Json usage = Json::object();
                std::int64_t replies = 0;
                for (const Json& event : gpt->sent()) {
                    // Only well-formed replies: the soak run also sends broken ones on purpose.
                    if (event.value("type", "") == "response.done" && event.contains("response")
                        && event["response"].is_object()) {
                        add_usage(usage, event["response"].value("usage", Json::object()));
                        ++replies;
                    }
                }
                totals = Json { { "usage", usage }, { "replies", replies } };
            } else {
                totals = Json { { "output_audio_bytes", gemini_audio_bytes },
                    { "output_audio_rate", FakeLiveServer::AUDIO_SAMPLE_RATE }, { "replies", gemini_replies },
                    { "summary",
                        Json { { "requests", gemini_text->requests().size() },
                            { "input_tokens", gemini_text->reported_input_tokens() },
                            { "output_tokens", gemini_text->reported_output_tokens() } } } };
            }
            std::cout << "ok " << std::fixed << t << ' ' << totals.dump() << std::endl;
            continue;
        } else if (command == "summary" && gemini_text) {
            std::string argument;
            std::getline(words, argument);
            done = script_gemini_summary(*gemini_text, argument);
            reason = "summary needs a text or \"withhold\"";
        } else {
            reason = "unknown command " + command;
        }
        if (done) {
            std::cout << "ok " << std::fixed << t << std::endl;
        } else {
            std::cout << "failed " << reason << std::endl;
        }
    }
    if (gemini_text) {
        gemini_text->stop();
    }
    server->stop();
    return 0;
}
