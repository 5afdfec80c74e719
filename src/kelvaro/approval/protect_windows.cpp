// User-bound protection on Windows: DPAPI with flags 0 and no description, entropy or prompt,
// which binds the content to the current Windows user alone.
#if defined(_WIN32)

#include "kelvaro/approval/protect.hpp"
#include "kelvaro/base/text.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <dpapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kelvaro::approval {
namespace {

// Copies the output blob and releases it with LocalFree whether or not the copy succeeds.
std::string take_blob(DATA_BLOB& out) {
  struct Release {
    BYTE* p;
    ~Release() { LocalFree(p); }
  } release{out.pbData};
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

// Whether `blob` has the shape of a DPAPI blob: its fixed head (version, provider, master key
// version and id, flags), then its length-prefixed fields and fixed words in their order, ending
// exactly at its last byte. Nothing else goes to CryptUnprotectData: not every implementation
// checks the lengths inside (Wine's reads past the end of a blob whose length field is close to
// 4 GiB and crashes), and bytes after a whole blob would otherwise go unnoticed.
bool has_blob_shape(std::string_view blob) {
  std::size_t at = 0;
  const auto skip = [&](std::size_t n) {
    if (blob.size() - at < n) return false;
    at += n;
    return true;
  };
  const auto field = [&] {
    std::uint32_t length = 0;
    if (blob.size() - at < sizeof length) return false;
    std::memcpy(&length, blob.data() + at, sizeof length);  // little-endian, as Windows is
    at += sizeof length;
    return skip(length);
  };
  return skip(4 + 16 + 4 + 16 + 4) && field() /* description */ &&
         skip(8) /* cipher algorithm, key length */ && field() /* salt */ &&
         field() /* HMAC key */ && skip(8) /* hash algorithm, length */ &&
         field() /* second HMAC key */ && field() /* data */ && field() /* signature */ &&
         at == blob.size();
}

}  // namespace

std::string protect(std::string_view raw) {
  if (raw.size() > MAXDWORD) throw ProtectError("CryptProtectData failed");
  // One byte at least, so that empty content still comes with a buffer, which DPAPI wants.
  std::vector<BYTE> copy(raw.begin(), raw.end());
  copy.reserve(1);
  DATA_BLOB in{static_cast<DWORD>(raw.size()), copy.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    throw ProtectError("CryptProtectData failed");
  }
  return take_blob(out);
}

std::string unprotect(std::string_view protected_bytes) {
  if (protected_bytes.size() > MAXDWORD || !has_blob_shape(protected_bytes)) {
    throw ProtectError("CryptUnprotectData failed");
  }
  std::vector<BYTE> copy(protected_bytes.begin(), protected_bytes.end());
  DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    throw ProtectError("CryptUnprotectData failed");
  }
  return take_blob(out);
}

std::string keyed_hash(std::string_view key, std::string_view message) {
  // The HMAC flag turns the SHA-256 provider into HMAC-SHA256 keyed by the hash object's secret
  // (https://learn.microsoft.com/en-us/windows/win32/api/bcrypt/nf-bcrypt-bcryptopenalgorithmprovider,
  // https://learn.microsoft.com/en-us/windows/win32/api/bcrypt/nf-bcrypt-bcryptcreatehash).
  if (key.size() > MAXDWORD || message.size() > MAXDWORD) throw ProtectError("HMAC failed");
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
    throw ProtectError("HMAC failed");
  }
  struct CloseAlgorithm {
    BCRYPT_ALG_HANDLE h;
    ~CloseAlgorithm() { BCryptCloseAlgorithmProvider(h, 0); }
  } close_algorithm{algorithm};
  std::vector<UCHAR> secret(key.begin(), key.end());
  secret.reserve(1);
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No object buffer: the provider keeps the hash object itself (Windows 7 and later).
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, secret.data(),
                                       static_cast<ULONG>(secret.size()), 0))) {
    SecureZeroMemory(secret.data(), secret.size());
    throw ProtectError("HMAC failed");
  }
  SecureZeroMemory(secret.data(), secret.size());
  struct DestroyHash {
    BCRYPT_HASH_HANDLE h;
    ~DestroyHash() { BCryptDestroyHash(h); }
  } destroy_hash{hash};
  std::vector<UCHAR> input(message.begin(), message.end());
  input.reserve(1);
  std::string out(32, '\0');
  if (!BCRYPT_SUCCESS(BCryptHashData(hash, input.data(), static_cast<ULONG>(input.size()), 0)) ||
      !BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()),
                                       static_cast<ULONG>(out.size()), 0))) {
    throw ProtectError("HMAC failed");
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  // The system's preferred generator, no provider to open
  // (https://learn.microsoft.com/en-us/windows/win32/api/bcrypt/nf-bcrypt-bcryptgenrandom).
  if (count > MAXDWORD) throw ProtectError("no random bytes");
  std::string out(count, '\0');
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw ProtectError("no random bytes");
  }
  return out;
}

// DPAPI keeps its keys itself; there is no key store to choose.
void set_protect_options_for_testing(ProtectOptions) {}

KeyStore current_key_store() { return KeyStore::none; }

}  // namespace kelvaro::approval

#endif  // _WIN32
