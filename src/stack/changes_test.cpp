/*
 * Pins the text line of a change, the JSON of a list of changes and the count of deletions. A
 * helper builds each change without ids or payload, and the tests add those where they matter.
 */
#include "stack/changes.hpp"

#include <string>

#include <gtest/gtest.h>

#include "stack/file.hpp"

namespace morv::stack {
namespace {

// The payload stays std::monostate unless a test assigns one, which is what a deletion carries.
Change change(Verb verb, Kind kind, std::string name, std::string detail = "") {
  Change c;
  c.Verb = verb;
  c.Kind = kind;
  c.Name = std::move(name);
  c.Detail = std::move(detail);
  return c;
}

TEST(ChangeString, PadsVerbAndKindAndAppendsTheDetail) {
  struct Case {
    Change change;
    std::string want;
  };
  // Both ids are set so that the row proves the text leaves them out.
  Change withID = change(Verb::Delete, Kind::Server, "old");
  withID.ID = "id-1";
  withID.GroupID = "g-1";
  // Padding applies to the verb and kind alone: "firewall" has 8 letters, so one blank of padding
  // and one separator precede the name. Quotes are part of the shown name and shift nothing before
  // it.
  const Case cases[] = {
      {change(Verb::Create, Kind::Network, "lab-net"), "create  network   lab-net"},
      {change(Verb::Create, Kind::Rule, "lab-guard", "allow tcp/22 from ::/0"),
       "create  rule      lab-guard  allow tcp/22 from ::/0"},
      {change(Verb::Create, Kind::Server, "node-1", "plan=Cinder os=ubuntu-24.04"),
       "create  server    node-1  plan=Cinder os=ubuntu-24.04"},
      {withID, "delete  server    old"},
      {change(Verb::Delete, Kind::Firewall, "x"), "delete  firewall  x"},
      // A name that blanks would hide is quoted.
      {change(Verb::Create, Kind::Network, ""), R"(create  network   "")"},
      {change(Verb::Delete, Kind::Server, "  "), R"(delete  server    "  ")"},
      {change(Verb::Delete, Kind::Server, "web "), R"(delete  server    "web ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.change.String(), c.want);
  }
}

TEST(ChangesJSON, EveryMemberAlwaysPresentAndPayloadsByFieldName) {
  Changes changes;
  EXPECT_TRUE(changes.Empty());
  {
    // The inner block keeps this buffer and writer apart from the pair of the same names used
    // below.
    std::string out;
    util::json::Writer w(out, false);
    WriteJSON(w, changes);
    EXPECT_EQ(out, "null");
  }
  Change net = change(Verb::Create, Kind::Network, "lab");
  // Assigning a plain record selects the variant's alternative by its type, and the JSON then
  // takes its field names from that type.
  net.Payload = Network{"lab", "slaac"};
  changes.Add(net);
  Change fw = change(Verb::Create, Kind::Firewall, "web");
  // Covers two things at once: angle brackets escaped in the output, and absent rules written as
  // null.
  fw.Payload = Firewall{"web", "front <door>", std::nullopt};
  changes.Add(fw);
  Change gone = change(Verb::Delete, Kind::Network, "old");
  gone.ID = "n-1";
  changes.Add(gone);
  EXPECT_FALSE(changes.Empty());
  // Two creations and one deletion were added, so counting every item would give 3 here.
  EXPECT_EQ(changes.Deletions(), 1u);

  std::string out;
  util::json::Writer w(out, false);
  WriteJSON(w, changes);
  // Comparing the whole string also fixes the order of the members and of the changes, which a
  // check of single fields would miss.
  EXPECT_EQ(out,
            R"([{"Verb":"create","Kind":"network","Name":"lab","Detail":"","ID":"","GroupID":"",)"
            R"("Payload":{"Name":"lab","Mode":"slaac"}},)"
            R"({"Verb":"create","Kind":"firewall","Name":"web","Detail":"","ID":"","GroupID":"",)"
            R"("Payload":{"Name":"web","Description":"front \u003cdoor\u003e","Rules":null}},)"
            R"({"Verb":"delete","Kind":"network","Name":"old","Detail":"","ID":"n-1",)"
            R"("GroupID":"","Payload":null}])");
}

}  // namespace
}  // namespace morv::stack
