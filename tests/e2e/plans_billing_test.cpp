// `plans` and `billing balance` end to end.
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;

class PlansBilling : public E2E {};

TEST_F(PlansBilling, PlansTableFromTheCatalogueInServiceOrder) {
  sim().SetState({{"plans", json::array({
                                {{"ID", "p1"},
                                 {"Name", "Zinc"},
                                 {"VCPU", 2},
                                 {"RAMMb", 2048},
                                 {"DiskGb", 40},
                                 {"PriceCents", 1000}},
                                {{"ID", "p2"},
                                 {"Name", "Ash"},
                                 {"VCPU", 1},
                                 {"RAMMb", 1536},
                                 {"DiskGb", 10},
                                 {"PriceCents", 730}},
                                {{"id", "p3"},
                                 {"name", "lower"},
                                 {"vcpu", 1},
                                 {"rammb", 512},
                                 {"diskgb", 5},
                                 {"pricecents", 0}},
                            })}});
  RunResult r = Morv({"plans"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "NAME    VCPU   RAM    DISK    HOURLY    MONTHLY\n"
                   "Zinc    2      2 GB   40 GB   $0.0137   $10.00\n"
                   "Ash     1      1 GB   10 GB   $0.0100   $7.30\n"
                   "lower   1      0 GB   5 GB    $0.0000   $0.00\n");
}

// Figures at the edges: negative ones, prices beyond what is written from the integers, numbers
// that take many bytes and a long name.
TEST_F(PlansBilling, PlansTableWithExtremeFigures) {
  const std::string longName(130, 'a');
  sim().SetState(
      {{"plans",
        json::array({
            {{"Name", longName}, {"VCPU", 1}, {"RAMMb", -2048}, {"DiskGb", -5}, {"PriceCents", -1}},
            {{"Name", "Big"},
             {"VCPU", 123456789012},
             {"RAMMb", int64_t{1} << 50},
             {"DiskGb", 99999999999},
             {"PriceCents", (int64_t{1} << 41) + 12345}},
            {{"Name", "Neg"}, {"VCPU", -3}, {"RAMMb", 1536}, {"DiskGb", 0}, {"PriceCents", -250}},
            {{"Name", "Cap"},
             {"VCPU", 16},
             {"RAMMb", 65536},
             {"DiskGb", 640},
             {"PriceCents", int64_t{1} << 40}},
        })}});
  RunResult r = Morv({"plans"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto line = [](std::string name, const char* vcpu, const char* ram, const char* disk,
                 const char* hourly, const char* monthly) {
    name.resize(133, ' ');
    return name + fmt::format("{:<15}{:<19}{:<17}{:<17}{}\n", vcpu, ram, disk, hourly, monthly);
  };
  EXPECT_EQ(r.out, line("NAME", "VCPU", "RAM", "DISK", "HOURLY", "MONTHLY") +
                       line(longName, "1", "-2 GB", "-5 GB", "$-0.0000", "$-0.01") +
                       line("Big", "123456789012", "1099511627776 GB", "99999999999 GB",
                            "$30123606.4095", "$21990232678.97") +
                       line("Neg", "-3", "1 GB", "0 GB", "$-0.0034", "$-2.50") +
                       line("Cap", "16", "64 GB", "640 GB", "$15061803.1202", "$10995116277.76"));
}

TEST_F(PlansBilling, PlansIsAnonymousAndNeedsNoConfiguration) {
  WriteConfig("current: [\n");  // unreadable as YAML
  RunResult r = Morv({"plans", "--endpoint", sim().Url() + "/"},
                     {{"MORVANE_ENDPOINT", kUnset}, {"MORVANE_TOKEN", "secret"}});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/public/plans");
  EXPECT_FALSE(reqs[0].Header("authorization"));
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  EXPECT_FALSE(reqs[0].Header("content-type"));
}

TEST_F(PlansBilling, PlansFollowsTheEnvironmentWhenTheProfilesFileCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string loadErr;  // how an authenticated command's error line starts instead
  };
  const std::string path = ConfigPath().string();
  const Case cases[] = {
      {"not YAML", [&] { WriteConfig("current: [\n"); }, path + " is not valid YAML: yaml: line "},
      {"a directory",
       [&] {
         std::filesystem::remove(ConfigPath());
         std::filesystem::create_directories(ConfigPath());
       },
       "read " + path + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"plans"}, {"plans", "--profile", "other"}}) {
      sim().ClearRequests();
      RunResult r = Morv(args, {{"MORVANE_ENDPOINT", sim().Url() + "//"}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, ::testing::StartsWith("NAME "));
      auto reqs = sim().Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].path, "/api/v1/public/plans");
    }
    // The flag still beats the variable.
    sim().ClearRequests();
    RunResult r =
        Morv({"plans", "--endpoint", sim().Url()}, {{"MORVANE_ENDPOINT", "http://127.0.0.1:1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim().Requests().size(), 1u);
    // Commands that need the file still report why it cannot be read.
    r = Morv({"billing", "balance"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("error: " + c.loadErr));
  }
}

TEST_F(PlansBilling, PlansJSONIsTheDecodedRecords) {
  sim().SetState({{"plans", json::array({{{"ID", "p1"},
                                          {"Name", "Zinc"},
                                          {"Extra", "dropped"},
                                          {"CreatedAt", "2024-03-01T10:00:00.250+01:00"}}})}});
  RunResult r = Morv({"plans", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"([
  {
    "ID": "p1",
    "Name": "Zinc",
    "VCPU": 0,
    "RAMMb": 0,
    "DiskGb": 0,
    "PriceCents": 0,
    "CreatedAt": "2024-03-01T10:00:00.25+01:00"
  }
]
)");
  sim().SetState({{"plans", json::array()}});
  r = Morv({"plans"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no results\n");
  r = Morv({"plans", "--json"});
  EXPECT_EQ(r.out, "[]\n");
}

// The catalogue, read a plan at a time, holds the same rule as every list: [] is an empty
// catalogue, an answer with no body is an error.
TEST_F(PlansBilling, PlansNeedsAListInTheAnswer) {
  const std::string err =
      "error: the service sent an empty answer to GET " + sim().Url() + "/api/v1/public/plans\n";
  for (const std::string body : {"", "\n"}) {
    SCOPED_TRACE(testing::PrintToString(body));
    sim().ClearFaults();
    sim().AddFault({{"path", "/api/v1/public/plans"}, {"status", 200}, {"body", body}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plans"}, std::vector<std::string>{"plans", "--json"}}) {
      RunResult r = Morv(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, err);
    }
  }
}

TEST_F(PlansBilling, Balance) {
  struct Case {
    int64_t cents;
    std::string want;
  };
  // Past 2^53 cents the text is the double's (cents / 100.0 written with two decimals), which no
  // longer holds every cent.
  for (const Case& c : {Case{12345, "$123.45\n"}, Case{-250, "$-2.50\n"}, Case{0, "$0.00\n"},
                        Case{-1, "$-0.01\n"}, Case{int64_t{1} << 40, "$10995116277.76\n"},
                        Case{std::numeric_limits<int64_t>::max(), "$92233720368547760.00\n"}}) {
    sim().SetState({{"balance", c.cents}});
    RunResult r = Morv({"billing", "balance"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
  auto reqs = sim().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/api/v1/billing/balance");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer demo-token");
}

// The balance is whole cents: a fraction of a cent, a number in exponent form and one past the
// 64-bit range are refused, never rounded, with --json too.
TEST_F(PlansBilling, BalanceIsWholeCentsOrAnError) {
  const std::string at =
      "error: could not read the response from " + sim().Url() + "/api/v1/billing/balance: ";
  struct Case {
    std::string number;
    std::string err;
  };
  const auto cannotDecode = [&at](const std::string& number) {
    return at + "cannot decode number " + number + " into Balance.balance of type integer\n";
  };
  const Case cases[] = {
      {"12.5", cannotDecode("12.5")},
      {"0.5", cannotDecode("0.5")},
      {"-0.005", cannotDecode("-0.005")},
      {"1e2", cannotDecode("1e2")},
      {"9223372036854775808", cannotDecode("9223372036854775808")},
      // The parser itself refuses a negative number below the 64-bit range.
      {"-9223372036854775809",
       at + "invalid JSON: The JSON element does not have the requested type.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    sim().ClearFaults();
    sim().AddFault({{"path", "/api/v1/billing/balance"},
                    {"status", 200},
                    {"body", R"({"balance": )" + c.number + "}"}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"billing", "balance"}, {"billing", "balance", "--json"}}) {
      RunResult r = Morv(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace morv::test
