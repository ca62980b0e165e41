#pragma once
// A fake of the Gemini API's text-generation endpoint: HTTPS on 127.0.0.1 with the test
// certificate, on its own thread with its own event loop. POST .../models/<model>:generateContent
// is answered with the set text and a usageMetadata; anything else with 404. It can hold requests
// open without an answer, or give a set status and body instead (errors, broken bodies).
//
// Life cycle: construct, start(), script and observe from any thread, stop() (also from the
// destructor). Every scripting call returns after the server thread has taken it.

#include "support/tls_test_certificates.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QEventLoop;

namespace brivane::test {

// One request as the server received it.
struct TextGenerationRequest {
    std::string method;
    std::string path_and_query; // e.g. "/v1beta/models/m:generateContent"
    // Names lower-cased; the API key header is kept with an empty value, so that its presence shows
    // but the key never reaches a test's output.
    std::map<std::string, std::string> headers;
    bool key_matched = false; // x-goog-api-key held the expected key
    std::string body;
};

class FakeTextGenerationServer {
public:
    explicit FakeTextGenerationServer(ServerCertificate certificate = ServerCertificate::trusted);
    ~FakeTextGenerationServer();

    FakeTextGenerationServer(const FakeTextGenerationServer&) = delete;
    FakeTextGenerationServer& operator=(const FakeTextGenerationServer&) = delete;

    // Listens on 127.0.0.1 on a free port. Returns false when it cannot.
    bool start();
    void stop();

    [[nodiscard]] int port() const;
    // "https://localhost:<port>": what AI_BRIVANE_GEMINI_TEXT_URL is set to.
    [[nodiscard]] std::string base_url() const;

    // --- scripting (any thread) -----------------------------------------------------------
    // The key a request must carry; empty (the default): any non-empty key. A request without the
    // key gets the service's 400 answer.
    void set_expected_key(std::string key);
    // The answer to the next requests: this text, with these token counts in usageMetadata.
    void set_reply(std::string text, std::int64_t input_tokens = 120, std::int64_t output_tokens = 40);
    // The next requests get exactly this status and body (Content-Type application/json).
    void set_raw_answer(int http_status, std::string body);
    // With true, requests are recorded but left unanswered until stop(); with false, later
    // requests are answered again.
    void withhold(bool held = true);
    // Runs on the server thread after each request is recorded.
    void set_on_request(std::function<void(const TextGenerationRequest&)> callback);

    // --- observations (any thread) --------------------------------------------------------
    [[nodiscard]] std::vector<TextGenerationRequest> requests() const;
    // Sums of the token counts in the usageMetadata of the answers sent.
    [[nodiscard]] std::int64_t reported_input_tokens() const;
    [[nodiscard]] std::int64_t reported_output_tokens() const;
    [[nodiscard]] int tls_failures() const; // TLS handshakes that failed (a client refusing the certificate)
    // Waits until `predicate` (evaluated under the observation lock) holds or the time passes.
    bool wait_until(const std::function<bool()>& predicate, double timeout_seconds) const;
    bool wait_for_requests(std::size_t count, double timeout_seconds) const;

private:
    class Worker;
    friend class Worker;

    struct Answer {
        int http_status = 200;
        std::string body;
        std::int64_t input_tokens = 0;
        std::int64_t output_tokens = 0;
    };

    void run_on_server_thread(const std::function<void()>& task) const;
    // Server thread: records `request` and says what to answer (nothing while held).
    std::optional<Answer> take_request(TextGenerationRequest request);
    void count_tokens(std::int64_t input_tokens, std::int64_t output_tokens);
    void note_tls_failure();

    ServerCertificate m_certificate;
    std::thread m_thread;
    QEventLoop* m_loop = nullptr; // lives on m_thread
    Worker* m_worker = nullptr; // lives on m_thread

    // Scripting, read on the server thread.
    std::string m_expected_key;
    std::string m_reply_text { "プレイヤーの名前はケン。エルデンリングのネタバレは禁止。" };
    std::int64_t m_reply_input_tokens = 120;
    std::int64_t m_reply_output_tokens = 40;
    std::optional<std::pair<int, std::string>> m_raw_answer;
    bool m_held = false;
    std::function<void(const TextGenerationRequest&)> m_on_request;

    mutable std::mutex m_observation_mutex;
    mutable std::condition_variable m_observation_changed;
    int m_port = 0;
    std::vector<TextGenerationRequest> m_requests;
    std::int64_t m_reported_input_tokens = 0;
    std::int64_t m_reported_output_tokens = 0;
    int m_tls_failures = 0;
};

} // namespace brivane::test
