// The test CA in the Root store of this Windows (or Wine prefix), put there and taken out by
// install_test_ca.exe: while it is there, schannel trusts the local server it signed, through the
// verification every Windows program gets (WinHTTP, as Qt, builds the chain against the system
// stores); without it the same server is refused, and a self-signed server is refused either way.
// The servers come from scripts/run-windows-tests.sh (tls_test_server.py).

#include "common/windows_text.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace brivane {
namespace {

using namespace std::chrono_literals;

constexpr DWORD ANSWERED = 0;
constexpr DWORD CERTIFICATE_REFUSED = 2; // https_get.exe's exit status

struct TlsServers {
    std::wstring trusted_url;
    std::wstring untrusted_url;
    std::wstring ca_file;
};

// BRIVANE_TEST_HTTPS_PORTS: "<trusted port> <untrusted port>"; BRIVANE_TEST_CA_FILE: the CA's PEM.
std::optional<TlsServers> servers_from_environment()
{
    std::istringstream ports(windows_test::environment_text(L"BRIVANE_TEST_HTTPS_PORTS"));
    int trusted = 0;
    int untrusted = 0;
    const std::string ca_file = windows_test::environment_text(L"BRIVANE_TEST_CA_FILE");
    if (!(ports >> trusted >> untrusted) || ca_file.empty()) {
        return std::nullopt;
    }
    const auto url = [](int port) { return L"https://localhost:" + std::to_wstring(port) + L"/trust-check"; };
    return TlsServers { url(trusted), url(untrusted), utf8_to_wide(ca_file) };
}

std::optional<DWORD> run_tool(const wchar_t* tool, const std::wstring& arguments)
{
    return windows_test::run_process(windows_test::own_executable().parent_path() / tool, arguments, {}, 0, 120s);
}

TEST(TestCaTrust, SchannelTrustsTheLocalServerExactlyWhileTheTestCaIsInTheRootStore)
{
    const std::optional<TlsServers> servers = servers_from_environment();
    if (!servers) {
        GTEST_SKIP() << "needs the HTTPS servers of scripts/run-windows-tests.sh (BRIVANE_TEST_HTTPS_PORTS, "
                        "BRIVANE_TEST_CA_FILE)";
    }
    const std::wstring ca = L"\"" + servers->ca_file + L"\"";
    // The prefix keeps the CA afterwards, as the program tests need it.
    struct KeepCa {
        std::wstring ca;
        ~KeepCa() { static_cast<void>(run_tool(L"install_test_ca.exe", L"add " + ca)); }
    } keep_ca { ca };

    ASSERT_EQ(run_tool(L"install_test_ca.exe", L"remove " + ca), 0u);
    EXPECT_EQ(run_tool(L"https_get.exe", servers->trusted_url), CERTIFICATE_REFUSED)
        << "the test CA's server is trusted without the CA in the Root store";

    ASSERT_EQ(run_tool(L"install_test_ca.exe", L"add " + ca), 0u);
    ASSERT_EQ(run_tool(L"install_test_ca.exe", L"add " + ca), 0u) << "adding it again must change nothing";
    EXPECT_EQ(run_tool(L"https_get.exe", servers->trusted_url), ANSWERED);
    EXPECT_EQ(run_tool(L"https_get.exe", servers->untrusted_url), CERTIFICATE_REFUSED)
        << "a self-signed server is trusted";
}

} // namespace
} // namespace brivane
