// The record codec through the real records: decoding rules, encoding rules, round trips.
#include "client/types.hpp"

#include <gtest/gtest.h>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace morv::client {
namespace {

using util::json::Decode;
using util::json::Encode;

// Covers a sparse VM: the three kOmitEmpty address keys vanish, plain strings and numbers appear
// as "" and 0, and rdns becomes null.
TEST(Records, VMWithoutOptionalMembersEncodesTheRules) {
  VM vm;
  ASSERT_TRUE(Decode(R"({"id":"a","hostname":"web","plan":{"name":"Cinder","vcpu":1}})", vm));
  // Passing true asks for the indented form; the other tests mostly pass false for the compact
  // one.
  EXPECT_EQ(Encode(vm, true), R"({
  "id": "a",
  "hostname": "web",
  "ipv6_address": "",
  "os": "",
  "status": "",
  "region": "",
  "rdns": null,
  "created_at": "0001-01-01T00:00:00Z",
  "plan": {
    "name": "Cinder",
    "vcpu": 1,
    "ram_mb": 0,
    "disk_gb": 0,
    "price_cents": 0
  }
})");
}

// The comparison is on exact text, so the input must be compact, with keys in kFields order and
// the time in its shortest form.
TEST(Records, PopulatedVMRoundTrips) {
  const std::string json =
      R"({"id":"1","hostname":"h","ipv6_address":"2001:db8::1","public_ipv6_address":"2001:db8::2",)"
      R"("private_ipv6_address":"fd00::1","ipv6_addresses":["2001:db8::1","fd00::1"],"os":"ubuntu-24.04",)"
      R"("status":"running","region":"fsn1","rdns":"","created_at":"2024-05-01T09:30:59.5+02:00",)"
      R"("plan":{"name":"Pewter","vcpu":2,"ram_mb":2048,"disk_gb":40,"price_cents":1000}})";
  VM vm;
  ASSERT_TRUE(Decode(json, vm));
  ASSERT_TRUE(vm.RDNS.has_value());
  EXPECT_EQ(*vm.RDNS, "");
  EXPECT_EQ(Encode(vm, false), json);
}

TEST(Records, KeysMatchExactlyThenWithoutRegardToCase) {
  List<Plan> plans;
  // "RAMMB" and "pricecents" match no key exactly and reach their fields only through the
  // case-insensitive step.
  ASSERT_TRUE(Decode(R"([{"id":"p1","name":"Cinder","vcpu":1,"RAMMB":1024,"pricecents":400},
                        {"ID":"p2","Name":"x","name":"y"}])",
                     plans));
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].ID, "p1");
  EXPECT_EQ((*plans)[0].Name, "Cinder");
  EXPECT_EQ((*plans)[0].RAMMb, 1024);
  EXPECT_EQ((*plans)[0].PriceCents, 400);
  // A later key that matches the same field wins, as it is read in document order.
  EXPECT_EQ((*plans)[1].Name, "y");
}

TEST(Records, NullAndMissingListsStayNullAndEmptyStaysEmpty) {
  List<SecurityGroup> groups;
  ASSERT_TRUE(Decode(R"([{"id":"g1"},{"id":"g2","rules":null},{"id":"g3","rules":[]}])", groups));
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_FALSE((*groups)[0].Rules.has_value());
  EXPECT_FALSE((*groups)[1].Rules.has_value());
  ASSERT_TRUE((*groups)[2].Rules.has_value());
  EXPECT_TRUE((*groups)[2].Rules->empty());
  // g1 had no rules key at all, yet it is written with "rules":null: encoding doesn't remember
  // whether the key was missing or null.
  const std::string out = Encode(groups, false);
  EXPECT_NE(out.find(R"("id":"g1","name":"","description":"","rules":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("id":"g3","name":"","description":"","rules":[])"), std::string::npos);

  // The same difference holds for a list that is the whole document.
  List<Plan> none;
  ASSERT_TRUE(Decode("null", none));
  EXPECT_EQ(Encode(none, true), "null");
  List<Plan> empty;
  ASSERT_TRUE(Decode("[]", empty));
  EXPECT_EQ(Encode(empty, true), "[]");
}

