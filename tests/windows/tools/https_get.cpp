// Fetches one HTTPS address through WinHTTP, which verifies the server the way Windows programs
// do: schannel for the handshake, the system's certificate stores for trust. Used by the tests to
// show which servers this Windows (or Wine prefix) trusts.
//   https_get https://localhost:<port>/<path>
// Prints the status and body. Exit status: 0 when the server answered "200 OK", 2 when its
// certificate was refused (the reasons on the standard error), 1 for any other failure.

#include "common/windows_api.h"
#include "common/windows_text.h"

#include <winhttp.h>

#include <cstdio>
#include <string>

namespace {

using brivane::wide_to_utf8;
using brivane::windows_error_text;

constexpr int CERTIFICATE_REFUSED = 2;

// What WinHTTP found wrong with the certificate, reported before the request fails.
DWORD g_secure_failure_flags = 0;

void CALLBACK on_status(HINTERNET, DWORD_PTR, DWORD status, LPVOID information, DWORD length)
{
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && information != nullptr && length >= sizeof(DWORD)) {
        g_secure_failure_flags |= *static_cast<const DWORD*>(information);
    }
}

std::string describe_secure_failure(DWORD flags)
{
    const struct {
        DWORD flag;
        const char* text;
    } reasons[] = {
        { WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "issuer not trusted" },
        { WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "name mismatch" },
        { WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid" },
        { WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked" },
        { WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate" },
        { WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "security channel error" },
    };
    std::string text;
    for (const auto& reason : reasons) {
        if ((flags & reason.flag) != 0) {
            text += text.empty() ? reason.text : std::string(", ") + reason.text;
        }
    }
    return text.empty() ? "no reason given" : text;
}

struct Handle {
    HINTERNET value = nullptr;
    ~Handle()
    {
        if (value != nullptr) {
            WinHttpCloseHandle(value);
        }
    }
};

int fail(const std::string& step)
{
    const DWORD error = GetLastError();
    // Wine's WinHTTP has no message texts of its own: the two codes that matter are named here.
    const char* name = error == ERROR_WINHTTP_SECURE_FAILURE ? " (secure failure)"
        : error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR        ? " (secure channel error)"
                                                             : "";
    std::fprintf(stderr, "https_get: %s: %s%s\n", step.c_str(), windows_error_text(error).c_str(), name);
    // Windows reports a refused certificate as a secure failure with its reasons; Wine's WinHTTP
    // ends the handshake with a secure channel error and gives none.
    if (error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
        std::fprintf(
            stderr, "https_get: certificate refused: %s\n", describe_secure_failure(g_secure_failure_flags).c_str());
        return CERTIFICATE_REFUSED;
    }
    return 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: https_get https://host:port/path\n");
        return 1;
    }
    std::wstring url = argv[1];
    wchar_t host[256] = {};
    wchar_t path[1024] = {};
    URL_COMPONENTS parts {};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = static_cast<DWORD>(std::size(path));
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
        std::fprintf(stderr, "https_get: not an https address: %s\n", wide_to_utf8(url).c_str());
        return 1;
    }

    Handle session { WinHttpOpen(
        L"brivane-https-get", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0) };
    if (session.value == nullptr) {
        return fail("WinHttpOpen");
    }
    WinHttpSetStatusCallback(session.value, on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    Handle connection { WinHttpConnect(session.value, host, parts.nPort, 0) };
    if (connection.value == nullptr) {
        return fail("WinHttpConnect");
    }
    Handle request { WinHttpOpenRequest(connection.value, L"GET", path, nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE) };
    if (request.value == nullptr) {
        return fail("WinHttpOpenRequest");
    }
    if (!WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return fail("WinHttpSendRequest");
    }
    if (!WinHttpReceiveResponse(request.value, nullptr)) {
        return fail("WinHttpReceiveResponse");
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail("WinHttpQueryHeaders");
    }
    std::string body;
    for (;;) {
        char buffer[4096];
        DWORD read = 0;
        if (!WinHttpReadData(request.value, buffer, sizeof buffer, &read)) {
            return fail("WinHttpReadData");
        }
        if (read == 0) {
            break;
        }
        body.append(buffer, read);
    }
    std::printf("%lu\n%s\n", static_cast<unsigned long>(status), body.c_str());
    return status == HTTP_STATUS_OK ? 0 : 1;
}
