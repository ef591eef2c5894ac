/*
 * Generates two P-256 EC keys, self-signs a CA certificate with one, has that CA sign a server
 * certificate for the loopback names, and returns both certificates and the server's private key
 * as PEM text. new_certificate sets the version, serial, validity window, public key and names,
 * adds extensions chosen by is_ca, then signs; if any step fails it returns null. to_pem runs a
 * writer callback into a memory BIO and copies the result out. Every failure reaches the caller as
 * a message in std::expected.
 */
#include "tests/support/test_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tolvenmark::test {

namespace {

// One deleter type with an overload for each OpenSSL object, so each unique_ptr alias frees its
// object with the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Null on failure, which make_test_certificate checks before building any certificate.
Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context names both issuer and subject, so "hash" can read the subject's key and
  // "keyid:always" can read the issuer's subject key identifier. That is why the CA branch adds a
  // "hash" identifier.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  // Index -1 appends. The local extension is freed here whether or not adding it succeeded.
  bool ok = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// Signs `subject_key` into a certificate named `common_name`; self-signed when issuer is null.
Cert new_certificate(EVP_PKEY* subject_key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                     bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  // Version 2 is X.509 v3, which extensions need. The certificate is valid from one hour ago to
  // 604800 seconds (7 × 24 × 3600) from now. The && chain stops at the first failing call.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) &&
            X509_set_pubkey(x, subject_key) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1;
  // With no issuer the certificate signs itself, so its issuer name becomes its own subject name.
  X509* signer = issuer ? issuer : x;
  ok = ok && X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
  if (is_ca) {
    ok = ok && add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(x, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(x, signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(x, signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature length, which is positive on success. For the self-signed CA,
  // the caller passes the CA's own key as issuer_key.
  ok = ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

template <typename Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return {};
  char* data = nullptr;
  // The pointer refers into the BIO's buffer, so the bytes are copied into the string before the
  // BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<TestCertificate, std::string> make_test_certificate() {
  Key ca_key = new_key();
  Key server_key = new_key();
  if (!ca_key || !server_key) return std::unexpected("test key generation failed");
  Cert ca = new_certificate(ca_key.get(), "Tolvenmark Test CA", 1, nullptr, ca_key.get(), true);
  if (!ca) return std::unexpected("test CA certificate could not be made");
  Cert server = new_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  if (!server) return std::unexpected("test server certificate could not be made");

  TestCertificate result;
  result.ca_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()) == 1; });
  result.server_cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()) == 1; });
  result.server_key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  // An empty string is how to_pem reports failure.
  if (result.ca_pem.empty() || result.server_cert_pem.empty() || result.server_key_pem.empty())
    return std::unexpected("test certificate could not be written as PEM");
  return result;
}

}  // namespace tolvenmark::test
