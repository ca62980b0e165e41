// Puts a certificate authority into the local machine's "Root" store, or takes it out again, so
// that TLS clients on this Windows (or Wine prefix) trust the servers it signed. The tests use it
// for the test CA: programs verify servers against the system store there, and an extra CA given
// to the program itself is not enough under Wine.
//   install_test_ca add <PEM file>      adds the file's first certificate (again: no change)
//   install_test_ca remove <PEM file>   removes it when present
// Exit status 0 when done; 1 with a message on the standard error otherwise.

#include "common/windows_api.h"
#include "common/windows_text.h"

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using brivane::wide_to_utf8;
using brivane::windows_error_text;

int fail(const std::string& message)
{
    std::fprintf(stderr, "install_test_ca: %s\n", message.c_str());
    return 1;
}

// The DER bytes of the first certificate in a PEM text; empty when there is none.
std::vector<BYTE> first_certificate(const std::string& pem)
{
    DWORD size = 0;
    if (!CryptStringToBinaryA(
            pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        return {};
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
            nullptr, nullptr)) {
        return {};
    }
    der.resize(size);
    return der;
}

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct CertificateFreer {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc == 3 ? argv[1] : L"";
    if (command != L"add" && command != L"remove") {
        return fail("usage: install_test_ca add|remove <PEM file>");
    }
    const std::string file = wide_to_utf8(argv[2]);
    std::ifstream in(argv[2], std::ios::binary);
    if (!in.is_open()) {
        return fail("cannot read " + file);
    }
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<BYTE> der = first_certificate(pem);
    if (der.empty()) {
        return fail(file + " holds no PEM certificate");
    }

    // The registry store itself: through the system store "Root", Wine reports a removal as done
    // and keeps the certificate.
    const Store store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
        CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, L"Root"));
    if (!store) {
        return fail("cannot open the local machine's Root store: " + windows_error_text(GetLastError()));
    }
    if (command == L"add") {
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            return fail("cannot add " + file + " to the Root store: " + windows_error_text(GetLastError()));
        }
        return 0;
    }

    const Certificate wanted(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!wanted) {
        return fail(file + " holds no valid certificate: " + windows_error_text(GetLastError()));
    }
    // The store's own copy; deleting it frees it.
    const CERT_CONTEXT* present
        = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted.get(), nullptr);
    if (present != nullptr && !CertDeleteCertificateFromStore(present)) {
        return fail("cannot remove " + file + " from the Root store: " + windows_error_text(GetLastError()));
    }
    return 0;
}
