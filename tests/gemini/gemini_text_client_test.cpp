#include "gemini/gemini_session_stats.h"
#include "gemini/gemini_text_client.h"
#include "net/tls_configuration.h"
#include "support/fake_text_generation_server.h"
#include "support/scoped_environment.h"
#include "support/tls_test_certificates.h"
#include "support/wait_until.h"

#include "common/converters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using test::FakeTextGenerationServer;
using test::ScopedEnvironment;
using test::ServerCertificate;

constexpr const char* KEY = "AIzaTestKey-0123456789abcdefghij";
// Generous: the answer comes from this machine, but the machine may be busy.
constexpr auto BOUND = 20s;

GeminiTextRequest summary_request()
{
    return { KEY, "gemini-2.5-flash-lite", "覚えておく価値のあることだけを短くまとめてください。",
        "プレイヤー: 俺の名前はケンだよ\nAI: よろしくね、ケン！" };
}

// A fake that the client trusts and is pointed at.
class GeminiTextClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start());
        m_server.set_expected_key(KEY);
        m_url.emplace(GEMINI_TEXT_URL_VARIABLE, m_server.base_url().c_str());
    }

    FakeTextGenerationServer m_server;
    ScopedEnvironment m_ca { CA_FILE_VARIABLE, test::test_ca_file().c_str() };
    std::optional<ScopedEnvironment> m_url;
};

TEST_F(GeminiTextClientTest, TextAndTokenCountsComeBackAndTheKeyTravelsOnlyInItsHeader)
{
    m_server.set_reply("プレイヤーはケン。ネタバレは嫌い。", 321, 17);
    const GeminiTextOutcome outcome = generate_text(summary_request(), BOUND);

    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_EQ(outcome.reply->text, "プレイヤーはケン。ネタバレは嫌い。");
    EXPECT_EQ(outcome.reply->input_tokens, 321);
    EXPECT_EQ(outcome.reply->output_tokens, 17);
    EXPECT_EQ(m_server.reported_input_tokens(), 321);
    EXPECT_EQ(m_server.reported_output_tokens(), 17);

    const std::vector<test::TextGenerationRequest> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const test::TextGenerationRequest& sent = requests.front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path_and_query, "/v1beta/models/gemini-2.5-flash-lite:generateContent");
    EXPECT_TRUE(sent.key_matched);
    EXPECT_EQ(sent.headers.count("x-goog-api-key"), 1u);
    EXPECT_EQ(sent.headers.count("authorization"), 0u);
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");

    const Json body = Json::parse(sent.body);
    EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], summary_request().system_instruction);
    EXPECT_EQ(body["contents"].size(), 1u);
    EXPECT_EQ(body["contents"][0]["role"], "user");
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], summary_request().input);
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], GEMINI_TEXT_MAX_OUTPUT_TOKENS);
    EXPECT_EQ(sent.body.find(KEY), std::string::npos);
}

// Any model name stays one path segment.
TEST_F(GeminiTextClientTest, TheModelNameCannotLeaveItsPathSegment)
{
    GeminiTextRequest request = summary_request();
    request.model = "../x?key=1#y";
    (void)generate_text(request, BOUND);
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_EQ(m_server.requests().front().path_and_query, "/v1beta/models/..%2Fx%3Fkey%3D1%23y:generateContent");
}

TEST_F(GeminiTextClientTest, AnswersAreReadOrGiveAnErrorWithoutAReply)
{
    struct Case {
        int status;
        const char* body;
        const char* text; // nullptr: no reply
        std::int64_t input_tokens;
        std::int64_t output_tokens;
        const char* error_part; // what the error says, when there is no reply
    };
    const Case cases[] = {
        // The parts joined, the model's thoughts left out but their tokens counted.
        { 200,
            R"({"candidates":[{"content":{"parts":[{"text":"考え中","thought":true},{"text":"  ケン。"},{"text":"RPG好き。 "}]}}],
                "usageMetadata":{"promptTokenCount":50,"candidatesTokenCount":9,"thoughtsTokenCount":30}})",
            "ケン。RPG好き。", 50, 39, nullptr },
        { 200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}],"usageMetadata":{"promptTokenCount":-4}})",
            "ok", 0, 0, nullptr },
        { 400, R"({"error":{"code":400,"message":"Invalid value at 'contents'","status":"INVALID_ARGUMENT"}})", nullptr,
            0, 0, "HTTP 400: Invalid value at 'contents'" },
        { 503, "<html>Service Unavailable</html>", nullptr, 0, 0, "HTTP 503" },
        { 200, "<html>not json</html>", nullptr, 0, 0, "読めません" },
        { 200, "", nullptr, 0, 0, "読めません" },
        { 200, R"(["candidates"])", nullptr, 0, 0, "読めません" },
        { 200, R"({"candidates":[],"usageMetadata":{"promptTokenCount":5}})", nullptr, 0, 0, "候補がありません" },
        { 200, R"({"usageMetadata":{"promptTokenCount":5}})", nullptr, 0, 0, "候補がありません" },
        { 200, R"({"promptFeedback":{"blockReason":"SAFETY"}})", nullptr, 0, 0, "SAFETY" },
        { 200, R"({"candidates":[{"finishReason":"SAFETY"}]})", nullptr, 0, 0, "finishReason SAFETY" },
        { 200, R"({"candidates":[{"content":{"parts":[{"text":"  "},{"inlineData":{}}]}}]})", nullptr, 0, 0,
            "文章がありません" },
        { 200, R"({"candidates":[{"content":{"parts":"text"}}]})", nullptr, 0, 0, "文章がありません" },
        { 302, "", nullptr, 0, 0, "HTTP 302" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        m_server.set_raw_answer(c.status, c.body);
        const GeminiTextOutcome outcome = generate_text(summary_request(), BOUND);
        if (c.text != nullptr) {
            ASSERT_TRUE(outcome.reply) << outcome.error;
            EXPECT_EQ(outcome.reply->text, c.text);
            EXPECT_EQ(outcome.reply->input_tokens, c.input_tokens);
            EXPECT_EQ(outcome.reply->output_tokens, c.output_tokens);
        } else {
            EXPECT_FALSE(outcome.reply);
            EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << outcome.error;
        }
    }

    // The service's own answer to a key it does not know; the key is not repeated.
    m_server.set_expected_key("another-key-entirely");
    m_server.set_reply("unused");
    const GeminiTextOutcome refused = generate_text(summary_request(), BOUND);
    EXPECT_FALSE(refused.reply);
    EXPECT_NE(refused.error.find("HTTP 400: API key not valid"), std::string::npos) << refused.error;
    EXPECT_EQ(refused.error.find(KEY), std::string::npos);
    EXPECT_EQ(m_server.reported_output_tokens(), 0);
}

