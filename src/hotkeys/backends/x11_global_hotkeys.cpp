// Global hotkeys on X11: passive key grabs on the root window through XCB, read on a thread of
// their own. XKB's detectable auto-repeat keeps a held key from repeating press/release pairs.
#include "hotkeys/global_hotkeys.h"

#include "common/thread_name.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a structure member "explicit"; rename it for C++ while the header is read.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brivane {

namespace {

// Caps Lock and Num Lock change nothing about a hotkey: each combination is also grabbed with them.
constexpr std::array<std::uint16_t, 4> LOCK_VARIANTS { 0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
    XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2 };
constexpr std::uint16_t IGNORED_MODIFIERS = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
constexpr std::uint8_t BAD_ACCESS = 10;

std::uint16_t x11_modifiers(unsigned modifiers)
{
    std::uint16_t mask = 0;
    mask |= (modifiers & HotkeySequence::shift) != 0 ? XCB_MOD_MASK_SHIFT : 0;
    mask |= (modifiers & HotkeySequence::control) != 0 ? XCB_MOD_MASK_CONTROL : 0;
    mask |= (modifiers & HotkeySequence::alt) != 0 ? XCB_MOD_MASK_1 : 0;
    mask |= (modifiers & HotkeySequence::meta) != 0 ? XCB_MOD_MASK_4 : 0;
    return mask;
}

class X11GlobalHotkeys final : public GlobalHotkeys {
public:
    ~X11GlobalHotkeys() override { stop(); }

    bool start(Callbacks callbacks, std::string* error) override
    {
        std::lock_guard lock(m_mutex);
        if (m_connection != nullptr) {
            return true;
        }
        int screen_number = 0;
        xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(connection) != 0) {
            xcb_disconnect(connection);
            if (error != nullptr) {
                *error = "no X11 display for global hotkeys";
            }
            return false;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (::pipe2(m_wake.data(), O_CLOEXEC) != 0) {
            xcb_disconnect(connection);
            if (error != nullptr) {
                *error = "cannot make the hotkey thread's wake-up pipe";
            }
            return false;
        }
        m_connection = connection;
        m_root = screens.data->root;
        m_symbols = xcb_key_symbols_alloc(connection);
        m_detectable_repeat = _ask_for_detectable_repeat();
        m_callbacks = std::move(callbacks);
        m_thread = std::thread([this] {
            set_current_thread_name("hotkeys");
            _run();
        });
        return true;
    }

