// Global hotkeys on Windows: RegisterHotKey on a thread of their own, which owns the registrations
// and receives WM_HOTKEY. Windows reports only the press of a hotkey; its release is found by
// reading the key's state every 20 ms while it is down. No low-level keyboard hook is installed:
// anti-cheat software may take a program that hooks the keyboard for a cheat.
#include "hotkeys/global_hotkeys.h"

#include "common/thread_name.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace brivane {

namespace {

constexpr UINT SET_REQUEST = WM_APP + 1;
constexpr UINT CLEAR_REQUEST = WM_APP + 2;
constexpr UINT RELEASE_POLL_MS = 20;

struct SymbolKey {
    std::uint32_t symbol;
    UINT virtual_key;
};

// X11 key symbols (the portable names in HotkeySequence) to Windows virtual keys.
constexpr std::array<SymbolKey, 22> SPECIAL_KEYS { {
    { 0x0020, VK_SPACE },
    { 0xff1b, VK_ESCAPE },
    { 0xff09, VK_TAB },
    { 0xff08, VK_BACK },
    { 0xff0d, VK_RETURN },
    { 0xff8d, VK_RETURN },
    { 0xff63, VK_INSERT },
    { 0xffff, VK_DELETE },
    { 0xff13, VK_PAUSE },
    { 0xff61, VK_SNAPSHOT },
    { 0xff14, VK_SCROLL },
    { 0xff50, VK_HOME },
    { 0xff57, VK_END },
    { 0xff51, VK_LEFT },
    { 0xff52, VK_UP },
    { 0xff53, VK_RIGHT },
    { 0xff54, VK_DOWN },
    { 0xff55, VK_PRIOR },
    { 0xff56, VK_NEXT },
    { 0xff67, VK_APPS },
    { 0xffe5, VK_CAPITAL },
    { 0xff7f, VK_NUMLOCK },
} };

UINT virtual_key_of(std::uint32_t symbol)
{
    if (symbol >= 0xffbe && symbol < 0xffbe + 24) {
        return VK_F1 + (symbol - 0xffbe);
    }
    if (symbol >= 'a' && symbol <= 'z') {
        return static_cast<UINT>(symbol - 'a' + 'A');
    }
    if (symbol >= '0' && symbol <= '9') {
        return static_cast<UINT>(symbol);
    }
    for (const SymbolKey& special : SPECIAL_KEYS) {
        if (special.symbol == symbol) {
            return special.virtual_key;
        }
    }
    return 0;
}

UINT windows_modifiers(unsigned modifiers)
{
    UINT result = MOD_NOREPEAT;
    result |= (modifiers & HotkeySequence::shift) != 0 ? MOD_SHIFT : 0U;
    result |= (modifiers & HotkeySequence::control) != 0 ? MOD_CONTROL : 0U;
    result |= (modifiers & HotkeySequence::alt) != 0 ? MOD_ALT : 0U;
    result |= (modifiers & HotkeySequence::meta) != 0 ? MOD_WIN : 0U;
    return result;
}

class WindowsGlobalHotkeys final : public GlobalHotkeys {
public:
    ~WindowsGlobalHotkeys() override { stop(); }

    bool start(Callbacks callbacks, std::string* error) override
    {
        std::lock_guard lock(m_mutex);
        if (m_thread.joinable()) {
            return true;
        }
        m_callbacks = std::move(callbacks);
        std::promise<DWORD> started;
        std::future<DWORD> thread_id = started.get_future();
        m_thread = std::thread([this, &started] {
            set_current_thread_name("hotkeys");
            MSG message;
            // Makes the thread's message queue before anyone posts to it.
            PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
            started.set_value(GetCurrentThreadId());
            _run();
        });
        m_thread_id = thread_id.get();
        (void)error;
        return true;
    }

    void stop() override
    {
        std::thread thread;
        {
            std::lock_guard lock(m_mutex);
            if (!m_thread.joinable()) {
                return;
            }
            PostThreadMessageW(m_thread_id, WM_QUIT, 0, 0);
            thread = std::move(m_thread);
        }
        thread.join();
    }

    bool set(const std::string& id, const HotkeySequence& sequence, std::string* error) override
    {
        const UINT key = virtual_key_of(sequence.key_symbol);
        if (key == 0) {
            return fail(error, sequence.text + " cannot be a global hotkey on Windows");
        }
        Request request { id, windows_modifiers(sequence.modifiers), key, {} };
        std::future<DWORD> answer = request.result.get_future();
        if (!_post(SET_REQUEST, &request)) {
            return fail(error, "global hotkeys are not running");
        }
        const DWORD result = answer.get();
        if (result == ERROR_SUCCESS) {
            return true;
        }
        return fail(error,
            result == ERROR_HOTKEY_ALREADY_REGISTERED ? sequence.text + " is already used by another program"
                                                      : sequence.text + " cannot be taken as a global hotkey");
    }

