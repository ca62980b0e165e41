#include "net/service_endpoint.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brivane {
namespace {

constexpr const char* VARIABLE = "BRIVANE_TEST_ENDPOINT";
constexpr const char* BASE = "wss://api.example.com/v1/realtime";

TEST(EndpointWithOverride, AcceptsWssAnywhereAndWsOnlyToThisComputer)
{
    struct Case {
        const char* override_value; // nullptr: unset
        const char* expected; // nullptr: refused
    };
    const std::vector<Case> cases = {
        { nullptr, BASE },
        { "", BASE },
        { "wss://localhost:8443", "wss://localhost:8443/v1/realtime" },
        { "wss://other.example.org", "wss://other.example.org/v1/realtime" },
        { "  wss://proxy.example.net:9443/ignored?x=1  ", "wss://proxy.example.net:9443/v1/realtime" },
        { "ws://127.0.0.1:9000/ignored/path?x=1", "ws://127.0.0.1:9000/v1/realtime" },
        { "ws://127.45.6.7:9000", "ws://127.45.6.7:9000/v1/realtime" },
        { "ws://localhost:9000", "ws://localhost:9000/v1/realtime" },
        { "ws://LOCALHOST:9000", "ws://localhost:9000/v1/realtime" },
        { "ws://[::1]:9000", "ws://[::1]:9000/v1/realtime" },
        { "WSS://Upper.Example.com", "wss://upper.example.com/v1/realtime" },
        // Plain ws elsewhere would carry the key in the clear.
        { "ws://api.example.com", nullptr },
        { "ws://192.168.1.20:9000", nullptr },
        { "ws://128.0.0.1:9000", nullptr },
        { "ws://[::2]:9000", nullptr },
        { "ws://localhost.attacker.example:9000", nullptr },
        { "ws://127.0.0.1.attacker.example", nullptr },
        { "ws://0.0.0.0:9000", nullptr },
        // Other schemes, and what is not a URL with a host.
        { "http://127.0.0.1:9000", nullptr },
        { "https://api.example.com", nullptr },
        { "file:///etc/passwd", nullptr },
        { "localhost:9000", nullptr },
        { "not a url", nullptr },
        { "wss://", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override_value ? c.override_value : "(unset)");
        test::ScopedEnvironment environment(VARIABLE, c.override_value);
        const ServiceEndpoint endpoint = endpoint_with_override(BASE, VARIABLE);
        if (c.expected) {
            EXPECT_EQ(endpoint.url, c.expected);
            EXPECT_EQ(endpoint.refusal, "");
        } else {
            EXPECT_EQ(endpoint.url, "");
            // One clear line: which variable, what it held.
            EXPECT_EQ(endpoint.refusal.rfind(std::string(VARIABLE) + " \"", 0), 0u) << endpoint.refusal;
            EXPECT_NE(endpoint.refusal.find("refused"), std::string::npos) << endpoint.refusal;
        }
    }
}

// An HTTPS service takes the same rules with https and http; a WebSocket override is refused.
TEST(EndpointWithOverride, AnHttpsServiceAcceptsHttpsAnywhereAndHttpOnlyToThisComputer)
{
    constexpr const char* base = "https://api.example.com/v1beta/models/m:generateContent";
    const std::vector<std::pair<const char*, const char*>> cases = {
        { "https://localhost:8443", "https://localhost:8443/v1beta/models/m:generateContent" },
        { "https://proxy.example.net", "https://proxy.example.net/v1beta/models/m:generateContent" },
        { "http://127.0.0.1:9000", "http://127.0.0.1:9000/v1beta/models/m:generateContent" },
        { "http://api.example.com", nullptr },
        { "wss://localhost:8443", nullptr },
        { "ws://127.0.0.1:9000", nullptr },
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        test::ScopedEnvironment environment(VARIABLE, value);
        const ServiceEndpoint endpoint = endpoint_with_override(base, VARIABLE);
        EXPECT_EQ(endpoint.url, expected ? expected : "");
        EXPECT_EQ(endpoint.refusal.empty(), expected != nullptr) << endpoint.refusal;
    }
}

TEST(EndpointWithOverride, KeepsPathAndQueryOfTheServiceUrl)
{
    test::ScopedEnvironment environment(VARIABLE, "wss://localhost:1");
    EXPECT_EQ(endpoint_with_override("wss://h.example/p?model=a%2Fb", VARIABLE).url, "wss://localhost:1/p?model=a%2Fb");
}

} // namespace
} // namespace brivane