TEST_F(GeminiTextClientTest, AWithheldAnswerEndsInAnErrorAtTheBound)
{
    m_server.withhold();
    const GeminiTextOutcome outcome = generate_text(summary_request(), 500ms);
    EXPECT_FALSE(outcome.reply);
    EXPECT_NE(outcome.error.find("届きませんでした"), std::string::npos) << outcome.error;
}

// The request runs on a thread that has no event loop (as the session thread); a request that
// timed out there leaves nothing that disturbs the next one.
TEST_F(GeminiTextClientTest, WorksFromAThreadWithoutAnEventLoop)
{
    std::vector<GeminiTextOutcome> outcomes;
    std::thread caller([&] {
        outcomes.push_back(generate_text(summary_request(), BOUND));
        m_server.withhold();
        outcomes.push_back(generate_text(summary_request(), 300ms));
        m_server.withhold(false);
        outcomes.push_back(generate_text(summary_request(), BOUND));
    });
    caller.join();
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_TRUE(outcomes[0].reply) << outcomes[0].error;
    EXPECT_FALSE(outcomes[1].reply);
    ASSERT_TRUE(outcomes[2].reply) << outcomes[2].error;
    EXPECT_EQ(outcomes[2].reply->text, outcomes[0].reply->text);
}

#ifdef __linux__
// Event descriptors the process holds: Qt's event dispatcher of each thread that has one owns one.
int open_event_descriptors()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[eventfd]") {
            ++count;
        }
    }
    return count;
}

// The session threads live as long as the program and ask for a summary at each session's end:
// a request leaves no event dispatcher (and its descriptor) behind on the thread that asked.
TEST_F(GeminiTextClientTest, TheAskingThreadIsLeftWithoutAnEventDispatcher)
{
    ASSERT_TRUE(generate_text(summary_request(), BOUND).reply); // Qt's and the fake's own first-use state
    std::promise<void> asked;
    std::promise<void> release;
    const int before = open_event_descriptors();
    std::thread caller([&] {
        const GeminiTextOutcome outcome = generate_text(summary_request(), BOUND);
        EXPECT_TRUE(outcome.reply) << outcome.error;
        asked.set_value();
        release.get_future().wait();
    });
    asked.get_future().wait();
    const int after = open_event_descriptors(); // the caller is still alive
    release.set_value();
    caller.join();
    EXPECT_LE(after, before);
}
#endif

TEST(GeminiTextClient, AServerThatIsNotTrustedIsRefused)
{
    struct Case {
        ServerCertificate certificate;
        bool test_ca_trusted;
    };
    for (const Case c : { Case { ServerCertificate::untrusted, true }, Case { ServerCertificate::trusted, false } }) {
        SCOPED_TRACE(c.test_ca_trusted ? "self-signed certificate" : "test CA not trusted");
        FakeTextGenerationServer server(c.certificate);
        ASSERT_TRUE(server.start());
        ScopedEnvironment url(GEMINI_TEXT_URL_VARIABLE, server.base_url().c_str());
        ScopedEnvironment ca(CA_FILE_VARIABLE, c.test_ca_trusted ? test::test_ca_file().c_str() : nullptr);
        const GeminiTextOutcome outcome = generate_text(summary_request(), BOUND);
        EXPECT_FALSE(outcome.reply);
        EXPECT_NE(outcome.error.find("接続できません"), std::string::npos) << outcome.error;
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(test::wait_until([&] { return server.tls_failures() >= 1; }));
    }
}

TEST(GeminiTextClient, SummaryCostPricesInputAndOutputApart)
{
    EXPECT_DOUBLE_EQ(summary_cost_usd(1'000'000, 0), SUMMARY_INPUT_PER_MILLION_TOKENS_USD);
    EXPECT_DOUBLE_EQ(summary_cost_usd(0, 1'000'000), SUMMARY_OUTPUT_PER_MILLION_TOKENS_USD);
    EXPECT_DOUBLE_EQ(summary_cost_usd(2'000, 500), 0.0002 + 0.0002);
    EXPECT_DOUBLE_EQ(summary_cost_usd(-5, -5), 0.0);
}

} // namespace
} // namespace brivane