    void clear(const std::string& id) override
    {
        Request request { id, 0, 0, {} };
        std::future<DWORD> answer = request.result.get_future();
        if (_post(CLEAR_REQUEST, &request)) {
            (void)answer.get();
        }
    }

private:
    struct Request {
        std::string id;
        UINT modifiers;
        UINT key;
        std::promise<DWORD> result;
    };
    struct Binding {
        int number = 0; // the registration's id for RegisterHotKey
        UINT key = 0;
        bool down = false;
    };

    static bool fail(std::string* error, const std::string& why)
    {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }

    bool _post(UINT kind, Request* request)
    {
        std::lock_guard lock(m_mutex);
        return m_thread.joinable() && PostThreadMessageW(m_thread_id, kind, 0, reinterpret_cast<LPARAM>(request)) != 0;
    }

    // Everything below runs on the hotkey thread.
    void _run()
    {
        MSG message;
        while (true) {
            const bool polling = std::any_of(
                m_bindings.begin(), m_bindings.end(), [](const auto& entry) { return entry.second.down; });
            if (polling && MsgWaitForMultipleObjects(0, nullptr, FALSE, RELEASE_POLL_MS, QS_ALLINPUT) == WAIT_TIMEOUT) {
                _poll_releases();
                continue;
            }
            const BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got < 0) {
                // A broken queue: nothing more will arrive.
                _unregister_all();
                if (m_callbacks.on_lost) {
                    m_callbacks.on_lost("the hotkey thread's message queue failed");
                }
                return;
            }
            if (got == 0) {
                break; // WM_QUIT
            }
            _handle(message);
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
                if (message.message == WM_QUIT) {
                    _unregister_all();
                    return;
                }
                _handle(message);
            }
        }
        _unregister_all();
    }

    void _handle(const MSG& message)
    {
        if (message.message == SET_REQUEST || message.message == CLEAR_REQUEST) {
            auto* request = reinterpret_cast<Request*>(message.lParam);
            _unregister(request->id);
            DWORD result = ERROR_SUCCESS;
            if (message.message == SET_REQUEST) {
                const int number = ++m_last_number;
                if (RegisterHotKey(nullptr, number, request->modifiers, request->key) != 0) {
                    m_bindings[request->id] = Binding { number, request->key, false };
                } else {
                    result = GetLastError();
                }
            }
            request->result.set_value(result);
            return;
        }
        if (message.message != WM_HOTKEY) {
            return;
        }
        for (auto& [id, binding] : m_bindings) {
            if (binding.number == static_cast<int>(message.wParam) && !binding.down) {
                binding.down = true;
                if (m_callbacks.on_pressed) {
                    m_callbacks.on_pressed(id);
                }
            }
        }
    }

    void _poll_releases()
    {
        for (auto& [id, binding] : m_bindings) {
            if (binding.down && (GetAsyncKeyState(static_cast<int>(binding.key)) & 0x8000) == 0) {
                binding.down = false;
                if (m_callbacks.on_released) {
                    m_callbacks.on_released(id);
                }
            }
        }
    }

    void _unregister(const std::string& id)
    {
        const auto found = m_bindings.find(id);
        if (found != m_bindings.end()) {
            UnregisterHotKey(nullptr, found->second.number);
            m_bindings.erase(found);
        }
    }

    // The thread ends: no release will be polled for a key that is down now, so it is reported.
    void _unregister_all()
    {
        for (const auto& [id, binding] : m_bindings) {
            UnregisterHotKey(nullptr, binding.number);
            if (binding.down && m_callbacks.on_released) {
                m_callbacks.on_released(id);
            }
        }
        m_bindings.clear();
    }

    std::mutex m_mutex; // guards the thread and its id
    std::thread m_thread;
    DWORD m_thread_id = 0;
    Callbacks m_callbacks;
    std::map<std::string, Binding> m_bindings; // the hotkey thread's alone
    int m_last_number = 0;
};

} // namespace

std::unique_ptr<GlobalHotkeys> make_global_hotkeys()
{
    return std::make_unique<WindowsGlobalHotkeys>();
}

} // namespace brivane
