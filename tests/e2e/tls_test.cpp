// TLS as users meet it: servers whose certificate chains up to a CA, trusted through each way
// a user can name it, and every certificate or server the program must refuse before it sends
// anything, the token above all.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return text.str();
}

class Tls : public TlsE2E {
protected:
  /// A service for one case: the fixture's certificate unless `tls` names another.
  struct Server {
    TlsFiles tls;
    std::vector<std::string> simArgs;  // e.g. {"--tls-version", "1.3"}
    std::string host = "127.0.0.1";    // of the endpoint
  };

  static Server With(TlsFiles tls, std::string host = "127.0.0.1") {
    Server s;
    s.tls = std::move(tls);
    s.host = std::move(host);
    return s;
  }
  /// The fixture's certificate on a service that speaks only TLS `version`.
  static Server Speaking(const std::string& version) {
    Server s;
    s.simArgs = {"--tls-version", version};
    return s;
  }

  /// Starts a fresh service as `server` asks; returns the endpoint to reach it by.
  std::string Serve(const Server& server) {
    SimOptions o;
    o.tlsCert = server.tls.cert.empty() ? ServiceTls().cert : server.tls.cert;
    o.tlsKey = server.tls.key.empty() ? ServiceTls().key : server.tls.key;
    o.extraArgs = server.simArgs;
    RestartSim(o);
    return "https://" + server.host + ":" + std::to_string(sim().Port());
  }

  RunResult Balance(const std::string& endpoint, Env env) {
    env["MORVANE_ENDPOINT"] = endpoint;
    return Morv({"billing", "balance"}, env);
  }

  /// The program refused before it sent a request: one error line that names `reason`, exit
  /// status 1, and no request reached the service.
  void ExpectRefused(const RunResult& r, const std::string& endpoint, const std::string& reason) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: could not reach " + endpoint + ": "));
    EXPECT_THAT(r.err, HasSubstr(reason));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_TRUE(sim().Requests().empty());
  }

  /// The request went through, with its token, and the balance was printed.
  void ExpectAccepted(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$123.45\n");
    EXPECT_EQ(r.err, "");
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("authorization"), "Bearer demo-token");
  }

  static LeafSpec Valid(const std::string& from, const std::string& until) {
    LeafSpec spec;
    spec.notBefore = from;
    spec.notAfter = until;
    return spec;
  }
};

