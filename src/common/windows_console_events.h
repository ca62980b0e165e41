#pragma once
// Ctrl+C, Ctrl+Break and closing the console window, where the program has a console (it is a GUI
// program: only one started from a console, or given one, has it), end the program the way
// SIGTERM does elsewhere: the running session stops cleanly, then the program exits.
//
// The system calls the handler on a thread of its own. The first event calls `request_end` there
// (it must only hand the request to the GUI thread); a second one ends the process at once, even
// when the clean shutdown hangs. Closing the console ends the process as soon as the handler
// returns, so for that event the handler waits until end_finished() (at most a few seconds).

#include <functional>

namespace brivane {

// Installs the handler. `request_end` must be safe to call from any thread.
void end_on_console_events(std::function<void()> request_end);

// The clean shutdown is over: a handler that waits for it returns.
void console_end_finished();

} // namespace brivane