// One time is null and the other missing from the input; both must come out as null.
TEST(Records, OptionalTimesAreNullWhenAbsent) {
  APIToken t;
  ASSERT_TRUE(Decode(R"({"id":"t","last_used_at":null,"created_at":"2024-01-02T03:04:05Z"})", t));
  EXPECT_FALSE(t.LastUsedAt.has_value());
  EXPECT_EQ(Encode(t, false),
            R"({"id":"t","name":"","lookup":"","scope":"","last_used_at":null,"expires_at":null,)"
            R"("created_at":"2024-01-02T03:04:05Z"})");
}

TEST(Records, RequestBodiesOmitWhatIsEmpty) {
  // Filled by position: the four empty braces are the network ID, new network name, security group
  // ID and public address choice.
  CreateVMRequest r{"p", "ubuntu-24.04", "web", "k", {}, {}, {}, {}};
  EXPECT_EQ(Encode(r, false),
            R"({"plan_id":"p","os":"ubuntu-24.04","hostname":"web","ssh_key_id":"k"})");
  // A false inside the optional counts as present, so it must be written, while the two fields
  // still empty stay out.
  r.AssignPublicIPv6 = false;
  r.NetworkID = "n";
  EXPECT_EQ(Encode(r, false), R"({"plan_id":"p","os":"ubuntu-24.04","hostname":"web",)"
                              R"("ssh_key_id":"k","network_id":"n","assign_public_ipv6":false})");
  CreateNetworkRequest n{"lab", ""};
  EXPECT_EQ(Encode(n, false), R"({"name":"lab"})");
  // Ports of 0 are written and the empty description isn't, because only the latter has
  // kOmitEmpty.
  AddRuleRequest rule{"inbound", "tcp", 0, 0, "::/0", "allow", ""};
  EXPECT_EQ(Encode(rule, false), R"({"direction":"inbound","protocol":"tcp","from_port":0,)"
                                 R"("to_port":0,"cidr":"::/0","action":"allow"})");
}

TEST(Records, StringsAreEscapedForSafeEmbedding) {
  SSHKey k;
  k.Name = "<a & b>\u2028\u2029\"\\\n\t\x01\x7f é";
  const std::string out = Encode(k, false);
  // The 0x7f byte sits in an ordinary literal between two raw ones, because a raw string would
  // keep the backslash as text.
  EXPECT_NE(out.find(R"("name":"\u003ca \u0026 b\u003e\u2028\u2029\"\\\n\t\u0001)"
                     "\x7f"
                     R"( é")"),
            std::string::npos)
      << out;
}

struct DecodeFailure {
  const char* json;
  const char* want;
};

