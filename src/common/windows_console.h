#pragma once

namespace brivane {

// Makes the console (when the program has one) read and show UTF-8, so that the Japanese and
// other non-ASCII texts the program prints appear as written.
void use_utf8_console();

} // namespace brivane