TEST_F(Tls, RefusesEachBadCertificateOrServerBeforeSendingAnything) {
  TestCa stranger(Root() / "stranger", KeyKind::kEc, "morv stranger CA");
  const TlsFiles strangerSim = stranger.Issue("sim");
  LeafSpec elsewhere;
  elsewhere.subjectAltName = "DNS:api.morvane.test";
  // The common name is the address, which a client must not fall back on when there are
  // alternative names.
  LeafSpec dnsOnly;
  dnsOnly.subjectAltName = "DNS:localhost";
  dnsOnly.commonName = "127.0.0.1";
  // Only a common name, which names the host, and no alternative name to check it against; or
  // alternative names of which none is a host's.
  LeafSpec addressCnOnly;
  addressCnOnly.subjectAltName = "";
  addressCnOnly.commonName = "127.0.0.1";
  LeafSpec nameCnOnly = addressCnOnly;
  nameCnOnly.commonName = "localhost";
  LeafSpec mailOnly = addressCnOnly;
  mailOnly.subjectAltName = "email:ops@morvane.test,URI:https://127.0.0.1/";
  const std::string noAltName =
      "the certificate names no DNS name or IP address as a subject alternative name, and a host "
      "name in its common name alone is not accepted\n";
  const Env trustCa = {{"SSL_CERT_FILE", CaCert().string()}};
  std::filesystem::create_directories(Root() / "self");

  struct Case {
    std::string what;
    Server server;
    Env env;
    std::string reason;
  };
  const Case cases[] = {
      {"a CA that is not trusted", With(strangerSim), trustCa,
       "unable to get local issuer certificate"},
      {"a CA that the system does not trust",
       With(strangerSim),
       {},
       "unable to get local issuer certificate"},
      {"a trusted certificate for another name",
       With(Ca().Issue("elsewhere", elsewhere), "localhost"), trustCa,
       "no alternative certificate subject name matches target host name 'localhost'"},
      {"an address with no IP alternative name", With(Ca().Issue("dns-only", dnsOnly)), trustCa,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"an address only in the common name", With(Ca().Issue("cn-address", addressCnOnly)), trustCa,
       noAltName},
      {"a host name only in the common name", With(Ca().Issue("cn-name", nameCnOnly), "localhost"),
       trustCa, noAltName},
      {"alternative names that name no host", With(Ca().Issue("cn-mail", mailOnly)), trustCa,
       noAltName},
      {"an expired certificate",
       With(Ca().Issue("expired", Valid("20200101000000Z", "20210101000000Z"))), trustCa,
       "certificate has expired"},
      {"a certificate not yet valid",
       With(Ca().Issue("future", Valid("20400101000000Z", "20410101000000Z"))), trustCa,
       "certificate is not yet valid"},
      {"a self-signed certificate", With(MakeSelfSignedCert(Root() / "self")), trustCa,
       "self-signed certificate"},
      {"a server that speaks only TLS 1.1", Speaking("1.1"), trustCa, "protocol version"},
      {"SSL_CERT_FILE naming a missing file",
       {},
       {{"SSL_CERT_FILE", (Root() / "missing.pem").string()}},
       "SSL_CERT_FILE names \"" + (Root() / "missing.pem").string() + "\", which does not exist"},
      // A folder that holds the CA, hashed: reading it as SSL_CERT_DIR would trust the service.
      {"SSL_CERT_FILE naming a folder",
       {},
       {{"SSL_CERT_FILE", (Root() / "hashed").string()}},
       "SSL_CERT_FILE names \"" + (Root() / "hashed").string() + "\", which is a directory"},
      {"SSL_CERT_FILE naming an empty file",
       {},
       {{"SSL_CERT_FILE", WriteFile(Root() / "empty.pem", "").string()}},
       "SSL_CERT_FILE names \"" + (Root() / "empty.pem").string() +
           "\", which holds no certificate"},
  };
  MakeHashedDir(Root() / "hashed", {CaCert()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string endpoint = Serve(c.server);
    ExpectRefused(Balance(endpoint, c.env), endpoint, c.reason);
  }
}

TEST_F(Tls, AcceptsALeafOfATrustedCa) {
  TestCa rsa(Root() / "rsa", KeyKind::kRsa, "morv RSA CA");
  LeafSpec rsaLeaf;
  rsaLeaf.key = KeyKind::kRsa;
  const TlsFiles rsaSim = rsa.Issue("sim", rsaLeaf);
  TestCa stranger(Root() / "stranger", KeyKind::kEc, "morv stranger CA");
  LeafSpec localhost;
  localhost.subjectAltName = "DNS:localhost";

  // A folder of several CAs makes the lookup go by the issuer's hash; a bundle, by reading past
  // its first certificate.
  MakeHashedDir(Root() / "ec-dir", {stranger.Cert(), CaCert()});
  MakeHashedDir(Root() / "rsa-dir", {stranger.Cert(), rsa.Cert()});
  std::string bundle;
  for (const auto& pem : {stranger.Cert(), rsa.Cert(), CaCert()}) bundle += readFile(pem);
  const std::filesystem::path bundlePath = WriteFile(Root() / "bundle.pem", bundle);

  struct Case {
    std::string what;
    Server server;
    Env env;
  };
  const Case cases[] = {
      {"EC, SSL_CERT_FILE", {}, {{"SSL_CERT_FILE", CaCert().string()}}},
      {"RSA, SSL_CERT_FILE", With(rsaSim), {{"SSL_CERT_FILE", rsa.Cert().string()}}},
      {"EC, SSL_CERT_DIR", {}, {{"SSL_CERT_DIR", (Root() / "ec-dir").string()}}},
      {"RSA, SSL_CERT_DIR", With(rsaSim), {{"SSL_CERT_DIR", (Root() / "rsa-dir").string()}}},
      {"RSA, a bundle", With(rsaSim), {{"SSL_CERT_FILE", bundlePath.string()}}},
      {"EC, a bundle", {}, {{"SSL_CERT_FILE", bundlePath.string()}}},
      {"EC, CURL_CA_BUNDLE", {}, {{"CURL_CA_BUNDLE", CaCert().string()}}},
      {"a DNS name",
       With(Ca().Issue("localhost", localhost), "localhost"),
       {{"SSL_CERT_FILE", CaCert().string()}}},
      {"TLS 1.2 only", Speaking("1.2"), {{"SSL_CERT_FILE", CaCert().string()}}},
      {"TLS 1.3 only", Speaking("1.3"), {{"SSL_CERT_FILE", CaCert().string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectAccepted(Balance(Serve(c.server), c.env));
  }
}

// Adds a certificate to the system store (/etc/ssl/certs) under the first free `<hash>.N` name
// for as long as it lives.
class SystemStoreEntry {
public:
  explicit SystemStoreEntry(const std::filesystem::path& cert) {
    const std::string hash = SubjectHash(cert);
    for (int n = 0;; ++n) {
      path_ = kStore / (hash + "." + std::to_string(n));
      if (!std::filesystem::exists(std::filesystem::symlink_status(path_))) break;
    }
    std::filesystem::create_symlink(cert, path_);
  }
  ~SystemStoreEntry() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  SystemStoreEntry(const SystemStoreEntry&) = delete;
  SystemStoreEntry& operator=(const SystemStoreEntry&) = delete;

  static inline const std::filesystem::path kStore = "/etc/ssl/certs";

private:
  std::filesystem::path path_;
};

TEST_F(Tls, TrustsTheSystemStoreOnceTheCaIsAddedToIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "adding a CA to " << SystemStoreEntry::kStore << " needs root";
  }
  const std::string endpoint = Serve({});
  ExpectRefused(Balance(endpoint, {}), endpoint, "unable to get local issuer certificate");
  {
    SystemStoreEntry entry(CaCert());
    ExpectAccepted(Balance(endpoint, {}));
  }
  sim().ClearRequests();
  ExpectRefused(Balance(endpoint, {}), endpoint, "unable to get local issuer certificate");
}

}  // namespace
}  // namespace morv::test
