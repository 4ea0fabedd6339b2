// TLS material for tests with a real service on loopback: a private CA and a
// server certificate it signed for "localhost" and 127.0.0.1, made at test time
// with the openssl command-line tool. Clients trust the CA through a file
// (SSL_CERT_FILE for the websocket client, GRPC_DEFAULT_SSL_ROOTS_FILE_PATH
// for gRPC); a second, unrelated CA shows that an untrusted certificate fails.
#pragma once

#include <string>

#include "test_helpers.h"

namespace vttest {

class TestCertificates {
 public:
  // Makes the files in a fresh directory; throws std::runtime_error when
  // openssl fails.
  TestCertificates();

  const std::string& ca_file() const { return ca_file_; }      // PEM of the trusted CA
  const std::string& cert_file() const { return cert_file_; }  // server certificate chain
  const std::string& key_file() const { return key_file_; }    // server private key
  // A CA that signed nothing here: trusting only this one must fail the handshake.
  const std::string& other_ca_file() const { return other_ca_file_; }

 private:
  TempDir dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  std::string other_ca_file_;
};

}  // namespace vttest
