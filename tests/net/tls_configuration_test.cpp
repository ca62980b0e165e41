#include "net/tls_configuration.h"
#include "support/scoped_environment.h"
#include "support/tls_test_certificates.h"

#include <QFile>
#include <QSslCertificate>

#include <gtest/gtest.h>

#include <filesystem>

namespace brivane {
namespace {

using test::ScopedEnvironment;

QSslCertificate test_ca()
{
    QFile file(QString::fromStdString(test::test_ca_file()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QSslCertificate(file.readAll(), QSsl::Pem);
}

TEST(ClientTlsConfiguration, AnExtraCaFileAddsToTheSystemRoots)
{
    const auto system_roots = QSslConfiguration::systemCaCertificates();
    ASSERT_FALSE(system_roots.isEmpty()) << "the test machine has no system roots (ca-certificates)";

    ScopedEnvironment ca(CA_FILE_VARIABLE, test::test_ca_file().c_str());
    QSslConfiguration configuration;
    std::string error;
    ASSERT_TRUE(client_tls_configuration(configuration, error)) << error;

    const auto trusted = configuration.caCertificates();
    EXPECT_TRUE(trusted.contains(test_ca()));
    EXPECT_TRUE(trusted.contains(system_roots.front()));
    EXPECT_TRUE(trusted.contains(system_roots.back()));
    EXPECT_EQ(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST(ClientTlsConfiguration, WithoutTheVariablePeersAreStillVerified)
{
    ScopedEnvironment ca(CA_FILE_VARIABLE, nullptr);
    QSslConfiguration configuration;
    std::string error;
    ASSERT_TRUE(client_tls_configuration(configuration, error));
    EXPECT_EQ(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_FALSE(configuration.caCertificates().contains(test_ca()));
}

TEST(ClientTlsConfiguration, AnUnusableFileIsRefusedWithItsPath)
{
    const auto folder = std::filesystem::temp_directory_path() / "brivane_tls_configuration_test";
    std::filesystem::create_directories(folder);
    const auto not_pem = folder / "not_a_certificate.pem";
    QFile file(QString::fromStdString(not_pem.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello\n");
    file.close();

    for (const std::string& path : { (folder / "missing.pem").string(), not_pem.string() }) {
        ScopedEnvironment ca(CA_FILE_VARIABLE, path.c_str());
        QSslConfiguration configuration;
        std::string error;
        EXPECT_FALSE(client_tls_configuration(configuration, error)) << path;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace brivane
