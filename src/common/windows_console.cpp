#include "common/windows_console.h"

#include "common/windows_api.h"

namespace brivane {

void use_utf8_console()
{
    // Both fail harmlessly when there is no console (a GUI start from Explorer).
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

} // namespace brivane
