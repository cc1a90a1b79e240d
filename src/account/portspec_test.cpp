/*
 * Table-driven checks of both port specification parsers, covering the parsed values and the exact
 * error texts. Rows are Case values, and whether wantErr is empty decides if a row must parse or
 * fail. The parsePortSpec tables are grouped by outcome and go through check, while the
 * singlePortSpec test wraps a Case in each row and does the same comparison in its own loop. The
 * messages are spelled out here, so rewording one in the parser means changing it here too.
 */
#include "account/portspec.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morv::account {
namespace {

// A non-empty wantErr makes the row a failure whose message alone is compared; the protocol and
// ports are then ignored.
struct Case {
  std::string spec;
  std::string protocol;  // the expected result when wantErr is empty
  int64_t from = 0;
  int64_t to = 0;
  std::string wantErr;
};

// A failed ASSERT returns from this function only, so the calling test's loop still goes on to its
// remaining rows.
void check(const Case& c) {
  // PrintToString quotes and escapes the text, which keeps rows made of blanks or control bytes
  // readable in a failure report.
  SCOPED_TRACE(testing::PrintToString(c.spec));
  util::Result<PortSpec> got = parsePortSpec(c.spec);
  if (!c.wantErr.empty()) {
    // The streamed values are evaluated only when the assertion fails, which is when `got` holds a
    // result, so reading through it is valid here.
    ASSERT_FALSE(got) << "parsed as " << got->protocol << " " << got->fromPort << " "
                      << got->toPort;
    EXPECT_EQ(got.error().Message(), c.wantErr);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->protocol, c.protocol);
  EXPECT_EQ(got->fromPort, c.from);
  EXPECT_EQ(got->toPort, c.to);
}

Case ok(std::string spec, std::string protocol, int64_t from, int64_t to) {
  return {std::move(spec), std::move(protocol), from, to, {}};
}
// `quoted` is the whole start of the message, "unknown protocol" included, unlike in notANumber,
// where it is just the quoted piece.
Case unknownProtocol(std::string spec, const std::string& quoted) {
  return {std::move(spec), {}, 0, 0, quoted + " — use tcp, udp, icmp or all"};
}
Case notANumber(std::string spec, const std::string& quoted) {
  return {std::move(spec), {}, 0, 0, quoted + " is not a port number"};
}
// `shown` is unquoted and keeps the spelling of the text after the slash: "UDP/00000" is reported
// as 00000, not as 0.
Case badRange(std::string spec, const std::string& shown) {
  return {std::move(spec), {}, 0, 0, "port range " + shown + " is not valid"};
}

TEST(ParsePortSpec, Accepted) {
  const std::vector<Case> cases = {
      ok(" TCP/443 ", "tcp", 443, 443),
      ok("UDP/53", "udp", 53, 53),
      ok("tcp", "tcp", 0, 0),
      ok("ICMP", "icmp", 0, 0),
      ok("udp", "udp", 0, 0),
      ok("ALL", "all", 0, 0),
      ok("any", "all", 0, 0),
      ok(" Any ", "all", 0, 0),
      ok("tcp/1-65535", "tcp", 1, 65535),
      ok("tcp/0443", "tcp", 443, 443),
      ok("tcp/+443", "tcp", 443, 443),
      ok("icmp/8", "icmp", 8, 8),
      ok("all/80", "all", 80, 80),
      ok("tcp/8000-9000", "tcp", 8000, 9000),
      ok("tcp/80-80", "tcp", 80, 80),
      ok("tcp/+1-+00065535", "tcp", 1, 65535),
      // Trimming is by Unicode white space: tabs, line ends, no-break and ideographic blanks.
      ok("\t\n\xc2\xa0udp/53\xe3\x80\x80\r\n", "udp", 53, 53),
      // Lower-casing is by Unicode: capital I with dot above lowers to a plain i.
      ok("\xc4\xb0"
         "CMP",
         "icmp", 0, 0),
  };
  for (const Case& c : cases) check(c);
}

TEST(ParsePortSpec, UnknownProtocol) {
  // Without a slash the whole text is taken as the protocol, hence "tcp:443" in full. "any" is a
  // shorthand only when it stands alone, so "any/80" fails, and trimming reaches only the ends of
  // the whole text, so "tcp /80" keeps its inner blank.
  const std::vector<Case> cases = {
      unknownProtocol("", R"(unknown protocol "")"),
      unknownProtocol(" \t ", R"(unknown protocol "")"),
      unknownProtocol("sctp/80", R"(unknown protocol "sctp")"),
      unknownProtocol("SCTP/80", R"(unknown protocol "sctp")"),
      unknownProtocol("any/80", R"(unknown protocol "any")"),
      unknownProtocol("tcp:443", R"(unknown protocol "tcp:443")"),
      unknownProtocol("/80", R"(unknown protocol "")"),
      unknownProtocol("tcp /80", R"(unknown protocol "tcp ")"),
      unknownProtocol("all any", R"(unknown protocol "all any")"),
      // Full-width letters lower-case to full-width letters, which are no protocol.
      unknownProtocol("\xef\xbc\xb4\xef\xbc\xa3\xef\xbc\xb0/80",
                      "unknown protocol \"\xef\xbd\x94\xef\xbd\x83\xef\xbd\x90\""),
      unknownProtocol("t\"c\\p", R"(unknown protocol "t\"c\\p")"),
      // An undecodable byte survives lower-casing only as U+FFFD.
      unknownProtocol("tc\xff", "unknown protocol \"tc\xef\xbf\xbd\""),
  };
  for (const Case& c : cases) check(c);
}

TEST(ParsePortSpec, NotAPortNumber) {
  // Only the first slash and the first dash split, so the rest stays in the piece reported:
  // "tcp/80-90-100" reads 80 and then fails on "90-100".
  const std::vector<Case> cases = {
      notANumber("tcp/", R"("")"),
      notANumber("tcp/80-", R"("")"),
      notANumber("tcp/-80", R"("")"),
      notANumber("tcp/web", R"("web")"),
      notANumber("tcp/80-90-100", R"("90-100")"),
      notANumber("tcp/80/90", R"("80/90")"),
      notANumber("tcp/ 80", R"(" 80")"),
      notANumber("tcp/80 -90", R"("80 ")"),
      // Both numbers are read before any range test.
      notANumber("tcp/0-x", R"("x")"),
      notANumber("tcp/99999-x", R"("x")"),
      notANumber("tcp/+", R"("+")"),
      notANumber("tcp/80-+", R"("+")"),
      notANumber("tcp/++80", R"("++80")"),
      notANumber("tcp/0x50", R"("0x50")"),
      notANumber("tcp/8_0", R"("8_0")"),
      notANumber("tcp/\xd9\xa8", "\"\xd9\xa8\""),  // an Arabic-Indic digit is no decimal digit
      notANumber("tcp/8\x01", R"("8\x01")"),
      // Beyond the signed 64-bit range, whatever the length.
      notANumber("tcp/99999999999999999999", R"("99999999999999999999")"),
      notANumber("tcp/9223372036854775808", R"("9223372036854775808")"),
      notANumber("tcp/1--9223372036854775809", R"("-9223372036854775809")"),
      notANumber("tcp/" + std::string(300, '9'), "\"" + std::string(300, '9') + "\""),
  };
  for (const Case& c : cases) check(c);
}

TEST(ParsePortSpec, RangeNotValid) {
  // Each number here can be read, so the failure comes from the bounds or the order.
  // 9223372036854775808 reads only behind a minus sign, which is why that row gets a range error
  // while its positive twin is not a port number.
  const std::vector<Case> cases = {
      badRange("tcp/0", "0"),
      badRange("tcp/65536", "65536"),
      badRange("tcp/9000-8000", "9000-8000"),
      badRange("tcp/80--90", "80--90"),
      badRange("tcp/0-80", "0-80"),
      badRange("tcp/80-65536", "80-65536"),
      badRange("tcp/80-0", "80-0"),
      badRange("UDP/00000", "00000"),
      // The edges of the 64-bit range read, and then fail the range test.
      badRange("tcp/9223372036854775807", "9223372036854775807"),
      badRange("tcp/+09223372036854775807", "+09223372036854775807"),
      badRange("tcp/1--9223372036854775808", "1--9223372036854775808"),
  };
  for (const Case& c : cases) check(c);
}

// The protocol and port given apart, as an agent gives them: the same protocols and port range,
// nothing trimmed, and no port for icmp and all, or 0 for every port.
TEST(SinglePortSpec, StrictRulesInTheParsersWords) {
  struct Single {
    std::string protocol;
    std::optional<int64_t> port;
    Case want;  // its spec is unused
  };
  const std::string omit = " — omit \"port\"";
  // Several rows fix which check wins: "all" with port 0 reports the zero, not that the protocol
  // takes no port. "All" with 80 shows the name lower-cased, whereas white space at the ends is
  // reported with the protocol as given.
  const std::vector<Single> cases = {
      {"tcp", 443, ok("", "tcp", 443, 443)},
      {"UDP", 1, ok("", "udp", 1, 1)},
      {"tcp", 65535, ok("", "tcp", 65535, 65535)},
      {"tcp", std::nullopt, ok("", "tcp", 0, 0)},
      {"ICMP", std::nullopt, ok("", "icmp", 0, 0)},
      {"all", std::nullopt, ok("", "all", 0, 0)},
      {"tcp", 0, {"", {}, 0, 0, "port range 0 is not valid" + omit + " for every port"}},
      {"udp", 65536, badRange("", "65536")},
      {"udp", -1, badRange("", "-1")},
      {"icmp", 8, {"", {}, 0, 0, "protocol icmp takes no port" + omit}},
      {"All", 80, {"", {}, 0, 0, "protocol all takes no port" + omit}},
      {"all", 0, {"", {}, 0, 0, "port range 0 is not valid" + omit + " for every port"}},
      {"tcp\n", 22, {"", {}, 0, 0, R"(protocol "tcp\n" has white space at its ends)"}},
      {" tcp", std::nullopt, {"", {}, 0, 0, R"(protocol " tcp" has white space at its ends)"}},
      {"", std::nullopt, unknownProtocol("", R"(unknown protocol "")")},
      {"any", std::nullopt, unknownProtocol("", R"(unknown protocol "any")")},
      {"tcp/443", std::nullopt, unknownProtocol("", R"(unknown protocol "tcp/443")")},
  };
  for (const Single& c : cases) {
    // An absent port is spelled out because it means every port, while 0 is an error.
    SCOPED_TRACE(testing::PrintToString(c.protocol) + " " +
                 (c.port ? std::to_string(*c.port) : "absent"));
    util::Result<PortSpec> got = singlePortSpec(c.protocol, c.port);
    if (!c.want.wantErr.empty()) {
      // Unlike in check, a failed ASSERT here leaves the whole test, so the rows after it are not
      // run.
      ASSERT_FALSE(got) << "read as " << got->protocol << " " << got->fromPort;
      EXPECT_EQ(got.error().Message(), c.want.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->protocol, c.want.protocol);
    EXPECT_EQ(got->fromPort, c.want.from);
    EXPECT_EQ(got->toPort, c.want.to);
  }
}

}  // namespace
}  // namespace morv::account
