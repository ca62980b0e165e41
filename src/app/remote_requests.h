#pragma once
// What the running copy does with a request from a later start (a stream-deck button running
// `ai-brivane --stop`, say): it acts on the windows exactly as the user would, through the same
// buttons and switches, so the windows' and the shell's own rules apply. Call on the GUI thread.
//
// Requests: "raise", "start gpt|gemini", "stop", "mic on|off|toggle", "look-now".
// The answer is "ok" or "error: {reason}".

#include <QString>

namespace brivane {

class StartupWiring;

// The page a request or a hotkey acts on: "gpt" or "gemini", the page whose session runs, else
// the page on show.
[[nodiscard]] QString acting_page_name(StartupWiring& wiring);

[[nodiscard]] QString answer_remote_request(StartupWiring& wiring, const QString& request);

} // namespace brivane
