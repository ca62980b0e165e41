#pragma once
// One request to the Gemini API's ordinary text-generation endpoint (generateContent), for the
// short summary asked at the end of a session: the Live models answer only in audio.
//
// generate_text blocks its caller and returns within its bound whatever the network does. It may
// be called from any thread, also a plain std::thread without an event loop of its own: it runs
// the request in a local event loop on a short-lived thread of its own and leaves nothing behind,
// on the caller's thread or elsewhere. The process must have a
// QCoreApplication. Nothing is logged here; the key never appears in a URL or an error text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brivane {

// Points the requests at another server ("https://localhost:<port>" for a local test server);
// the rules of endpoint_with_override apply.
inline constexpr const char* GEMINI_TEXT_URL_VARIABLE = "AI_BRIVANE_GEMINI_TEXT_URL";
// A summary is a few short sentences.
inline constexpr int GEMINI_TEXT_MAX_OUTPUT_TOKENS = 300;

struct GeminiTextRequest {
    std::string api_key;
    std::string model;
    std::string system_instruction;
    std::string input;
};

struct GeminiTextReply {
    std::string text; // never empty
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0; // the answer's tokens and any thinking tokens, as both are billed
};

struct GeminiTextOutcome {
    std::optional<GeminiTextReply> reply; // absent on any failure
    std::string error; // when `reply` is absent: a Japanese message with the detail, for the log
};

// POSTs `request` to https://generativelanguage.googleapis.com/v1beta/models/<model>:generateContent
// (or the server GEMINI_TEXT_URL_VARIABLE names), verifying the server's certificate as every
// connection of the program does, and reads the answer's text and token counts. A request still
// unanswered after `bound` (name lookup and connecting included) is abandoned.
[[nodiscard]] GeminiTextOutcome generate_text(const GeminiTextRequest& request, std::chrono::milliseconds bound);

} // namespace brivane
