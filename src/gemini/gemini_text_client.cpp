#include "gemini/gemini_text_client.h"

#include "common/converters.h"
#include "common/text.h"
#include "logging/app_logger.h"
#include "net/server_frame.h"
#include "net/service_endpoint.h"
#include "net/tls_configuration.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <string_view>
#include <thread>
#include <utility>

namespace brivane {

namespace {

constexpr std::string_view SERVICE_URL_PREFIX = "https://generativelanguage.googleapis.com/v1beta/models/";
constexpr std::string_view SERVICE_URL_SUFFIX = ":generateContent";
// A summary should stick to what was said, not invent.
constexpr double SUMMARY_TEMPERATURE = 0.3;

Json text_parts(const std::string& text)
{
    return Json::array({ Json { { "text", text } } });
}

std::string request_body(const GeminiTextRequest& request)
{
    Json body = Json::object();
    if (!request.system_instruction.empty()) {
        body["systemInstruction"]["parts"] = text_parts(request.system_instruction);
    }
    body["contents"] = Json::array({ Json { { "role", "user" }, { "parts", text_parts(request.input) } } });
    body["generationConfig"]
        = Json { { "maxOutputTokens", GEMINI_TEXT_MAX_OUTPUT_TOKENS }, { "temperature", SUMMARY_TEMPERATURE } };
    // Invalid UTF-8 in a transcript line becomes U+FFFD instead of failing the request.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::int64_t token_count(const Json& usage, std::string_view key)
{
    const Json& value = json_field(usage, key);
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() > 0)) {
        return value.get<std::int64_t>();
    }
    return 0;
}

std::string text_of(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The outcome of an answer that arrived: its HTTP status and body.
GeminiTextOutcome read_answer(int http_status, std::string_view body)
{
    const ServerFrame frame = read_server_frame(body);
    const Json* answer = frame.value && frame.value->is_object() ? &*frame.value : nullptr;
    if (http_status < 200 || http_status > 299) {
        std::string detail = "HTTP " + std::to_string(http_status);
        if (answer != nullptr) {
            if (const Json& message = json_field(json_field(*answer, "error"), "message"); !message.is_null()) {
                detail += ": " + bounded_failure_text(text_of(message));
            }
        }
        return { std::nullopt, "Gemini要約エラー: " + detail };
    }
    if (!frame.value) {
        return { std::nullopt, "Gemini要約の応答を読めません: " + frame.failure };
    }
    if (answer == nullptr) {
        return { std::nullopt, "Gemini要約の応答を読めません: the answer is not a JSON object" };
    }
    if (const Json& blocked = json_field(json_field(*answer, "promptFeedback"), "blockReason"); !blocked.is_null()) {
        return { std::nullopt, "Gemini要約は断られました: " + bounded_failure_text(text_of(blocked)) };
    }
    const Json& candidates = json_field(*answer, "candidates");
    if (!candidates.is_array() || candidates.empty()) {
        return { std::nullopt, "Gemini要約の応答に候補がありません" };
    }
    std::string text;
    const Json& parts = json_field(json_field(candidates.front(), "content"), "parts");
    if (parts.is_array()) {
        for (const Json& part : parts) {
            // Thought summaries are the model's reasoning, not its answer.
            if (const Json& piece = json_field(part, "text");
                piece.is_string() && !_as_bool(json_field(part, "thought"), false)) {
                text += piece.get<std::string>();
            }
        }
    }
    text = trim_white_space(text);
    if (text.empty()) {
        std::string detail = "Gemini要約の応答に文章がありません";
        if (const Json& reason = json_field(candidates.front(), "finishReason"); !reason.is_null()) {
            detail += " (finishReason " + bounded_failure_text(text_of(reason)) + ")";
        }
        return { std::nullopt, detail };
    }
    const Json& usage = json_field(*answer, "usageMetadata");
    GeminiTextReply reply;
    reply.text = std::move(text);
    reply.input_tokens = token_count(usage, "promptTokenCount");
    reply.output_tokens = token_count(usage, "candidatesTokenCount") + token_count(usage, "thoughtsTokenCount");
    return { std::move(reply), {} };
}

// The request on the calling thread, in a local event loop that the bound ends.
GeminiTextOutcome exchange(const QNetworkRequest& http, const QByteArray& body, std::chrono::milliseconds bound)
{
    QEventLoop loop; // first: it gives a thread without an event loop its event dispatcher
    QNetworkAccessManager manager;
    QTimer deadline;
    deadline.setSingleShot(true);
    const std::unique_ptr<QNetworkReply> reply(manager.post(http, body));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(bound);
    if (!reply->isFinished()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!reply->isFinished()) {
        reply->abort();
        const auto tenths = bound.count() / 100;
        return { std::nullopt,
            "Gemini要約の応答が" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10)
                + "秒以内に届きませんでした" };
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        return { std::nullopt, "Gemini要約に接続できません: " + reply->errorString().toStdString() };
    }
    const QByteArray answer = reply->readAll();
    return read_answer(status.toInt(), std::string_view(answer.constData(), static_cast<std::size_t>(answer.size())));
}

} // namespace

GeminiTextOutcome generate_text(const GeminiTextRequest& request, std::chrono::milliseconds bound)
{
    const auto failure = [&](const std::string& message) {
        return GeminiTextOutcome { std::nullopt, redact(message, { request.api_key }) };
    };
    if (request.api_key.empty()) {
        return failure("GEMINI_API_KEY が見つからないため、Gemini要約を頼めません");
    }
    if (trim_white_space(request.model).empty()) {
        return failure("Gemini要約のモデル名がありません");
    }
    if (QCoreApplication::instance() == nullptr) {
        return failure("Gemini要約を頼めません: the process has no QCoreApplication");
    }
    if (bound.count() <= 0) {
        return failure("Gemini要約を頼めません: no time is left for it");
    }

    // The model name is one path segment, whatever it holds.
    const QByteArray model = QUrl::toPercentEncoding(QString::fromStdString(trim_white_space(request.model)));
    const ServiceEndpoint endpoint = endpoint_with_override(
        std::string(SERVICE_URL_PREFIX) + model.toStdString() + std::string(SERVICE_URL_SUFFIX),
        GEMINI_TEXT_URL_VARIABLE);
    if (endpoint.url.empty()) {
        return failure("Gemini要約の接続先を使えません: " + endpoint.refusal);
    }
    QSslConfiguration tls;
    std::string tls_error;
    if (!client_tls_configuration(tls, tls_error)) {
        return failure("Gemini要約の接続エラー: " + tls_error);
    }

    QNetworkRequest http(QUrl(QString::fromStdString(endpoint.url), QUrl::StrictMode));
    http.setSslConfiguration(tls);
    http.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // In a header, not in the URL: URLs reach logs and error texts.
    http.setRawHeader(QByteArrayLiteral("x-goog-api-key"), QByteArray::fromStdString(request.api_key));
    // A redirect would carry the key to wherever it points.
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // On a thread of its own that ends with the request: the caller's thread may live as long as
    // the program, and Qt keeps the event dispatcher (an open descriptor) it gives a thread for the
    // rest of that thread's life.
    const QByteArray body = QByteArray::fromStdString(request_body(request));
    GeminiTextOutcome outcome;
    std::thread([&] { outcome = exchange(http, body, bound); }).join();
    outcome.error = redact(outcome.error, { request.api_key });
    return outcome;
}

} // namespace brivane
