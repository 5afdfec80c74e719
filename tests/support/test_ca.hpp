// A throw-away certificate authority made at test time, and a server certificate that it signed
// for 127.0.0.1 and localhost. Tests trust the CA explicitly; nothing is installed system-wide.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace kelvaro::testing {

class TestCa {
 public:
  // Makes a fresh CA (EC P-256) and a server certificate for IP 127.0.0.1 and DNS localhost,
  // valid from an hour ago for a day, and writes the CA certificate to ca.pem in a fresh folder.
  TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate (PEM file), to hand to the client as its only trust anchor.
  const std::filesystem::path& ca_file() const { return _ca_file; }
  const std::string& ca_pem() const { return _ca_pem; }
  // The server's certificate and private key (PEM).
  const std::string& server_cert_pem() const { return _server_cert_pem; }
  const std::string& server_key_pem() const { return _server_key_pem; }

 private:
  TempDir _dir;
  std::filesystem::path _ca_file;
  std::string _ca_pem;
  std::string _server_cert_pem;
  std::string _server_key_pem;
};

// One CA for the whole test program; making keys is not free.
const TestCa& shared_test_ca();

}  // namespace kelvaro::testing
