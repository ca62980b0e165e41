#include "support/fake_text_generation_server.h"

#include "common/converters.h"

#include <QAbstractHttpServer>
#include <QEventLoop>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSslServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <future>
#include <utility>

#include <pthread.h>

namespace brivane::test {

namespace {

constexpr const char* KEY_HEADER = "x-goog-api-key";

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string method_name(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    default:
        return "OTHER";
    }
}

std::string error_body(int code, const std::string& message, const std::string& status)
{
    return Json { { "error", Json { { "code", code }, { "message", message }, { "status", status } } } }.dump();
}

std::string reply_body(const std::string& text, std::int64_t input_tokens, std::int64_t output_tokens)
{
    const Json part = Json { { "text", text } };
    const Json candidate = Json { { "content", Json { { "parts", Json::array({ part }) }, { "role", "model" } } },
        { "finishReason", "STOP" }, { "index", 0 } };
    return Json {
        { "candidates", Json::array({ candidate }) },
        { "usageMetadata",
            Json { { "promptTokenCount", input_tokens }, { "candidatesTokenCount", output_tokens },
                { "totalTokenCount", input_tokens + output_tokens } } },
        { "modelVersion", "fake-text-model" }
    }.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

// The HTTP server, on the server thread: every request reaches handleRequest.
class FakeTextGenerationServer::Worker : public QAbstractHttpServer {
public:
    explicit Worker(FakeTextGenerationServer& owner)
        : m_owner(owner)
    {
    }

    bool listen_tls(const QSslConfiguration& tls)
    {
        auto* server = new QSslServer(this);
        server->setSslConfiguration(tls);
        QObject::connect(server, &QSslServer::errorOccurred, this,
            [this](QSslSocket*, QAbstractSocket::SocketError) { m_owner.note_tls_failure(); });
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            return false;
        }
        bind(server);
        m_port = server->serverPort();
        return true;
    }

    int port() const { return m_port; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        TextGenerationRequest seen;
        seen.method = method_name(request.method());
        seen.path_and_query = request.url().path(QUrl::FullyEncoded).toStdString();
        if (request.url().hasQuery()) {
            seen.path_and_query += "?" + request.url().query(QUrl::FullyEncoded).toStdString();
        }
        std::string key;
        for (const auto& [name, value] : request.headers()) {
            const std::string lowered = lower(name.toStdString());
            if (lowered == KEY_HEADER) {
                key = value.toStdString();
                seen.headers[lowered] = "";
            } else {
                seen.headers[lowered] = value.toStdString();
            }
        }
        seen.key_matched = !key.empty() && (m_owner.m_expected_key.empty() || key == m_owner.m_expected_key);
        seen.body = request.body().toStdString();

        static const QRegularExpression generate_path(QStringLiteral("^/v1beta/models/[^/]+:generateContent$"));
        const bool known = seen.method == "POST" && generate_path.match(request.url().path()).hasMatch();
        const bool key_matched = seen.key_matched;
        const std::optional<Answer> answer = m_owner.take_request(std::move(seen));
        if (!answer) {
            return true; // held: the client waits
        }
        Answer sent = *answer;
        if (!known) {
            sent = Answer { 404, error_body(404, "Requested entity was not found.", "NOT_FOUND") };
        } else if (!key_matched) {
            sent = Answer { 400,
                error_body(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT") };
        }
        if (sent.http_status == 200) {
            m_owner.count_tokens(sent.input_tokens, sent.output_tokens);
        }
        makeResponder(request, socket)
            .write(QByteArray::fromStdString(sent.body), QByteArrayLiteral("application/json"),
                static_cast<QHttpServerResponder::StatusCode>(sent.http_status));
        return true;
    }

    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    FakeTextGenerationServer& m_owner;
    int m_port = 0;
};

FakeTextGenerationServer::FakeTextGenerationServer(ServerCertificate certificate)
    : m_certificate(certificate)
{
    ensure_core_application();
}

FakeTextGenerationServer::~FakeTextGenerationServer()
{
    stop();
}

bool FakeTextGenerationServer::start()
{
    if (m_thread.joinable()) {
        return true;
    }
    std::promise<QEventLoop*> running;
    std::future<QEventLoop*> started = running.get_future();
    m_thread = std::thread([&running] {
        ::pthread_setname_np(::pthread_self(), "fake-text-gen");
        QEventLoop loop;
        running.set_value(&loop);
        loop.exec();
    });
    m_loop = started.get();
    bool listening = false;
    const QSslConfiguration tls = server_tls_configuration(m_certificate);
    QMetaObject::invokeMethod(
        m_loop,
        [&] {
            m_worker = new Worker(*this);
            listening = m_worker->listen_tls(tls);
            std::lock_guard lock(m_observation_mutex);
            m_port = listening ? m_worker->port() : 0;
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        stop();
    }
    return listening;
}

void FakeTextGenerationServer::stop()
{
    if (!m_thread.joinable()) {
        return;
    }
    QEventLoop* loop = m_loop;
    Worker* worker = m_worker;
    // Held requests end with their connections as the worker goes.
    QMetaObject::invokeMethod(
        loop,
        [loop, worker] {
            delete worker;
            loop->quit();
        },
        Qt::QueuedConnection);
    m_thread.join();
    m_worker = nullptr;
    m_loop = nullptr;
}

void FakeTextGenerationServer::run_on_server_thread(const std::function<void()>& task) const
{
    if (m_worker == nullptr) {
        task(); // not started: nothing runs on the server thread yet
        return;
    }
    QMetaObject::invokeMethod(m_worker, task, Qt::BlockingQueuedConnection);
}

int FakeTextGenerationServer::port() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_port;
}

std::string FakeTextGenerationServer::base_url() const
{
    return "https://localhost:" + std::to_string(port());
}

void FakeTextGenerationServer::set_expected_key(std::string key)
{
    run_on_server_thread([&] { m_expected_key = std::move(key); });
}

void FakeTextGenerationServer::set_reply(std::string text, std::int64_t input_tokens, std::int64_t output_tokens)
{
    run_on_server_thread([&] {
        m_reply_text = std::move(text);
        m_reply_input_tokens = input_tokens;
        m_reply_output_tokens = output_tokens;
        m_raw_answer.reset();
    });
}

void FakeTextGenerationServer::set_raw_answer(int http_status, std::string body)
{
    run_on_server_thread([&] { m_raw_answer = std::make_pair(http_status, std::move(body)); });
}

void FakeTextGenerationServer::withhold(bool held)
{
    run_on_server_thread([&] { m_held = held; });
}

void FakeTextGenerationServer::set_on_request(std::function<void(const TextGenerationRequest&)> callback)
{
    run_on_server_thread([&] { m_on_request = std::move(callback); });
}

std::optional<FakeTextGenerationServer::Answer> FakeTextGenerationServer::take_request(TextGenerationRequest request)
{
    if (m_on_request) {
        m_on_request(request);
    }
    {
        std::lock_guard lock(m_observation_mutex);
        m_requests.push_back(std::move(request));
    }
    m_observation_changed.notify_all();
    if (m_held) {
        return std::nullopt;
    }
    if (m_raw_answer) {
        return Answer { m_raw_answer->first, m_raw_answer->second };
    }
    return Answer { 200, reply_body(m_reply_text, m_reply_input_tokens, m_reply_output_tokens), m_reply_input_tokens,
        m_reply_output_tokens };
}

void FakeTextGenerationServer::count_tokens(std::int64_t input_tokens, std::int64_t output_tokens)
{
    {
        std::lock_guard lock(m_observation_mutex);
        m_reported_input_tokens += input_tokens;
        m_reported_output_tokens += output_tokens;
    }
    m_observation_changed.notify_all();
}

void FakeTextGenerationServer::note_tls_failure()
{
    {
        std::lock_guard lock(m_observation_mutex);
        ++m_tls_failures;
    }
    m_observation_changed.notify_all();
}

std::vector<TextGenerationRequest> FakeTextGenerationServer::requests() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_requests;
}

std::int64_t FakeTextGenerationServer::reported_input_tokens() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_reported_input_tokens;
}

std::int64_t FakeTextGenerationServer::reported_output_tokens() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_reported_output_tokens;
}

int FakeTextGenerationServer::tls_failures() const
{
    std::lock_guard lock(m_observation_mutex);
    return m_tls_failures;
}

bool FakeTextGenerationServer::wait_until(const std::function<bool()>& predicate, double timeout_seconds) const
{
    std::unique_lock lock(m_observation_mutex);
    return m_observation_changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), predicate);
}

bool FakeTextGenerationServer::wait_for_requests(std::size_t count, double timeout_seconds) const
{
    return wait_until([&] { return m_requests.size() >= count; }, timeout_seconds);
}

} // namespace brivane::test
