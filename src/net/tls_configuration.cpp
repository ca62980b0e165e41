#include "net/tls_configuration.h"

#include "net/log_once.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>

#include <cstdlib>

namespace brivane {

bool client_tls_configuration(QSslConfiguration& configuration, std::string& error_text)
{
    configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);

    const char* path = std::getenv(CA_FILE_VARIABLE);
    if (path == nullptr || *path == '\0') {
        return true; // the system's roots, loaded by Qt when a peer asks for them
    }
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error_text = std::string(CA_FILE_VARIABLE) + ": cannot read " + path;
        return false;
    }
    const auto extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty()) {
        error_text = std::string(CA_FILE_VARIABLE) + ": no PEM certificate in " + path;
        return false;
    }
    // Once a configuration holds certificates of its own, Qt no longer loads the system's roots on
    // demand: they are added here explicitly, so that the file adds to them instead of replacing them.
    // Reading the system's store parses every certificate in it: once per process is enough.
    static const QList<QSslCertificate> system_roots = QSslConfiguration::systemCaCertificates();
    configuration.setCaCertificates(system_roots + extra);
    log_once(std::string("TLS: using extra CA certificates from ") + path);
    return true;
}

} // namespace brivane