TEST(Records, WrongTypesFailWithTheFieldNamed) {
  // The integer cases quote the number and the string case doesn't. 9223372036854775808 is 2^63,
  // one above the largest int64_t, so it must fail instead of wrapping. A wrong type at the top
  // level names the record alone.
  const DecodeFailure cases[] = {
      {R"({"vcpu":1.5})", "cannot decode number 1.5 into PlanInfo.vcpu of type integer"},
      {R"({"vcpu":"2"})", "cannot decode string into PlanInfo.vcpu of type integer"},
      {R"({"vcpu":9223372036854775808})",
       "cannot decode number 9223372036854775808 into PlanInfo.vcpu of type integer"},
      {R"({"name":7})", "cannot decode number into PlanInfo.name of type string"},
      {R"([1])", "cannot decode array into PlanInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    PlanInfo p;
    auto st = Decode(c.json, p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(Records, ErrorsQuoteOnlyTheStartOfAHugeValue) {
  // Five million digits are far out of range, and the message may repeat just the first 64 of
  // them, followed by an ellipsis.
  const std::string digits(5'000'000, '7');
  PlanInfo p;
  auto st = Decode(R"({"vcpu":)" + digits + "}", p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot decode number " + std::string(64, '7') +
                                      "… into PlanInfo.vcpu of type integer");
  SSHKey k;
  st = Decode(R"({"created_at":")" + std::string(100'000, '2') + R"("})", k);
  ASSERT_FALSE(st);
  // Only the start of the message is fixed here; the reason after the colon is left open. The size
  // limit below then shows that the 100,000 characters aren't repeated there.
  const std::string want = "parsing time \"" + std::string(64, '2') + "…\": ";
  EXPECT_TRUE(st.error().Message().starts_with(want)) << st.error().Message().substr(0, 200);
  EXPECT_LT(st.error().Message().size(), 200u);
}

TEST(Records, TimesKeepTheirOffsetAndNeededDigits) {
  // These are already in the shortest form, so they must come back unchanged, including nine
  // fractional digits and a negative offset with minutes.
  const char* cases[] = {"2024-05-01T09:30:59Z", "2024-05-01T09:30:59.123+02:00",
                         "1999-12-31T23:59:59.000000001-05:30", "0001-01-01T00:00:00Z"};
  for (const char* c : cases) {
    SSHKey k;
    ASSERT_TRUE(Decode(std::string(R"({"created_at":")") + c + "\"}", k)) << c;
    EXPECT_EQ(util::FormatRFC3339(k.CreatedAt), c);
  }
  SSHKey k;
  // Trailing zeros go and a zero offset becomes Z, so .500+00:00 is printed as .5Z.
  ASSERT_TRUE(Decode(R"({"created_at":"2024-05-01T09:30:59.500+00:00"})", k));
  EXPECT_EQ(util::FormatRFC3339(k.CreatedAt), "2024-05-01T09:30:59.5Z");
  EXPECT_EQ(util::FormatDateTimeMinutes(k.CreatedAt), "2024-05-01 09:30");
  // 2024 is a leap year, so February ends on the 29th and day 30 must be refused, not rolled over
  // into March.
  auto bad = Decode(R"({"created_at":"2024-02-30T00:00:00Z"})", k);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parsing time \"2024-02-30T00:00:00Z\": day out of range");
}

TEST(Records, HostileInputNeverCrashes) {
  PlanInfo p;
  // Invalid UTF-8 is replaced, not fatal.
  ASSERT_TRUE(Decode("{\"name\":\"a\xff\xfe b\"}", p));
  // Two bad bytes give two replacement characters, one for each. The space after \xfe in the input
  // also ends the hex escape, which would otherwise take in the b.
  EXPECT_EQ(p.Name, "a\uFFFD\uFFFD b");
  // Deep nesting, truncation and trailing text are errors.
  std::string deep(100000, '[');
  EXPECT_FALSE(Decode(deep, p));
  EXPECT_FALSE(Decode(R"({"name":"x")", p));
  EXPECT_FALSE(Decode(R"({"name":"x"} {})", p));
  // Empty input is an error, unlike the text null, which decodes to an absent list.
  EXPECT_FALSE(Decode("", p));
}

TEST(Records, HourlyPrice) {
  Plan p;
  EXPECT_DOUBLE_EQ(p.HourlyUSD(), 0.0);
  // 730 cents are 7.30 dollars, and spread over 730 hours that is 0.01 an hour.
  p.PriceCents = 730;
  EXPECT_DOUBLE_EQ(p.HourlyUSD(), 0.01);
  p.PriceCents = 1000;
  // About 0.0137, compared as a double to show that the result isn't rounded to cents.
  EXPECT_DOUBLE_EQ(p.HourlyUSD(), 1000 / 100.0 / 730.0);
}

}  // namespace
}  // namespace morv::client
