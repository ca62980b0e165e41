// brivane-fake-service: one of the in-process fake provider services (OpenAI Realtime or Gemini
// Live) as a stand-alone process, for runs of the whole program from scripts and benchmarks.
//
//   brivane-fake-service gpt|gemini [--record FILE] [--auto-reply]
//
// It listens on 127.0.0.1 with the test certificate and prints, one per line and flushed:
//   url wss://localhost:<port>
//   ca <the test CA file to point AI_BRIVANE_CA_FILE at>
// Every message it receives is appended to FILE as one JSON line
//   {"t": <CLOCK_MONOTONIC seconds>, "connection": <n>, "message": <the message>}
// Commands are read from standard input, one per line; each answers "ok <t>" (the monotonic time
// just before it acted) or "failed <reason>":
//   turn [reply_ms]   the player speaks and the model answers with a loud tone of reply_ms
//                     milliseconds (default 1000)
//   event <json>      sends one server event (Gemini: one server message) as it is
//   close <code>      closes the newest connection with this close code
//   quit              ends the process (so does the end of standard input)
// --auto-reply (Gemini) answers every typed message with a reply of 600 ms.

#include "support/fake_live_server.h"
#include "support/fake_realtime_server.h"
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

double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Appends received messages as JSON lines; shared by the server thread's hooks.
class Recorder {
public:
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
        m_file << Json { { "t", t }, { "connection", connection }, { "message", std::move(message) } }.dump(
            -1, ' ', false, Json::error_handler_t::replace)
               << '\n';
        m_file.flush();
    }

private:
    std::mutex m_mutex;
    std::ofstream m_file;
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

int usage()
{
    std::fputs("usage: brivane-fake-service gpt|gemini [--record FILE] [--auto-reply]\n", stderr);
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
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--record" && i + 1 < argc) {
            record_path = argv[++i];
        } else if (option == "--auto-reply") {
            auto_reply = true;
        } else {
            return usage();
        }
    }

    brivane::test::ensure_core_application();
    Recorder recorder;
    if (!record_path.empty() && !recorder.open(record_path)) {
        std::fprintf(stderr, "brivane-fake-service: cannot write %s\n", record_path.c_str());
        return 1;
    }

    std::unique_ptr<RecordingRealtimeServer> gpt;
    std::unique_ptr<RecordingLiveServer> gemini;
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
    }
    if (!server->start()) {
        std::fputs("brivane-fake-service: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::cout << "url " << server->base_url() << '\n' << "ca " << brivane::test::test_ca_file() << std::endl;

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
        } else {
            reason = "unknown command " + command;
        }
        if (done) {
            std::cout << "ok " << std::fixed << t << std::endl;
        } else {
            std::cout << "failed " << reason << std::endl;
        }
    }
    server->stop();
    return 0;
}
