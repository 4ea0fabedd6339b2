/*
 * Makes two short-lived CAs and one server certificate by running the openssl tool. Signing comes
 * last because it reads the first CA's key and certificate, the request and the extensions file. A
 * failing command throws out of the constructor, and the finished dir_ member then removes the
 * directory.
 */
#include "test_certificates.h"

#include <cstdlib>
#include <stdexcept>

namespace vttest {

namespace {

// The text goes through a shell, so callers put paths in single quotes and a path must not contain
// one. The exception carries the command, as its output is discarded.
void run_openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

// A self-signed CA certificate and its key.
void make_ca(const std::string& key, const std::string& cert, const std::string& name) {
  run_openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name + "' -keyout '" + key +
              "' -out '" + cert + "' -addext basicConstraints=critical,CA:TRUE" +
              " -addext keyUsage=critical,keyCertSign,cRLSign");
}

}  // namespace

TestCertificates::TestCertificates()
    : ca_file_(dir_.file("ca.pem")),
      cert_file_(dir_.file("server.pem")),
      key_file_(dir_.file("server.key")),
      other_ca_file_(dir_.file("other-ca.pem")) {
  const std::string ca_key = dir_.file("ca.key");
  make_ca(ca_key, ca_file_, "vantrel test CA");
  make_ca(dir_.file("other-ca.key"), other_ca_file_, "unrelated test CA");

  const std::string request = dir_.file("server.csr");
  const std::string extensions = dir_.file("server.ext");
  // Clients match the host against subjectAltName, so both the name and the address are listed.
  write_file(extensions,
             "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n");
  run_openssl("req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout '" + key_file_ +
              "' -out '" + request + "'");
  // -CAcreateserial makes the serial number file, which a new CA does not have yet.
  run_openssl("x509 -req -days 2 -in '" + request + "' -CA '" + ca_file_ + "' -CAkey '" + ca_key +
              "' -CAcreateserial -extfile '" + extensions + "' -out '" + cert_file_ + "'");
}

}  // namespace vttest
