// The `key` group end to end: listing with shortened keys, uploading a public key file, deleting
// a key by name or id.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;

constexpr const char* kLaptopID = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";  // the demo seed's key
constexpr const char* kNoToken =
    "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n";

class Key : public E2E {};

TEST_F(Key, ListCutsKeysLongerThan48Bytes) {
  const std::string exact = "ssh-ed25519 " + std::string(36, 'A');                  // 48 bytes
  const std::string over = "ssh-ed25519 " + std::string(37, 'B');                   // 49 bytes
  const std::string split = "ssh-ed25519 " + std::string(34, 'C') + "\xc3\xa9xyz";  // é at 47-48
  sim().SetState(
      {{"ssh_keys", json::array({{{"id", "k1"}, {"name", "exact"}, {"public_key", exact}},
                                 {{"id", "k2"}, {"name", "over"}, {"public_key", over}},
                                 {{"id", "k3"}, {"name", "split"}, {"public_key", split}},
                                 {{"id", "k4"}, {"name", "tiny"}, {"public_key", "k"}}})}});
  std::string want = "ID   NAME    KEY\n";
  want += "k1   exact   " + exact + "\n";
  want += "k2   over    ssh-ed25519 " + std::string(35, 'B') + "…\n";
  want += "k3   split   ssh-ed25519 " + std::string(34, 'C') + "\\xc3…\n";
  want += "k4   tiny    k\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"key", "ls"}, {"key", "list"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  auto reqs = sim().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/ssh-keys/");

  RunResult r = Morv({"key", "ls", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json listed = json::parse(r.out);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1]["public_key"], over);
  EXPECT_EQ(listed[1]["created_at"], "0001-01-01T00:00:00Z");

  sim().SetState({{"ssh_keys", json::array()}});
  r = Morv({"key", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no results\n");
}

TEST_F(Key, AddUploadsTheTrimmedFile) {
  struct Case {
    std::string content;
    std::string uploaded;
  };
  const Case cases[] = {
      {"ssh-ed25519 AAAA work@host\n", "ssh-ed25519 AAAA work@host"},
      {"\n\n  ssh-ed25519 AAAA work@host\r\n\n", "ssh-ed25519 AAAA work@host"},
      // Unicode white space goes too: no-break, ideographic and line separators.
      {"\xc2\xa0\xe3\x80\x80ssh-rsa  B\tC\xe2\x80\xa8\n", "ssh-rsa  B\tC"},
      // Only the capitalised words give a private key away.
      {"ssh-ed25519 AAAA my private key\n", "ssh-ed25519 AAAA my private key"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    const std::string name = "key" + std::to_string(++n);
    WriteFile("keys/id.pub", c.content);
    sim().ClearRequests();
    RunResult r = Morv({"key", "add", name, "keys/id.pub"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Added ssh key " + name + "\n");
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/ssh-keys/");
    EXPECT_EQ(reqs[0].Json(), (json{{"name", name}, {"public_key", c.uploaded}}));
  }
  EXPECT_EQ(sim().Requests()[0].body,
            R"({"name":"key4","public_key":"ssh-ed25519 AAAA my private key"})");

  const auto abs = WriteFile("home.pub", "ssh-ed25519 ZZZZ\n");
  RunResult r = Morv({"key", "add", "abs", abs.string(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json keys = sim().State()["ssh_keys"];
  const json& added = keys.back();
  EXPECT_EQ(r.out, "{\n  \"id\": \"" + added["id"].get<std::string>() +
                       "\",\n  \"name\": \"abs\",\n  \"public_key\": \"ssh-ed25519 ZZZZ\",\n"
                       "  \"created_at\": \"" +
                       added["created_at"].get<std::string>() + "\"\n}\n");

  // An empty file is the service's to refuse.
  WriteFile("empty.pub", " \n");
  sim().ClearRequests();
  r = Morv({"key", "add", "e", "empty.pub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: public_key is required\n");
  ASSERT_EQ(sim().Requests().size(), 1u);
  EXPECT_EQ(sim().Requests()[0].body, R"({"name":"e","public_key":""})");
}

// "Added" is said only of a key the service sent back: an answer with none, even one reached
// through a redirect that turned the POST into a GET, is an error.
TEST_F(Key, AddNeedsTheKeyInTheAnswer) {
  WriteFile("id.pub", "ssh-ed25519 AAAA work@host\n");
  const std::string err =
      "error: the service sent an empty answer to POST " + sim().Url() + "/api/v1/ssh-keys/\n";
  auto post = [](json f) {
    f["method"] = "POST";
    f["path"] = "/api/v1/ssh-keys/";
    return f;
  };
  const std::vector<std::vector<json>> cases = {
      {post({{"status", 200}, {"body", ""}})},
      {post({{"status", 201}, {"body", "null"}})},
      {post({{"redirect_to", "/api/v1/elsewhere"}, {"redirect_status", 303}}),
       {{"path", "/api/v1/elsewhere"}, {"status", 200}, {"body", ""}}},
  };
  for (const auto& faults : cases) {
    SCOPED_TRACE(faults[0].dump());
    sim().ClearFaults();
    for (const json& f : faults) sim().AddFault(f);
    RunResult r = Morv({"key", "add", "k", "id.pub"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

TEST_F(Key, AddRefusesWithoutSending) {
  WriteFile("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n"
                          "-----END OPENSSH PRIVATE KEY-----\n");
  WriteFile("mixed.pub", "ssh-ed25519 AAAA\nPRIVATE KEY\nssh-ed25519 BBBB\n");
  std::filesystem::create_directories(WorkDir() / "adir");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const Case cases[] = {
      {{"key", "add", "laptop", "id_ed25519"},
       {},
       "error: id_ed25519 looks like a PRIVATE key — upload the .pub instead\n"},
      {{"key", "add", "laptop", "mixed.pub"},
       {},
       "error: mixed.pub looks like a PRIVATE key — upload the .pub instead\n"},
      {{"key", "add", "laptop", "missing.pub"},
       {},
       "error: could not read missing.pub: open missing.pub: no such file or directory\n"},
      {{"key", "add", "laptop", "adir"},
       {},
       "error: could not read adir: read adir: is a directory\n"},
      {{"key", "add", "laptop", "~/id.pub"},
       {},
       "error: could not read ~/id.pub: open ~/id.pub: no such file or directory\n"},
      // The credential is checked before the file is even opened.
      {{"key", "add", "laptop", "missing.pub"}, {{"MORVANE_TOKEN", kUnset}}, kNoToken},
      {{"key", "add", "laptop", "id_ed25519"}, {{"MORVANE_TOKEN", kUnset}}, kNoToken},
      {{"key", "add", "web"}, {}, "error: accepts 2 arg(s), received 1\n"},
      {{"key", "rm"}, {}, "error: accepts 1 arg(s), received 0\n"},
      {{"key", "ls"}, {{"MORVANE_TOKEN", kUnset}}, kNoToken},
  };
  WriteFile(Home() / "id.pub", "ssh-ed25519 AAAA\n");  // never found: no tilde expansion
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Morv(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(Key, AddRefusesEveryPrivateKeyFormat) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"openssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n"
                  "-----END OPENSSH PRIVATE KEY-----\n"},
      {"pem rsa", "-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\n"},
      {"pem ec", "-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n"},
      {"pem dsa", "-----BEGIN DSA PRIVATE KEY-----\nMIIBuw==\n-----END DSA PRIVATE KEY-----\n"},
      {"pkcs8", "-----BEGIN PRIVATE KEY-----\nMC4CAQA=\n-----END PRIVATE KEY-----\n"},
      {"pkcs8 encrypted",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHz==\n-----END ENCRYPTED PRIVATE KEY-----\n"},
      {"ssh2", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56w==\n"
               "---- END SSH2 ENCRYPTED PRIVATE KEY ----\n"},
      {"putty v2", "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\nComment: rsa-key\n"
                   "Public-Lines: 1\nAAAAB3NzaC1yc2EAAAADAQABAAAAgQ==\nPrivate-Lines: 1\n"
                   "AAAAgQ==\nPrivate-MAC: 3a4f\n"},
      {"putty v3", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\n"
                   "Comment: eddsa-key\nPublic-Lines: 2\nAAAAC3NzaC1lZDI1NTE5AAAAI\nBmZA==\n"
                   "Key-Derivation: Argon2id\nArgon2-Memory: 8192\nArgon2-Passes: 13\n"
                   "Argon2-Parallelism: 1\nArgon2-Salt: 0a1b\nPrivate-Lines: 1\nAAAAIA==\n"
                   "Private-MAC: 9c8d\n"},
      {"putty v3, windows line ends after blank lines",
       "\r\n\r\nPuTTY-User-Key-File-3: ecdsa-sha2-nistp256\r\nEncryption: none\r\n"
       "Public-Lines: 1\r\nAAAAE2VjZHNh\r\nPrivate-Lines: 1\r\nAAAAIQ==\r\n"
       "Private-MAC: 77aa\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("keys/id", c.content);
    RunResult r = Morv({"key", "add", "laptop", "keys/id"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: keys/id looks like a PRIVATE key — upload the .pub instead\n");
  }
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(Key, RemoveByNameOrId) {
  RunResult r = Morv({"key", "rm", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no ssh key named \"nope\" (you have: laptop)\n");

  sim().ClearRequests();
  r = Morv({"key", "rm", "Laptop", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Deleted ssh key Laptop\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/ssh-keys/");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].path, std::string("/api/v1/ssh-keys/") + kLaptopID);
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_TRUE(sim().State()["ssh_keys"].empty());

  r = Morv({"key", "rm", "laptop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: you have no ssh keys — add one with `morv key add`\n");

  // An id skips the lookup; the service answers for a key it does not hold.
  sim().ClearRequests();
  r = Morv({"key", "rm", kLaptopID});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: ssh key not found\n");
  reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");

  sim().SetState({{"ssh_keys", json::array({{{"id", "k 1/2"}, {"name", "odd"}}})}});
  sim().ClearRequests();
  r = Morv({"key", "rm", "ODD"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Deleted ssh key ODD\n");
  reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/v1/ssh-keys/k%201%2F2");
}

}  // namespace
}  // namespace morv::test
