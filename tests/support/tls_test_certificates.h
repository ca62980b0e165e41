#pragma once
// The test CA and the localhost certificates in tests/support/certs, and the process set-up that
// every test talking TLS to an in-process server needs.

#include <QSslConfiguration>

#include <string>

namespace brivane::test {

enum class ServerCertificate {
    trusted, // localhost + 127.0.0.1, signed by the test CA
    untrusted, // self-signed localhost + 127.0.0.1 certificate the client must refuse
};

// Path of the PEM file holding the test CA.
[[nodiscard]] std::string test_ca_file();

// Server-side TLS configuration (certificate, private key, no client certificates).
[[nodiscard]] QSslConfiguration server_tls_configuration(ServerCertificate certificate);

// Qt networking needs an application object; creates one once per process (on the calling
// thread, which should be the main thread) and leaves it for the process's lifetime.
void ensure_core_application();

// Points AI_BRIVANE_CA_FILE at the test CA, so that clients trust the fake servers.
void trust_test_ca();

} // namespace brivane::test
