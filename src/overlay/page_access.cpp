#include "overlay/page_access.h"

#include <QHttpServerRequest>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <algorithm>
#include <array>

namespace brivane {

namespace {

bool is_local_name(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

bool is_own_origin(const QByteArray& origin, int port)
{
    const QByteArray suffix = ':' + QByteArray::number(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

} // namespace

PageAccess page_access(const PageRequest& request, const PageAccessRule& rule)
{
    if (!is_local_name(request.host)) {
        return PageAccess::foreign_host;
    }
    // Browsers name the page behind every WebSocket and every cross-site request; a program that
    // is not a browser sends none.
    if (request.origin && !is_own_origin(*request.origin, rule.port)) {
        return PageAccess::foreign_origin;
    }
    if (rule.token.isEmpty() || request.token != rule.token) {
        return PageAccess::no_token;
    }
    return PageAccess::allowed;
}

PageRequest page_request(const QHttpServerRequest& request)
{
    PageRequest parts;
    parts.host = request.url().host();
    const QByteArray origin = request.value(QByteArrayLiteral("origin"));
    // Qt hands an absent header and an empty one alike; an empty Origin is no browser's.
    if (!origin.isEmpty()) {
        parts.origin = origin;
    }
    parts.token = request.query().queryItemValue(QString::fromLatin1(PAGE_TOKEN_PARAMETER), QUrl::FullyDecoded);
    return parts;
}

QString make_page_token()
{
    std::array<quint32, 4> words {};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), sizeof words).toHex());
}

bool is_page_token(const QString& token)
{
    return token.size() >= 16 && token.size() <= 64 && std::all_of(token.begin(), token.end(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_');
    });
}

} // namespace brivane
