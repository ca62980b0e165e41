#include "common/windows_console.h"

#include "common/windows_api.h"

#include <cstdio>

namespace brivane {

void use_utf8_console()
{
    // Both fail harmlessly when there is no console (a GUI start from Explorer).
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

void attach_parent_console()
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((output != nullptr && output != INVALID_HANDLE_VALUE) || !AttachConsole(ATTACH_PARENT_PROCESS)) {
        return; // redirected (a pipe, a file) or started without a console
    }
    FILE* reopened = nullptr;
    (void)freopen_s(&reopened, "CONOUT$", "w", stdout);
    (void)freopen_s(&reopened, "CONOUT$", "w", stderr);
}

} // namespace brivane
