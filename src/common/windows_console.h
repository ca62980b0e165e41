#pragma once

namespace brivane {

// Makes the console (when the program has one) read and show UTF-8, so that the Japanese and
// other non-ASCII texts the program prints appear as written.
void use_utf8_console();

// A GUI program gets no console of its own. Started from one (a command prompt, a stream-deck
// tool's shell) with its output not redirected, it attaches to that console, so that its help,
// version and the answers of the running copy appear there.
void attach_parent_console();

} // namespace brivane
