// MORVANE_DEBUG=api: the request trace on standard error, through the real binary; and the
// message given when libcurl cannot be loaded.
#include <cctype>
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs the real program against a simulated local service and checks what it writes to standard
// error, along with its exit status and standard output. A typical test queues an answer with
// fault(), calls Morv() with kTraceOn as extra environment and compares the trace with text built
// from the service's own URL. Durations differ from run to run, so timeless() levels them before
// exact comparisons, while the percent helpers build escaped tokens and look for them. Faults stay
// on the simulator between runs, so loops over cases clear them first. The last test covers a
// libcurl that cannot be loaded.
const Env kTraceOn = {{"MORVANE_DEBUG", "api"}};

// `text` with every "%XX" escape decoded.
std::string percentDecoded(const std::string& text) {
  // One pass only: "%2D" becomes "-", but "%2541" becomes "%41" and is not decoded again. A "%"
  // without two hex digits after it is copied as it stands.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) != 0 &&
        std::isxdigit(text[i + 2]) != 0) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own increment skips the "%".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every byte of `text` percent-encoded, in upper- or lower-case hex.
std::string percentEncoded(const std::string& text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // Unsigned, so that a byte of 0x80 or more cannot give a negative index into the digits.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// The trace with every duration written as "N ms", so that the rest can be compared exactly.
std::string timeless(const std::string& err) {
  // Static, so the pattern is compiled once. "(12 ms)" becomes "(N ms)", and the word boundaries
  // keep it to whole numbers followed by the unit.
  static const std::regex kDuration(R"(\b\d+ ms\b)");
  return std::regex_replace(err, kDuration, "N ms");
}

class RequestTrace : public E2E {
protected:
  std::string balanceUrl() { return sim().Url() + "/api/v1/billing/balance"; }
  // Takes its argument by value, so setting the path does not alter the caller's case table.
  void fault(json f) {
    f["path"] = "/api/v1/billing/balance";
    sim().AddFault(f);
  }
  // The response lines of the local service for a JSON body, after the status line.
  static std::string jsonHead(size_t length) {
    // The blank "<" line that separates headers from body is left to the caller. The order of the
    // headers matters, because callers compare the whole text.
    return "< Content-Length: " + std::to_string(length) +
           "\n"
           "< Content-Type: application/json\n"
           "< Keep-Alive: timeout=5, max=1000\n";
  }
};

TEST_F(RequestTrace, ShowsTheExchangeOnStderrAndLeavesStdoutAlone) {
  const std::string body = R"({"balance": 12345})";
  fault({{"status", 200}, {"body", body}});
  // The untraced run comes first as the baseline: the same fault answers both runs, so their
  // standard output must be equal.
  RunResult plain = Morv({"billing", "balance", "--json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  RunResult traced = Morv({"billing", "balance", "--json"}, kTraceOn);
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_EQ(timeless(traced.err), "> GET " + balanceUrl() +
                                      "\n"
                                      "> Accept: application/json\n"
                                      "> Authorization: Bearer ***\n"
                                      "< 200 OK (N ms) for GET " +
                                      balanceUrl() + "\n" + jsonHead(body.size()) + "<\n< " + body +
                                      "\n");
  // Checks the raw trace for real digits, which the comparison above cannot do once timeless() has
  // replaced them. The pattern must match the entire text, hence the wildcards at both ends.
  EXPECT_THAT(traced.err, MatchesRegex(R"((.|\n)*< 200 OK \([0-9]+ ms\) for GET (.|\n)*)"));
}

TEST_F(RequestTrace, ShowsTheBodySentWithItsType) {
  RunResult r = Morv({"net", "create", "lab", "--json"}, kTraceOn);
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected body is the one the service received, so the trace is held to what was really
  // sent. Ending at "< 20" leaves the exact success code open.
  EXPECT_THAT(r.err, HasSubstr("> POST " + sim().Url() +
                               "/api/v1/networks/create\n"
                               "> Accept: application/json\n"
                               "> Authorization: Bearer ***\n"
                               "> Content-Type: application/json\n"
                               ">\n"
                               "> " +
                               sim().Requests().back().body + "\n< 20"));
  // Standard output must still parse as JSON, which it would not with trace lines mixed in.
  EXPECT_EQ(json::parse(r.out)["name"], "lab");
}

TEST_F(RequestTrace, OtherValuesPrintNothing) {
  // Only the exact value "api" turns the trace on: another case, a leading space or a list that
  // contains it does not.
  for (const std::string value : {"", "API", "1", "api,http", " api", "true"}) {
    SCOPED_TRACE(value);
    RunResult r = Morv({"billing", "balance"}, {{"MORVANE_DEBUG", value}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "$123.45\n");
  }
}

TEST_F(RequestTrace, TheTokenNeverShows) {
  const std::string token = "mvn_Tr4ce-s3cret";
  SimOptions options;
  options.tokens = {token};
  RestartSim(options);
  DefaultEnv()["MORVANE_TOKEN"] = token;
  // Built with the same options, so this second service knows the token too. A redirected request
  // that wrongly carried it would be accepted there and exit 0, which is why the cross-host cases
  // expect status 1.
  Sim other(options);
  const std::string elsewhere = other.Url() + "/api/v1/billing/balance";
  struct Case {
    std::string name;
    json fault;
    int status;
    int authorizations;  // "Authorization: Bearer ***" lines: one per request sent with it
  };
  // The last number counts the requests that carried the token: "same host" sends two with it,
  // while "other host" also sends two but only the first has it. The encoded cases cover both
  // cases of hex, and a content type with only some bytes escaped.
  const Case cases[] = {
      {"plain", json::object(), 0, 1},
      {"same host", {{"redirect_to", "/api/v1/billing/balance"}, {"times", 1}}, 0, 2},
      {"other host", {{"redirect_to", elsewhere}, {"times", 1}}, 1, 1},
      {"echoed",
       {{"status", 200},
        {"body", R"({"balance": 1, "seen": ")" + token + R"("})"},
        {"content_type", "application/json; token=" + token}},
       0,
       1},
      {"echoed percent-encoded",
       {{"status", 200},
        {"body", R"({"balance": 1, "seen": ")" + percentEncoded(token, true) + R"(", "again": ")" +
                     percentEncoded(token, false) + R"("})"},
        {"content_type", "application/json; token=mvn%5FTr4ce%2ds3cret"}},
       0,
       1},
      {"in a redirect's URL",
       {{"redirect_to", elsewhere + "?token=" + percentEncoded(token, false)}, {"times", 1}},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().ClearFaults();
    if (!c.fault.empty()) fault(c.fault);
    RunResult r = Morv({"billing", "balance"}, kTraceOn);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Decoding first means a token left in escaped form is found as well as a plain one.
    EXPECT_THAT(percentDecoded(r.err), Not(HasSubstr(token)));
    // A piece from the middle of the token, so that masking only part of it also fails.
    EXPECT_THAT(percentDecoded(r.err), Not(HasSubstr("Tr4ce")));
    size_t shown = 0;
    for (size_t at = r.err.find("> Authorization: Bearer ***\n"); at != std::string::npos;
         at = r.err.find("> Authorization: Bearer ***\n", at + 1)) {
      ++shown;
    }
    EXPECT_EQ(shown, c.authorizations) << r.err;
  }
}

TEST_F(RequestTrace, RedirectsShowEachHop) {
  Sim other;
  const std::string elsewhere = other.Url() + "/api/v1/billing/balance";
  // The second service gets no Authorization header, so its part of the trace lacks that line and
  // it answers 401. The first answer has no body, and so no blank "<" line after its headers.
  fault({{"redirect_to", elsewhere}, {"redirect_status", 307}, {"times", 1}});
  RunResult r = Morv({"billing", "balance"}, kTraceOn);
  EXPECT_EQ(r.status, 1);
  const std::string refusal = R"({"error":"invalid or missing api token"})";
  EXPECT_EQ(timeless(r.err), "> GET " + balanceUrl() +
                                 "\n"
                                 "> Accept: application/json\n"
                                 "> Authorization: Bearer ***\n"
                                 "< 307 Temporary Redirect (N ms) for GET " +
                                 balanceUrl() +
                                 "\n"
                                 "< Content-Length: 0\n"
                                 "< Keep-Alive: timeout=5, max=1000\n"
                                 "< Location: " +
                                 elsewhere +
                                 "\n"
                                 "> GET " +
                                 elsewhere +
                                 "\n"
                                 "> Accept: application/json\n"
                                 "< 401 Unauthorized (N ms) for GET " +
                                 elsewhere + "\n" + jsonHead(refusal.size()) + "<\n< " + refusal +
                                 "\n"
                                 "error: invalid or missing api token\n");
}

TEST_F(RequestTrace, FailuresShowTheirStatusOrCauseAndURL) {
  fault({{"status", 500}, {"body", "line one\n\x1b[2Jline two\n"}, {"content_type", "text/plain"}});
  RunResult r = Morv({"billing", "balance"}, kTraceOn);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(timeless(r.err),
              HasSubstr("< 500 Internal Server Error (N ms) for GET " + balanceUrl() + "\n"));
  // Each body line gets its own "< " prefix, and the escape byte is written out as the four
  // characters \x1b, so a terminal showing the trace does not act on it.
  EXPECT_THAT(r.err, HasSubstr("<\n< line one\n< \\x1b[2Jline two\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));

  Sim gone;
  // The URL is taken while the service runs; after Stop() it names a port where this service no
  // longer answers.
  const std::string url = gone.Url();
  ASSERT_EQ(gone.Stop(), 0);
  r = Morv({"billing", "balance"}, {{"MORVANE_DEBUG", "api"}, {"MORVANE_ENDPOINT", url}});
  EXPECT_EQ(r.status, 1);
  // A request that got no answer ends in a "!" line with the cause instead of a "<" status line.
  // The cause's wording is left open, and the match over the whole text makes the error line the
  // last one.
  EXPECT_THAT(r.err, MatchesRegex("(.|\n)*\n! GET " + url +
                                  "/api/v1/billing/balance failed after [0-9]+ ms: [^\n]+\n"
                                  "error: could not reach [^\n]+\n"));

  // The 500 fault has no "times" limit, so it is removed before the redirect is set.
  sim().ClearFaults();
  fault({{"redirect_to", "file:///etc/passwd"}});
  r = Morv({"billing", "balance"}, kTraceOn);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("< Location: file:///etc/passwd\n! GET \"" + balanceUrl() +
                               "\": refusing to follow a redirect to \"file:///etc/passwd\"\n"));
}

TEST_F(RequestTrace, LongBodiesAreCutWithANote) {
  struct Case {
    std::string name;
    std::string body;
    std::string shown;  // the body lines as traced
  };
  const std::string head = R"({"balance": 1, "pad": ")";
  // Exactly 4096 bytes, the most the trace shows: head is 23 bytes, so 4073 "x" follow.
  const std::string ascii = head + std::string(4096 - head.size(), 'x');
  // "é" (two bytes) would straddle the 4096th byte: the cut moves back before it.
  const std::string straddle = head + std::string(4095 - head.size(), 'x');
  // The note counts bytes, not characters. At the limit, the closing quote and brace are the 2
  // left out; past it, 10000 + 2. Mid-character, 4095 bytes are shown and the two of "é" plus the
  // two closing ones make 4. A body of exactly 4096 bytes gets no note.
  const Case cases[] = {
      {"at the limit", ascii + "\"}", "< " + ascii + "\n< [2 more bytes not shown]\n"},
      {"well past it", ascii + std::string(10000, 'y') + "\"}",
       "< " + ascii + "\n< [10002 more bytes not shown]\n"},
      {"mid-character", straddle + "é\"}", "< " + straddle + "\n< [4 more bytes not shown]\n"},
      {"exactly fits", head + std::string(4096 - head.size() - 2, 'x') + "\"}",
       "< " + head + std::string(4096 - head.size() - 2, 'x') + "\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().ClearFaults();
    fault({{"status", 200}, {"body", c.body}});
    RunResult r = Morv({"billing", "balance"}, kTraceOn);
    // The cut affects the trace alone: the command still reads the full JSON and succeeds.
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t start = r.err.find("\n<\n");
    ASSERT_NE(start, std::string::npos) << r.err;
    // Skips the three bytes of the separator and compares everything to the end, so nothing may
    // follow the body or its note.
    EXPECT_EQ(r.err.substr(start + 3), c.shown);
  }
}

TEST_F(RequestTrace, NamesTheProxyWithoutItsCredentials) {
  // Loopback never goes through the proxy, so the request still reaches the local service.
  RunResult r =
      Morv({"billing", "balance"}, {{"MORVANE_DEBUG", "api"},
                                    {"HTTP_PROXY", "http://alice:pa/ss@word@127.0.0.1:9/"},
                                    {"NO_PROXY", "internal.example"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
  // NO_PROXY names no loopback host here; the three entries after "internal.example" are added by
  // the program, and they keep this request off the proxy.
  EXPECT_THAT(r.err, HasSubstr("* proxy http://127.0.0.1:9/ (from HTTP_PROXY), not for "
                               "internal.example,localhost,127.0.0.0/8,::1\n> GET " +
                               balanceUrl() + "\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("alice")));
  EXPECT_THAT(r.err, Not(HasSubstr("word")));
}

class Library : public E2E {};

// A library directory holding a file by libcurl's name that is no library: the loader takes it
// before the system's and fails, as it would on a machine without libcurl. Only a command that
// sends a request needs it.
TEST_F(Library, AMissingLibcurlIsNamedAndOnlyRequestsNeedIt) {
  MORV_SKIP_ON_WINDOWS("the Windows program links libcurl in");
  const std::filesystem::path dir = Root() / "broken-lib";
  WriteFile(dir / "libcurl.so.4", "not a shared library\n");
  const Env broken = {{"LD_LIBRARY_PATH", dir.string()}};
  RunResult r = Morv({"billing", "balance"}, broken);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The loader's own reason varies between systems, so it is matched only as some text on the same
  // line.
  EXPECT_THAT(r.err,
              MatchesRegex("error: cannot load libcurl \\(libcurl\\.so\\.4\\): " + dir.string() +
                           "/libcurl\\.so\\.4: [^\n]+ — install libcurl \\(on Debian and "
                           "Ubuntu, the libcurl4 package\\)\n"));
  EXPECT_TRUE(sim().Requests().empty());

  // These commands run under the same broken directory. Were libcurl bound at program start, the
  // loader would stop them too.
  r = Morv({"--version"}, broken);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Morv({"completion", "bash"}, broken);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace morv::test
