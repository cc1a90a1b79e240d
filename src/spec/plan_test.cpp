/*
 * Pins the exact text of an action's line and the exact JSON of a plan. Both tests build actions
 * with one helper that fills the four displayed fields, then set ids and payloads where a case
 * needs them.
 */
#include "spec/plan.hpp"

#include <string>

#include <gtest/gtest.h>

#include "spec/stack.hpp"

namespace morv::spec {
namespace {

Action act(std::string verb, std::string kind, std::string name, std::string detail = "") {
  Action a;
  a.Verb = std::move(verb);
  a.Kind = std::move(kind);
  a.Name = std::move(name);
  a.Detail = std::move(detail);
  return a;
}

TEST(ActionString, PadsVerbAndKindAndAppendsTheDetail) {
  struct Case {
    Action action;
    std::string want;
  };
  // Ids belong to the JSON form only; this row fails if either one leaks into the text.
  Action withID = act("delete", "server", "old");
  withID.ID = "id-1";
  withID.GroupID = "g-1";
  // The last two rows are the edges: "recreate" has 8 letters in a field of 7 and moves the rest
  // along by one, and an empty name leaves three trailing blanks, two of padding and one
  // separator.
  const Case cases[] = {
      {act("create", "network", "lab-net"), "create  network   lab-net"},
      {act("create", "rule", "lab-guard", "allow tcp/22 from ::/0"),
       "create  rule      lab-guard  allow tcp/22 from ::/0"},
      {act("create", "server", "node-1", "plan=Cinder os=ubuntu-24.04"),
       "create  server    node-1  plan=Cinder os=ubuntu-24.04"},
      {withID, "delete  server    old"},
      {act("recreate", "firewalls", "x"), "recreate firewalls x"},
      {act("create", "network", ""), "create  network   "},
  };
  for (const Case& c : cases) {
    // The rows share one assertion, so the trace tells which of them failed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.action.String(), c.want);
  }
}

TEST(PlanJSON, EveryMemberAlwaysPresentAndPayloadsByFieldName) {
  Plan plan;
  EXPECT_TRUE(plan.Empty());
  {
    std::string out;
    util::json::Writer w(out, false);
    WriteJSON(w, plan);
    EXPECT_EQ(out, "null");
  }
  Action net = act("create", "network", "lab");
  net.Payload = AnyRecord(Network{"lab", "slaac"});
  plan.Add(net);
  Action fw = act("create", "firewall", "web");
  fw.Payload = AnyRecord(Firewall{"web", "front <door>", std::nullopt});
  plan.Add(fw);
  Action gone = act("delete", "network", "old");
  gone.ID = "n-1";
  plan.Add(gone);
  EXPECT_FALSE(plan.Empty());
  // Asserted on the plan's own copy, which shows that the payload and its type outlive the copy
  // made by Add.
  ASSERT_NE(plan.Actions[0].Payload.As<Network>(), nullptr);
  // Asking for another type must give null, not the network's bytes read as a firewall.
  EXPECT_EQ(plan.Actions[0].Payload.As<Firewall>(), nullptr);
  EXPECT_TRUE(plan.Actions[2].Payload.Empty());

  std::string out;
  util::json::Writer w(out, false);
  WriteJSON(w, plan);
  EXPECT_EQ(out,
            R"([{"Verb":"create","Kind":"network","Name":"lab","Detail":"","ID":"","GroupID":"",)"
            R"("Payload":{"Name":"lab","Mode":"slaac"}},)"
            R"({"Verb":"create","Kind":"firewall","Name":"web","Detail":"","ID":"","GroupID":"",)"
            R"("Payload":{"Name":"web","Description":"front \u003cdoor\u003e","Rules":null}},)"
            R"({"Verb":"delete","Kind":"network","Name":"old","Detail":"","ID":"n-1",)"
            R"("GroupID":"","Payload":null}])");
}

}  // namespace
}  // namespace morv::spec
