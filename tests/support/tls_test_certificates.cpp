#include "support/tls_test_certificates.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace brivane::test {

namespace {

QByteArray read_support_file(const char* name)
{
    QFile file(QString::fromUtf8(BRIVANE_TEST_SUPPORT_DIR) + QStringLiteral("/certs/") + QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(std::string("cannot read test certificate file ") + name);
    }
    return file.readAll();
}

} // namespace

std::string test_ca_file()
{
    return std::string(BRIVANE_TEST_SUPPORT_DIR) + "/certs/test_ca.pem";
}

QSslConfiguration server_tls_configuration(ServerCertificate certificate)
{
    const bool trusted = certificate == ServerCertificate::trusted;
    const QByteArray pem = read_support_file(trusted ? "localhost.pem" : "untrusted_localhost.pem");
    const QByteArray key = read_support_file(trusted ? "localhost.key" : "untrusted_localhost.key");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(pem, QSsl::Pem));
    configuration.setPrivateKey(QSslKey(key, QSsl::Rsa, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
    return configuration;
}

void ensure_core_application()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "brivane_tests";
            static char* argv[] = { name, nullptr };
            new QCoreApplication(argc, argv); // lives until the process ends
        }
    });
}

void trust_test_ca()
{
    ::setenv("AI_BRIVANE_CA_FILE", test_ca_file().c_str(), 1);
}

} // namespace brivane::test
