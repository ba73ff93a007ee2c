#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sync/nats_client.h"
#include "sync/nats_server_fixture.h"

using namespace velmora;
using namespace velmora::sync;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// With no san this makes a self-signed CA (CA:TRUE, keyCertSign, signed by its own key); with a
// san it makes a leaf carrying that SAN, named after and signed by the issuer. Serial 1 marks the
// CA and 2 the leaf; validity runs from a minute ago to an hour ahead, leaving room for clock
// skew.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 is X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), san ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // A self-signed certificate acts as its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (san) {
    add(NID_subject_alt_name, san);
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign");
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

protocol::SyncConfig tls_config_for(const std::string& url) {
  return {url, "k", protocol::Token{"t"}, "aaaaaaaaaaaaaaaa", true, std::nullopt};
}

}  // namespace

// A "tls://" server URL asks for TLS, and the server's certificate must chain to the trust
// store (OpenSSL's default paths, which SSL_CERT_FILE points elsewhere for this test).
TEST(NatsTlsTest, TlsSchemeIsEnforcedAndCertificatesVerified) {
  // The PID in the name keeps concurrent test processes apart.
  auto dir = std::filesystem::temp_directory_path() / ("velmora-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  Cert ca = make_cert(ca_key.get(), "Velmora Test CA", nullptr, nullptr, nullptr);
  // The SAN lists the IP as well as the name because the client connects to 127.0.0.1.
  Cert server_cert = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), "DNS:localhost,IP:127.0.0.1");
  write_pem(dir / "ca.pem", ca.get());
  write_pem(dir / "server.pem", server_cert.get());
  write_key(dir / "server.key", server_key.get());

  auto plain = testkit::NatsServer::start();
  ASSERT_TRUE(plain) << plain.error();
  auto tls = testkit::NatsServer::start({.config = "tls {\n  cert_file: \"" + (dir / "server.pem").string() +
                                                   "\"\n  key_file: \"" + (dir / "server.key").string() + "\"\n}\n"});
  ASSERT_TRUE(tls) << tls.error();
  const std::string tls_url = "tls://127.0.0.1:" + std::to_string((*tls)->port());

  {
    nats_client::NatsClient client;
    auto r = client.connect(tls_config_for("tls://127.0.0.1:" + std::to_string((*plain)->port())));
    ASSERT_FALSE(r) << "a tls:// URL must not fall back to plain text";
    EXPECT_TRUE(r.error().starts_with("Failed to connect to NATS: ")) << r.error();
  }
  {
    // The CA is not yet in the trust store, so verification fails.
    nats_client::NatsClient client;
    auto r = client.connect(tls_config_for(tls_url));
    ASSERT_FALSE(r) << "an untrusted certificate must be refused";
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  }
  // The final 1 overwrites any SSL_CERT_FILE already set.
  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  {
    nats_client::NatsClient client;
    auto r = client.connect(tls_config_for(tls_url));
    EXPECT_TRUE(r) << r.error();
    // Publishing shows the verified connection carries traffic.
    EXPECT_TRUE(client.publish({.message_id = "m", .device_id = "d", .entity_uuid = "u", .hlc = {1, 0, "d"}}, "g"));
  }
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}
