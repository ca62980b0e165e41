#include "common/windows_thread_name.h"

#include "common/windows_api.h"
#include "common/windows_text.h"

#include <string>

namespace brivane {

namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: older SDK headers (MinGW's among them) do not declare it, and older
// systems do not have it.
SetThreadDescriptionFunction set_thread_description()
{
    static const SetThreadDescriptionFunction function = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) {
            return SetThreadDescriptionFunction { nullptr };
        }
        const FARPROC address = GetProcAddress(kernel, "SetThreadDescription");
        // Through void(*)() so that the compiler accepts the change of signature.
        return reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(address));
    }();
    return function;
}

} // namespace

void set_windows_thread_name(std::string_view name)
{
    const SetThreadDescriptionFunction function = set_thread_description();
    if (function == nullptr) {
        return;
    }
    const std::wstring wide = utf8_to_wide(name);
    static_cast<void>(function(GetCurrentThread(), wide.c_str()));
}

} // namespace brivane