    void stop() override
    {
        std::thread thread;
        {
            std::lock_guard lock(m_mutex);
            if (m_connection == nullptr) {
                return;
            }
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
            thread = std::move(m_thread);
        }
        if (thread.joinable()) {
            thread.join();
        }
        std::lock_guard lock(m_mutex);
        for (const auto& [id, binding] : m_bindings) {
            _ungrab(binding);
        }
        m_bindings.clear();
        xcb_flush(m_connection);
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    bool set(const std::string& id, const HotkeySequence& sequence, std::string* error) override
    {
        std::lock_guard lock(m_mutex);
        _clear(id);
        if (m_connection == nullptr) {
            return fail(error, "global hotkeys are not running");
        }
        if (xcb_connection_has_error(m_connection) != 0) {
            return fail(error, "the connection to the X display was lost");
        }
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, sequence.key_symbol);
        if (codes == nullptr || codes[0] == XCB_NO_SYMBOL) {
            std::free(codes);
            return fail(error, sequence.text + " is not on this keyboard");
        }
        Binding binding { codes[0], x11_modifiers(sequence.modifiers), false };
        std::free(codes);
        std::vector<xcb_void_cookie_t> cookies;
        for (const std::uint16_t variant : LOCK_VARIANTS) {
            cookies.push_back(
                xcb_grab_key_checked(m_connection, 1, m_root, static_cast<std::uint16_t>(binding.modifiers | variant),
                    binding.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool taken = false;
        bool failed = false;
        for (const xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* problem = xcb_request_check(m_connection, cookie)) {
                taken = taken || problem->error_code == BAD_ACCESS;
                failed = true;
                std::free(problem);
            }
        }
        if (failed) {
            _ungrab(binding);
            xcb_flush(m_connection);
            return fail(error,
                taken ? sequence.text + " is already used by another program"
                      : sequence.text + " cannot be taken as a global hotkey");
        }
        m_bindings[id] = binding;
        return true;
    }

    void clear(const std::string& id) override
    {
        std::lock_guard lock(m_mutex);
        _clear(id);
    }

private:
    struct Binding {
        xcb_keycode_t keycode = 0;
        std::uint16_t modifiers = 0;
        bool down = false;
    };

    static bool fail(std::string* error, const std::string& why)
    {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }

    bool _ask_for_detectable_repeat()
    {
        xcb_xkb_use_extension_reply_t* use
            = xcb_xkb_use_extension_reply(m_connection, xcb_xkb_use_extension(m_connection, 1, 0), nullptr);
        const bool supported = use != nullptr && use->supported != 0;
        std::free(use);
        if (!supported) {
            return false;
        }
        xcb_xkb_per_client_flags_reply_t* flags = xcb_xkb_per_client_flags_reply(m_connection,
            xcb_xkb_per_client_flags(m_connection, XCB_XKB_ID_USE_CORE_KBD,
                XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0,
                0),
            nullptr);
        const bool detectable
            = flags != nullptr && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT) != 0;
        std::free(flags);
        return detectable;
    }

    void _ungrab(const Binding& binding)
    {
        for (const std::uint16_t variant : LOCK_VARIANTS) {
            xcb_ungrab_key(
                m_connection, binding.keycode, m_root, static_cast<std::uint16_t>(binding.modifiers | variant));
        }
    }

    void _clear(const std::string& id)
    {
        const auto found = m_bindings.find(id);
        if (found == m_bindings.end()) {
            return;
        }
        if (m_connection != nullptr) {
            _ungrab(found->second);
            xcb_flush(m_connection);
        }
        m_bindings.erase(found);
    }

    void _run()
    {
        const bool lost = _read_events();
        _release_held_keys();
        if (lost && m_callbacks.on_lost) {
            m_callbacks.on_lost("the connection to the X display was lost");
        }
    }

    // Reads key events until `stop` asks to end (false) or the display goes away (true).
    bool _read_events()
    {
        std::array<pollfd, 2> fds { { { xcb_get_file_descriptor(m_connection), POLLIN, 0 },
            { m_wake[0], POLLIN, 0 } } };
        while (true) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                return true;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return false;
            }
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                _handle(event);
                std::free(event);
            }
            if (xcb_connection_has_error(m_connection) != 0) {
                return true; // the display went away; nothing more will arrive
            }
        }
    }

    // No release will come for a key that is down now: report it.
    void _release_held_keys()
    {
        std::vector<std::string> held;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [name, binding] : m_bindings) {
                if (binding.down) {
                    binding.down = false;
                    held.push_back(name);
                }
            }
        }
        if (m_callbacks.on_released) {
            for (const std::string& id : held) {
                m_callbacks.on_released(id);
            }
        }
    }

    void _handle(xcb_generic_event_t* event)
    {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
            return;
        }
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (type == XCB_KEY_RELEASE && !m_detectable_repeat) {
            // Without XKB a held key repeats as release/press pairs with one time stamp.
            if (xcb_generic_event_t* next = xcb_poll_for_queued_event(m_connection)) {
                const auto* next_key = reinterpret_cast<xcb_key_press_event_t*>(next);
                const bool repeat = (next->response_type & 0x7f) == XCB_KEY_PRESS && next_key->detail == key->detail
                    && next_key->time == key->time;
                if (repeat) {
                    std::free(next);
                    return;
                }
                _dispatch(XCB_KEY_RELEASE, key);
                _handle(next);
                std::free(next);
                return;
            }
        }
        _dispatch(type, key);
    }

    void _dispatch(std::uint8_t type, const xcb_key_press_event_t* key)
    {
        std::string id;
        bool pressed = false;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [name, binding] : m_bindings) {
                if (binding.keycode != key->detail) {
                    continue;
                }
                if (type == XCB_KEY_PRESS && !binding.down
                    && (key->state & ~IGNORED_MODIFIERS & 0xff) == binding.modifiers) {
                    binding.down = true;
                    id = name;
                    pressed = true;
                    break;
                }
                if (type == XCB_KEY_RELEASE && binding.down) {
                    binding.down = false;
                    id = name;
                    break;
                }
            }
        }
        if (id.empty()) {
            return;
        }
        const auto& callback = pressed ? m_callbacks.on_pressed : m_callbacks.on_released;
        if (callback) {
            callback(id);
        }
    }

    std::mutex m_mutex; // guards the bindings and the connection's life
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_key_symbols_t* m_symbols = nullptr;
    bool m_detectable_repeat = false;
    std::array<int, 2> m_wake { -1, -1 };
    std::map<std::string, Binding> m_bindings;
    Callbacks m_callbacks;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<GlobalHotkeys> make_global_hotkeys()
{
    return std::make_unique<X11GlobalHotkeys>();
}

} // namespace brivane
