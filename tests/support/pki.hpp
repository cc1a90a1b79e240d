#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/sim.hpp"

namespace morv::test {

/// The kinds of key the test certificates are made with: EC on P-256 (fast to make) or
/// RSA-2048 with SHA-256 signatures.
enum class KeyKind { kEc, kRsa };

/// A server certificate to issue. Times are as `openssl ca -startdate` takes them
/// (YYYYMMDDHHMMSSZ).
struct LeafSpec {
  // e.g. "DNS:localhost,IP:127.0.0.1"; empty for a certificate without the extension
  std::string subjectAltName = "IP:127.0.0.1";
  std::string commonName = "morv test server";
  std::string notBefore;  // now when empty
  std::string notAfter;   // two days after notBefore when empty
  KeyKind key = KeyKind::kEc;
};

/// A root certificate authority of the tests, made by the openssl command-line tool in a folder
/// of its own (the CA's key, its certificate, the database `openssl ca` keeps), which issues
/// server certificates into that folder. Throws std::runtime_error when openssl fails.
class TestCa {
public:
  /// Makes a new root CA in `dir` (created; it should be empty) with a certificate valid from an
  /// hour ago for thirty days.
  explicit TestCa(std::filesystem::path dir, KeyKind key = KeyKind::kEc,
                  const std::string& commonName = "morv test CA");

  /// The CA's certificate (PEM): what a client trusts.
  const std::filesystem::path& Cert() const { return cert_; }
  const std::filesystem::path& Dir() const { return dir_; }

  /// Issues a server certificate as `<name>-cert.pem` and its key as `<name>-key.pem` in Dir();
  /// `name` must be new to this CA.
  TlsFiles Issue(const std::string& name, const LeafSpec& spec = {});

private:
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::filesystem::path config_;
};

/// The subject name hash by which a hashed certificate folder names `cert` (`<hash>.0`).
std::string SubjectHash(const std::filesystem::path& cert);

/// Makes `dir` a hashed certificate folder, as SSL_CERT_DIR and the system store are: a copy
/// of each of `certs` plus the `<hash>.N` links `openssl rehash` makes for them.
void MakeHashedDir(const std::filesystem::path& dir,
                   const std::vector<std::filesystem::path>& certs);

}  // namespace morv::test
