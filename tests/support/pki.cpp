/*
 * Drives the openssl command-line tool to make certificate authorities, server certificates and
 * hashed certificate folders for tests. The constructor writes the configuration, an empty
 * database and the first serial number into the CA's folder and then makes the self-signed root;
 * Issue builds on those files. The object holds just paths, so what changes from one certificate
 * to the next is kept on disk. A failed openssl run throws, which ends the sequence at that step.
 */
#include "support/pki.hpp"

#include <ctime>
#include <fstream>
#include <stdexcept>

namespace morv::test {

namespace {

// One file serves `openssl req` (the CA's own certificate) and `openssl ca` (what it issues):
// nothing comes from the system's openssl.cnf, so the extensions are exactly these.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no

[dn]
CN = placeholder

[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[ca]
default_ca = issuer

[issuer]
database = index.txt
serial = serial
new_certs_dir = issued
default_md = sha256
policy = any_subject
unique_subject = no

[any_subject]
commonName = supplied
)";

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// The working directory matters: the configuration names index.txt, serial and issued relative to
// it. Run reports a program that could not be started as status 127 and a timed-out one as 137, so
// both throw here as well.
RunResult openssl(std::vector<std::string> args, const std::filesystem::path& cwd) {
  args.insert(args.begin(), "openssl");
  SpawnOptions options;
  options.cwd = cwd.string();
  RunResult r = Run(args, BaseEnv(), options);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("openssl failed (status " + std::to_string(r.status) + "): " + line +
                             "\n" + r.err);
  }
  return r;
}

std::vector<std::string> newKeyArgs(KeyKind key) {
  if (key == KeyKind::kRsa) return {"-newkey", "rsa:2048"};
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
}

// Gives UTC, as the closing Z says: 86400 becomes 19700102000000Z, fifteen characters plus the
// terminator.
std::string timeText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// dir_ is declared first in the class, so it is set before the other paths are built from it; they
// must not use the parameter, which has been moved from.
TestCa::TestCa(std::filesystem::path dir, KeyKind key, const std::string& commonName)
    : dir_(std::move(dir)), cert_(dir_ / "ca-cert.pem"), key_(dir_ / "ca-key.pem"),
      config_(dir_ / "ca.cnf") {
  std::filesystem::create_directories(dir_ / "issued");
  writeText(config_, kConfig);
  writeText(dir_ / "index.txt", "");
  // Read as hexadecimal by `openssl ca`, which stores the next number after issuing: 1000, 1001
  // and so on.
  writeText(dir_ / "serial", "1000\n");
  // The folder in the subject makes each CA's name, and so its hash in a certificate folder,
  // its own: a CA that one test adds to the system store is not looked up for another's leaves.
  std::string unit = dir_.parent_path().filename().string() + " " + dir_.filename().string();
  // A subject's organizational unit may hold at most 64 characters. The tail is kept because it
  // ends in the CA's own folder name: of 71 characters the first 7 go.
  if (unit.size() > 64) unit = unit.substr(unit.size() - 64);
  std::vector<std::string> args = {
      "req",         "-x509",   "-config", config_.string(), "-extensions",
      "root",        "-sha256", "-nodes",  "-subj",          "/CN=" + commonName + "/OU=" + unit,
      "-days",       "30",      "-keyout", key_.string(),    "-out",
      cert_.string()};
  std::vector<std::string> keyArgs = newKeyArgs(key);
  args.insert(args.begin() + 2, keyArgs.begin(), keyArgs.end());
  openssl(args, dir_);
}

// Works in two steps: `openssl req` makes the key and a request, then `openssl ca` signs the
// request with the CA's key. Several certificates may share a common name, as the configuration
// turns unique_subject off.
TlsFiles TestCa::Issue(const std::string& name, const LeafSpec& spec) {
  TlsFiles files{dir_ / (name + "-cert.pem"), dir_ / (name + "-key.pem")};
  const std::filesystem::path request = dir_ / (name + ".csr");
  const std::filesystem::path extensions = dir_ / (name + ".ext");
  std::vector<std::string> args = {"req",
                                   "-new",
                                   "-config",
                                   config_.string(),
                                   "-nodes",
                                   "-subj",
                                   "/CN=" + spec.commonName,
                                   "-keyout",
                                   files.key.string(),
                                   "-out",
                                   request.string()};
  std::vector<std::string> keyArgs = newKeyArgs(spec.key);
  args.insert(args.begin() + 2, keyArgs.begin(), keyArgs.end());
  openssl(args, dir_);

  // An RSA key may also carry the TLS 1.2 RSA key exchange; an EC key only signs.
  writeText(extensions,
            std::string("basicConstraints = critical,CA:FALSE\n") +
                (spec.key == KeyKind::kRsa
                     ? "keyUsage = critical,digitalSignature,keyEncipherment\n"
                     : "keyUsage = critical,digitalSignature\n") +
                "extendedKeyUsage = serverAuth\n"
                "authorityKeyIdentifier = keyid\n" +
                (spec.subjectAltName.empty() ? std::string()
                                             : "subjectAltName = " + spec.subjectAltName + "\n"));
  // Both defaults count from the present: the start is an hour ago, the end two days ahead. A
  // given notBefore does not move the default end, so one more than two days ahead needs its own
  // notAfter.
  const std::time_t now = std::time(nullptr);
  const std::string notBefore = spec.notBefore.empty() ? timeText(now - 3600) : spec.notBefore;
  const std::string notAfter =
      spec.notAfter.empty() ? timeText(now + std::time_t{2} * 86400) : spec.notAfter;
  openssl({"ca", "-batch", "-config", config_.string(), "-cert", cert_.string(), "-keyfile",
           key_.string(), "-in", request.string(), "-out", files.cert.string(), "-notext",
           "-startdate", notBefore, "-enddate", notAfter, "-extfile", extensions.string()},
          dir_);
  return files;
}

std::string SubjectHash(const std::filesystem::path& cert) {
  RunResult r = openssl({"x509", "-in", cert.string(), "-noout", "-subject_hash"}, ".");
  std::string hash = r.out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.size() != 8) throw std::runtime_error("openssl gave no subject hash: " + r.out);
  return hash;
}

void MakeHashedDir(const std::filesystem::path& dir,
                   const std::vector<std::filesystem::path>& certs) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < certs.size(); ++i) {
    // Numbered names keep certificates with the same file name apart: the ca-cert.pem of two CAs
    // become cert-0.pem and cert-1.pem.
    std::filesystem::copy_file(certs[i], dir / ("cert-" + std::to_string(i) + ".pem"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  openssl({"rehash", dir.string()}, dir);
}

}  // namespace morv::test
