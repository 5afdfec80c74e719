// The stand-ins' throw-away certificate authority and the one server certificate it signs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvaro::standins {

struct CertFiles {
  std::filesystem::path ca_cert;  // trusted only inside the demo's and the tests' namespace
  std::filesystem::path ca_key;
  std::filesystem::path server_cert;  // for every host name the stand-ins answer under
  std::filesystem::path server_key;
};

// The names the server certificate covers: the real approval host (reached through a hosts file
// in a private mount namespace), and the loopback names the web stand-in is opened under.
const std::vector<std::string>& server_dns_names();
inline constexpr const char* SERVER_IP = "127.0.0.1";

// Creates the CA and the server certificate in `state_dir`, or reuses those already there while
// the server certificate is signed by that CA, covers every name and is not about to expire.
// Keys are written readable by the owner only. Throws std::runtime_error on failure.
CertFiles ensure_certificates(const std::filesystem::path& state_dir);

}  // namespace kelvaro::standins
