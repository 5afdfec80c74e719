#include "certs.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelvaro::standins {
namespace fs = std::filesystem;
namespace {

// Long enough for a year of demos without a visible renewal, short enough that a leaked
// throw-away CA stops being useful; the server certificate is renewed well before it lapses.
constexpr long CA_DAYS = 3650;
constexpr long SERVER_DAYS = 365;
constexpr long RENEW_WHEN_DAYS_LEFT = 7;

template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (const unsigned long e = ERR_get_error(); e != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    detail = std::string(": ") + buf.data();
  }
  ERR_clear_error();
  throw std::runtime_error("certificates: " + what + detail);
}

PkeyPtr new_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("cannot generate a key");
  return key;
}

void set_name(X509_NAME* name, const std::string& common_name) {
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("kelvaro stand-ins"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add extension " + value);
}

X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name, long days) {
  X509Ptr cert(X509_new());
  if (!cert) fail("cannot allocate a certificate");
  X509_set_version(cert.get(), 2);
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) fail("no random serial");
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(
      BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("serial");
  // Valid from an hour ago, so a clock that runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  set_name(X509_get_subject_name(cert.get()), common_name);
  return cert;
}

void write_file_atomically(const fs::path& path, bool secret,
                           const std::function<bool(BIO*)>& write) {
  const fs::path tmp = path.string() + ".tmp";
  {
    BioPtr bio(BIO_new_file(tmp.c_str(), "w"));
    if (!bio) fail("cannot write " + tmp.string());
    if (secret) ::chmod(tmp.c_str(), 0600);
    if (!write(bio.get())) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec)
    throw std::runtime_error("certificates: cannot rename " + tmp.string() + ": " + ec.message());
}

// Writes `key` (readable by the owner only) and `cert` as PEM, each file replaced atomically.
void write_key_and_cert(const fs::path& key_file, EVP_PKEY* key, const fs::path& cert_file,
                        X509* cert) {
  write_file_atomically(key_file, true, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  write_file_atomically(cert_file, false, [&](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
}

PkeyPtr read_key(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr read_cert(const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool days_left_at_least(X509* cert, long days) {
  std::time_t when = std::time(nullptr) + days * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert), &when) > 0;
}

bool matches_key(X509* cert, EVP_PKEY* key) { return X509_check_private_key(cert, key) == 1; }

bool server_cert_usable(X509* cert, EVP_PKEY* key, X509* ca) {
  if (!matches_key(cert, key)) return false;
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> ca_pub(X509_get_pubkey(ca));
  if (!ca_pub || X509_verify(cert, ca_pub.get()) != 1) return false;
  if (!days_left_at_least(cert, RENEW_WHEN_DAYS_LEFT)) return false;
  for (const auto& name : server_dns_names()) {
    if (X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) != 1) return false;
  }
  return X509_check_ip_asc(cert, SERVER_IP, 0) == 1;
}

}  // namespace

const std::vector<std::string>& server_dns_names() {
  static const std::vector<std::string> names = {"openapi.koreainvestment.com", "localhost"};
  return names;
}

CertFiles ensure_certificates(const fs::path& state_dir) {
  fs::create_directories(state_dir);
  CertFiles files{state_dir / "ca.crt", state_dir / "ca.key", state_dir / "server.crt",
                  state_dir / "server.key"};

  PkeyPtr ca_key = read_key(files.ca_key);
  X509Ptr ca = read_cert(files.ca_cert);
  if (!ca_key || !ca || !matches_key(ca.get(), ca_key.get()) ||
      !days_left_at_least(ca.get(), SERVER_DAYS)) {
    ca_key = new_key();
    ca = new_cert(ca_key.get(), "kelvaro stand-in CA (throw-away)", CA_DAYS);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("cannot sign the CA");
    write_key_and_cert(files.ca_key, ca_key.get(), files.ca_cert, ca.get());
    // A new CA invalidates whatever server certificate was there.
    std::error_code ec;
    fs::remove(files.server_cert, ec);
  }

  PkeyPtr key = read_key(files.server_key);
  X509Ptr cert = read_cert(files.server_cert);
  if (key && cert && server_cert_usable(cert.get(), key.get(), ca.get())) return files;

  key = new_key();
  cert = new_cert(key.get(), server_dns_names().front(), SERVER_DAYS);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& name : server_dns_names()) san += "DNS:" + name + ",";
  san += std::string("IP:") + SERVER_IP;
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) fail("cannot sign the server cert");
  write_key_and_cert(files.server_key, key.get(), files.server_cert, cert.get());
  return files;
}

}  // namespace kelvaro::standins
