#include "net/service_endpoint.h"

#include "net/log_once.h"

#include <QHostAddress>
#include <QUrl>

#include <cstdlib>

namespace brivane {

bool is_loopback_host(std::string_view host)
{
    const QString name = QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size()));
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(name);
    if (address.isNull()) {
        return false; // any other name could resolve anywhere
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        return (address.toIPv4Address() >> 24) == 127;
    }
    return address == QHostAddress(QHostAddress::LocalHostIPv6);
}

ServiceEndpoint endpoint_with_override(std::string_view default_url, const char* override_variable)
{
    const char* value = override_variable ? std::getenv(override_variable) : nullptr;
    if (value == nullptr || *value == '\0') {
        return { std::string(default_url), {} };
    }
    const QString text = QString::fromUtf8(value).trimmed();
    const QUrl replacement(text, QUrl::StrictMode);
    const std::string shown = replacement.isValid() ? replacement.toDisplayString(QUrl::RemoveUserInfo).toStdString()
                                                    : text.left(200).toStdString();
    const auto refuse = [&](const char* why) {
        return ServiceEndpoint { {}, std::string(override_variable) + " \"" + shown + "\" is refused: " + why };
    };
    if (!replacement.isValid() || replacement.host().isEmpty()) {
        return refuse("not a URL with a host");
    }
    // The override keeps the service's kind of connection: WebSocket or plain HTTP requests.
    QUrl url(QString::fromUtf8(default_url.data(), static_cast<qsizetype>(default_url.size())));
    const bool web_socket = url.scheme().startsWith(QLatin1String("ws"));
    const QString secure = web_socket ? QStringLiteral("wss") : QStringLiteral("https");
    const QString plain = web_socket ? QStringLiteral("ws") : QStringLiteral("http");
    const QString scheme = replacement.scheme();
    if (scheme == plain) {
        if (!is_loopback_host(replacement.host().toStdString())) {
            return refuse(web_socket ? "ws (without TLS) is allowed only to this computer; use wss"
                                     : "http (without TLS) is allowed only to this computer; use https");
        }
    } else if (scheme != secure) {
        return refuse(web_socket ? "only wss, or ws to this computer, is allowed"
                                 : "only https, or http to this computer, is allowed");
    }

    url.setScheme(scheme);
    url.setHost(replacement.host());
    url.setPort(replacement.port());
    ServiceEndpoint endpoint { url.toString(QUrl::FullyEncoded).toStdString(), {} };
    log_once(std::string(override_variable) + ": connecting to " + shown + " instead of the service's own address");
    return endpoint;
}

} // namespace brivane
