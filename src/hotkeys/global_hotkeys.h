#pragma once
// Hotkeys that work while another program (a full-screen game) has the keyboard focus. Each
// hotkey has an id chosen by the caller; the callbacks report its key going down and coming up
// again (held keys do not repeat), which push-to-talk needs. When the hotkey thread ends, by
// `stop` or because the display went away, every key still down is reported released first, so
// no caller is left believing a key is held.
//
// Life cycle: construct, `start`, then `set` / `clear` from any thread; `stop` (safe twice, also
// from the destructor). Callbacks run on the hotkey thread "hotkeys"; keep them short.

#include "hotkeys/hotkey_sequence.h"

#include <functional>
#include <memory>
#include <string>

namespace brivane {

class GlobalHotkeys {
public:
    struct Callbacks {
        std::function<void(const std::string& id)> on_pressed;
        std::function<void(const std::string& id)> on_released;
        // The hotkeys stopped by themselves (the display connection was lost): nothing more will be
        // reported; `stop`, then `start` again, to try anew.
        std::function<void(const std::string& reason)> on_lost;
    };

    virtual ~GlobalHotkeys() = default;

    // False, with the reason in `error`, when the platform offers no global hotkeys here.
    virtual bool start(Callbacks callbacks, std::string* error) = 0;
    virtual void stop() = 0;

    // Takes the key combination for `id`, replacing what `id` had. False, with a reason for the
    // player in `error`, when it cannot be taken (another program holds it, say); `id` is then off.
    virtual bool set(const std::string& id, const HotkeySequence& sequence, std::string* error) = 0;
    virtual void clear(const std::string& id) = 0;
};

// The implementation for this platform (X11 through XCB on Linux).
[[nodiscard]] std::unique_ptr<GlobalHotkeys> make_global_hotkeys();

} // namespace brivane
