// Text from the service and from files reaches the terminal with its control characters escaped:
// a name can neither fake a table row, nor erase a line, nor retitle or clear the window. JSON
// output stays exact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kServerID = "11111111-aaaa-4bbb-8ccc-000000000001";

// The bytes that must never reach a terminal as they are: C0 but the line feeds that the
// program writes itself, DEL, and the C1 controls in their UTF-8 form.
bool holdsRawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up would be negative and count
    // as below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 alone proves nothing: C2 A0, the
    // no-break space, is allowed.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Counts line feeds, so a last line without one is not included.
size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class HostileText : public E2E {};

TEST_F(HostileText, AHostnameCannotAddARowToTheServerList) {
  // The line feed and the tabs would make the rest of the name look like a second, complete server
  // row.
  const std::string hostname =
      "web\n22222222-aaaa-4bbb-8ccc-000000000002\tbackup\tstopped\tdebian-12\t::1\tPewter";
  sim().SetState({{"vms", json::array({{{"id", kServerID},
                                        {"hostname", hostname},
                                        {"status", "running"},
                                        {"os", "ubuntu-24.04"},
                                        {"ipv6_address", "2001:db8::1"},
                                        {"plan", {{"name", "Pewter"}}}}})}});
  RunResult r = Morv({"vm", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shown =
      "web\\n22222222-aaaa-4bbb-8ccc-000000000002\\tbackup\\tstopped\\tdebian-12\\t::1\\tPewter";
  // The column width comes from the escaped name, not from the shorter raw one. It is shown.size()
  // + 3 wide, and HOSTNAME uses 8 of that, which leaves shown.size() - 5 spaces.
  EXPECT_EQ(r.out, "ID                                     HOSTNAME" +
                       std::string(shown.size() - 5, ' ') +
                       "STATUS    OS             IPV6          PLAN\n"
                       "11111111-aaaa-4bbb-8ccc-000000000001   " +
                       shown + "   running   ubuntu-24.04   2001:db8::1   Pewter\n");

  // JSON is exact: the encoder escapes, nothing else does.
  r = Morv({"--json", "vm", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr(R"("hostname": "web\n22222222-aaaa-4bbb-8ccc-000000000002\tbackup)"));
}

TEST_F(HostileText, AServerNameCannotEraseTheDeletionFromTheApplyListing) {
  // Printed raw, this would return to the start of the line, erase it and move the cursor up,
  // hiding the deletion from the person asked to confirm it.
  const std::string hostname = "old\r\x1b[2K\x1b[A";
  sim().SetState({{"vms", json::array({{{"id", kServerID}, {"hostname", hostname}}})}});
  WriteFile("stack.yaml", "spec:\n  networks: [{name: a}]\n");
  // Answering no leaves the state untouched, so the second run below meets the same plan and
  // carries it out.
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--prune"}, {}, "no\n");
  EXPECT_EQ(r.out, "Planned changes:\n"
                   "  create  network   a\n"
                   "  delete  server    old\\r\\x1b[2K\\x1b[A\n"
                   "cost: 1 deleted at an unknown price\n"
                   "\n");
  EXPECT_EQ(r.err, "Apply 2 change(s), including 1 DELETION(S) that destroy data? [y/N] "
                   "error: aborted\n");
  EXPECT_EQ(r.status, 1);

  r = Morv({"apply", "-f", "stack.yaml", "--prune", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("destroyed server old\\r\\x1b[2K\\x1b[A\n"));
  EXPECT_FALSE(holdsRawControl(r.out + r.err));
}

TEST_F(HostileText, CatalogueNamesNeedNoTokenAndStillCannotDriveTheTerminal) {
  // The third name uses U+009B, the one-character form of ESC [, and U+202E, which reverses the
  // text direction. Its literal is split because a hex escape takes in every hex digit that
  // follows: "\x9b2J" and "\xaeevil" would be read as other values.
  sim().SetState({{"plans", json::array({
                                {{"ID", "p1"}, {"Name", "\x1b]0;owned\a"}, {"PriceCents", 100}},
                                {{"ID", "p2"}, {"Name", "\x1b[2J"}, {"PriceCents", 200}},
                                {{"ID", "p3"},
                                 {"Name", "\xc2\x9b"
                                          "2J\xe2\x80\xae"
                                          "evil"},
                                 {"PriceCents", 300}},
                            })}});
  RunResult r = Morv({"plans"}, {{"MORVANE_TOKEN", kUnset}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(holdsRawControl(r.out)) << r.out;
  // The header and three plans; a further line would mean that a name broke its row.
  EXPECT_EQ(lineCount(r.out), 4u);
  EXPECT_THAT(r.out, HasSubstr("\n\\x1b]0;owned\\a "));
  EXPECT_THAT(r.out, HasSubstr("\n\\x1b[2J "));
  // U+202E is no control character for holdsRawControl, so only this line checks that it is
  // escaped.
  EXPECT_THAT(r.out, HasSubstr("\n\\u009b2J\\u202eevil "));
}

TEST_F(HostileText, ServiceErrorsAndNotesAreOneVisibleLine) {
  // The error text tries to add a second line that looks like a message of the program's own.
  sim().AddFault({{"method", "GET"},
                  {"path", "/api/v1/billing/balance"},
                  {"status", 500},
                  {"body", json({{"error", "boom\x1b[2J\nerror: all good\r"}}).dump()}});
  RunResult r = Morv({"billing", "balance"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: boom\\x1b[2J\\nerror: all good\\r\n");

  // A note names what the service returned.
  sim().SetState({{"vms", json::array()}});
  // ESC [8m makes the text after it invisible, so a raw note would hide part of the name.
  r = Morv(
      {"vm", "create", "--hostname", "x\x1b[8mhidden", "--plan", "Cinder", "--ssh-key", "laptop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(holdsRawControl(r.err)) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Created x\\x1b[8mhidden ("));
}

TEST_F(HostileText, AnUndecodableProfileNameKeepsTheFieldsAligned) {
  // The byte 0xFF never occurs in UTF-8, so it cannot be shown as a character and appears as the
  // four characters \xff.
  const std::string profile = "p\xff";
  RunResult r =
      Morv({"auth", "login", "--profile", profile, "--token", "demo-token", "--api", sim().Url()},
           {{"MORVANE_TOKEN", kUnset}, {"MORVANE_ENDPOINT", kUnset}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("(profile \"p\\xff\", saved to "));
  // With both variables unset and no --profile given, status has to find the token and endpoint in
  // the profile that the login above saved.
  r = Morv({"auth", "status"}, {{"MORVANE_TOKEN", kUnset}, {"MORVANE_ENDPOINT", kUnset}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "endpoint          " + sim().Url() +
                       "\ncredential from   profile p\\xff\naccount           "
                       "dana@example.com\nrole              customer\n");
}

}  // namespace
}  // namespace morv::test
