// The command channel's pipe pieces: the user's SID for the name, the first instance of a name
// (which fails when another program made a pipe of that name first), and the server's process.

#include "common/windows_named_pipe.h"
#include "common/windows_text.h"
#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane {
namespace {

std::wstring unique_pipe_name()
{
    return L"\\\\.\\pipe\\brivane-test-" + std::to_wstring(GetCurrentProcessId()) + L"-"
        + std::to_wstring(GetTickCount64());
}

HANDLE plain_instance(const std::wstring& name)
{
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

TEST(NamedPipeTest, TheSidIsTheCurrentUsers)
{
    EXPECT_EQ(utf8_to_wide(current_user_sid_text()), windows_test::current_user_sid());
    EXPECT_EQ(current_user_sid_text().rfind("S-1-", 0), 0U) << current_user_sid_text();
}

TEST(NamedPipeTest, ANameAnotherProgramMadeFirstIsRefused)
{
    const std::wstring name = unique_pipe_name();
    const HANDLE squatter = plain_instance(name);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << windows_error_text(GetLastError());
    std::string error;
    EXPECT_EQ(FirstPipeInstance::claim(name, &error), nullptr);
    EXPECT_NE(error.find("another program already uses this name"), std::string::npos) << error;
    CloseHandle(squatter);

    // Free again, the name is claimed; a second claim of it fails while the first lives.
    const auto first = FirstPipeInstance::claim(name, &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(FirstPipeInstance::claim(name, &error), nullptr);
}

// Clients reach the further instances (the local server's), never the claimed first one, and learn
// which process serves them.
TEST(NamedPipeTest, ClientsReachTheFurtherInstancesAndSeeTheServersProcess)
{
    const std::wstring name = unique_pipe_name();
    std::string error;
    const auto first = FirstPipeInstance::claim(name, &error);
    ASSERT_NE(first, nullptr) << error;
    const HANDLE server = plain_instance(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << windows_error_text(GetLastError());

    const HANDLE client
        = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << windows_error_text(GetLastError());
    EXPECT_EQ(pipe_server_process_id(client), GetCurrentProcessId());
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(client, "stop\n", 5, &done, nullptr));
    char received[8] = {};
    ASSERT_TRUE(ReadFile(server, received, sizeof received, &done, nullptr)) << windows_error_text(GetLastError());
    EXPECT_EQ(std::string(received, done), "stop\n");
    CloseHandle(client);
    CloseHandle(server);
}

} // namespace
} // namespace brivane
