// Thread names as debuggers and crash dumps show them, read back with GetThreadDescription.

#include "common/thread_name.h"
#include "common/windows_api.h"
#include "common/windows_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace brivane {
namespace {

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetThreadDescriptionFunction get_thread_description()
{
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC address = kernel == nullptr ? nullptr : GetProcAddress(kernel, "GetThreadDescription");
    return reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(address));
}

// Names a new thread and returns the name the system then reports for it.
std::string name_read_back(const std::string& name)
{
    std::string shown;
    std::thread thread([&] {
        set_current_thread_name(name);
        PWSTR description = nullptr;
        if (SUCCEEDED(get_thread_description()(GetCurrentThread(), &description)) && description != nullptr) {
            shown = wide_to_utf8(description);
            LocalFree(description);
        }
    });
    thread.join();
    return shown;
}

TEST(ThreadNameTest, NamesReadBackAsSet)
{
    if (get_thread_description() == nullptr) {
        GTEST_SKIP() << "this system has no GetThreadDescription (Windows 10 1607 and Wine 5.x have it)";
    }
    EXPECT_EQ(name_read_back("screen-capture"), "screen-capture");
    // Windows keeps the whole name, unlike Linux's 15 bytes.
    EXPECT_EQ(name_read_back("realtime-websocket"), "realtime-websocket");
    EXPECT_EQ(name_read_back("画面キャプチャ"), "画面キャプチャ");
}

} // namespace
} // namespace brivane
