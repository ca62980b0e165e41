#pragma once
// The TLS settings of every connection to a service. Peers are always verified: against the
// system's trusted roots plus, when the environment variable AI_BRIVANE_CA_FILE names a PEM file,
// the certificates in that file.

#include <QSslConfiguration>

#include <string>

namespace brivane {

inline constexpr const char* CA_FILE_VARIABLE = "AI_BRIVANE_CA_FILE";

// Fills `configuration` for a client connection. False, with `error_text` set, when the file named
// by AI_BRIVANE_CA_FILE cannot be read or holds no certificate (nothing is connected then: a
// mistyped path must not quietly fall back to fewer or other roots).
[[nodiscard]] bool client_tls_configuration(QSslConfiguration& configuration, std::string& error_text);

} // namespace brivane
