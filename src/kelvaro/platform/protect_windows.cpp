// User-bound protection on Windows: DPAPI with flags 0 and no description, entropy or prompt,
// which binds the content to the current Windows user alone.
#if defined(_WIN32)

#include "kelvaro/platform/protect.hpp"

#include <windows.h>

#include <dpapi.h>

#include <cstring>
#include <vector>

namespace kelvaro::platform {
namespace {

// Copies the output blob and releases it with LocalFree whether or not the copy succeeds.
std::string take_blob(DATA_BLOB& out) {
  struct Release {
    BYTE* p;
    ~Release() { LocalFree(p); }
  } release{out.pbData};
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace

std::string protect(std::string_view raw) {
  if (raw.size() > MAXDWORD) throw ProtectError("CryptProtectData failed");
  std::vector<BYTE> copy(raw.begin(), raw.end());
  DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    throw ProtectError("CryptProtectData failed");
  }
  return take_blob(out);
}

std::string unprotect(std::string_view protected_bytes) {
  if (protected_bytes.size() > MAXDWORD) throw ProtectError("CryptUnprotectData failed");
  std::vector<BYTE> copy(protected_bytes.begin(), protected_bytes.end());
  DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    throw ProtectError("CryptUnprotectData failed");
  }
  return take_blob(out);
}

// DPAPI keeps its keys itself; there is no key store to choose.
void set_protect_options_for_testing(ProtectOptions) {}

KeyStore current_key_store() { return KeyStore::none; }

}  // namespace kelvaro::platform

#endif  // _WIN32
