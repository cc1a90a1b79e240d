// The parser on a small tree of its own: which command a line names, what its flags and
// arguments become, and the first thing wrong with it, in the words users see.
#include "cmd/command_line.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morv::cmd {
namespace {

using ::testing::ElementsAre;

// Gives the runnable commands of the small tree a handler. The parser and the completion resolver
// only look words up and bind flags, so these tests never reach its body. A command without a
// handler, such as grp, is a group: a line that stops there resolves to kPrintHelp instead of
// kRun.
Status ok(const Invocation&) { return util::Ok(); }

// app [--json] [--profile p] [--endpoint e]
//   grp (alias g): show <id> [--yes]; make [--name n] [-f|--file f] [--dry-run] [--profile p]
//   mid [--deep d]: leaf
//   raw <words…>; any <args…>
class ParserTest : public ::testing::Test {
protected:
  // Builds a new tree over the same targets. gtest calls it before each test, and the path test
  // calls it again for each case. Declaring a flag writes its default into the target, so a second
  // call also undoes what an earlier BindFlags stored: json goes back to false and make.profile to
  // "default".
  void SetUp() override {
    root = std::make_unique<Command>("app", "An application");
    root->BoolFlag("json", &b["json"], false, "json")
        .StringFlag("profile", &s["profile"], "", "profile")
        .StringFlag("endpoint", &s["endpoint"], "", "endpoint");
    auto grp = std::make_unique<Command>("grp", "A group");
    grp->Aliases({"g"});
    auto show = std::make_unique<Command>("show <id>", "Show one");
    show->ExactArgs(1).BoolFlag("yes", &b["yes"], false, "yes").Run(ok);
    auto make = std::make_unique<Command>("make", "Make one");
    // The command's own --profile hides the root's, and its separate target key lets a test tell
    // which of the two was bound. --file is required although it has a default: only naming the
    // flag satisfies the requirement. --dry-run starts as true, so a line that turns it off leaves
    // a visible change.
    make->StringFlag("name", &s["name"], "", "name")
        .StringFlag("file", &s["file"], "x.yaml", "file", 'f')
        .BoolFlag("dry-run", &b["dry-run"], true, "dry run")
        .StringFlag("profile", &s["make.profile"], "default", "profile to save")
        .Required("name")
        .Required("file")
        .Run(ok);
    // The moves leave show and make null, so from here on the commands are reached through the
    // tree, with Child().
    grp->Add(std::move(show)).Add(std::move(make));
    auto mid = std::make_unique<Command>("mid", "A group with a flag");
    // A flag on a group that is not the root. It is accepted at mid itself but not at leaf, as in
    // `mid --deep d leaf` against `mid leaf --deep d`.
    mid->StringFlag("deep", &s["deep"], "", "deep");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->Run(ok);
    mid->Add(std::move(leaf));
    auto raw = std::make_unique<Command>("raw <words…>", "Takes its words raw");
    raw->RawArgs().Run(ok);
    auto any = std::make_unique<Command>("any <args…>", "Takes any number");
    any->ArbitraryArgs().Run(ok);
    root->Add(std::move(grp)).Add(std::move(mid)).Add(std::move(raw)).Add(std::move(any));
  }

  // Targets keyed by flag ("make.profile" for make's own --profile); std::map keeps addresses.
  std::map<std::string, std::string> s;
  // The path test decides by this map how to compare an expected value: a key found here is a
  // boolean, any other is looked up in s. No key may therefore be in both maps.
  std::map<std::string, bool> b;
  // Declared after the two maps, so it is destroyed before them and its flags never outlive the
  // targets they point to.
  std::unique_ptr<Command> root;
};

// Takes each line through the two steps that running uses: ParseCommandLine gives the command,
// action and arguments, then BindFlags moves the flag values into the targets, where they are
// compared.
TEST_F(ParserTest, ResolvesThePathAndBindsEachFlagWhereItStands) {
  struct Case {
    std::vector<std::string> words;
    std::string path;
    LineAction action;
    std::vector<std::string> args;
    // Only the keys listed are compared. A case that needs a flag to have stayed unset must list
    // it with its default.
    std::map<std::string, std::string> values;  // "true"/"false" for a boolean
  };
  // Some results to trace: "-ff.yaml" is the letter f followed by its value "f.yaml", and since
  // "=" does not separate a letter from its value, "-f=x" gives "=x". "-hv" asks for both help and
  // the version, and help wins. Where "--json=" follows --profile it becomes that flag's value, so
  // it is the second "--json=", after --endpoint has taken "--", that sets json to true.
  const Case cases[] = {
      {{}, "app", LineAction::kPrintHelp, {}, {}},
      {{"grp"}, "app grp", LineAction::kPrintHelp, {}, {}},
      {{"-v"}, "app", LineAction::kPrintVersion, {}, {}},
      {{"--version=yes"}, "app", LineAction::kPrintVersion, {}, {}},
      {{"-hv"}, "app", LineAction::kPrintHelp, {}, {}},
      {{"g", "show", "--help"}, "app grp show", LineAction::kPrintHelp, {}, {}},
      // Help is every command's: wherever it stands, it is the help of the command named.
      {{"--help", "grp", "show"}, "app grp show", LineAction::kPrintHelp, {}, {}},
      {{"--json", "g", "show", "--yes=false", "x"},
       "app grp show",
       LineAction::kRun,
       {"x"},
       {{"json", "true"}, {"yes", "false"}}},
      // The last value of a boolean flag counts; an earlier one is not read.
      {{"grp", "show", "x", "--yes=nope", "--yes"},
       "app grp show",
       LineAction::kRun,
       {"x"},
       {{"yes", "true"}}},
      {{"grp", "show", "x", "--json=0"},
       "app grp show",
       LineAction::kRun,
       {"x"},
       {{"json", "false"}}},
      // A value is a value whatever it looks like: a subcommand, a flag, "--".
      {{"grp", "make", "--name", "show", "-f", "--json", "--endpoint", "--"},
       "app grp make",
       LineAction::kRun,
       {},
       {{"name", "show"}, {"file", "--json"}, {"endpoint", "--"}, {"json", "false"}}},
      {{"grp", "make", "--name=", "-ff.yaml", "--dry-run=f"},
       "app grp make",
       LineAction::kRun,
       {},
       {{"name", ""}, {"file", "f.yaml"}, {"dry-run", "false"}}},
      {{"grp", "make", "--name=a=b", "-f=x"},
       "app grp make",
       LineAction::kRun,
       {},
       {{"name", "a=b"}, {"file", "=x"}}},
      // The root's --profile before the command that hides it, the command's own after.
      {{"--profile", "p", "grp", "make", "--profile", "m", "--name", "n", "-fy"},
       "app grp make",
       LineAction::kRun,
       {},
       {{"profile", "p"}, {"make.profile", "m"}, {"name", "n"}, {"file", "y"}}},
      {{"grp", "--profile=q", "make", "--name", "n", "-fy"},
       "app grp make",
       LineAction::kRun,
       {},
       {{"profile", "q"}, {"make.profile", "default"}}},
      {{"grp", "show", "--", "-x"}, "app grp show", LineAction::kRun, {"-x"}, {}},
      {{"any", "a", "grp", "-", "--", "--json", "b"},
       "app any",
       LineAction::kRun,
       {"a", "grp", "-", "--json", "b"},
       {{"json", "false"}}},
      // "--flag=" sets a boolean flag and leaves an empty argument behind.
      {{"any", "--json=", "a"}, "app any", LineAction::kRun, {"", "a"}, {{"json", "true"}}},
      // So does such a word taken as a value, until a value "--".
      {{"any", "--profile", "--json=", "--endpoint", "--", "--json="},
       "app any",
       LineAction::kRun,
       {""},
       {{"profile", "--json"}, {"endpoint", "--"}, {"json", "true"}}},
      // A command that takes its words raw gets every word that names no command, unbound.
      {{"--json", "raw", "--bogus", "-x", "--", "grp"},
       "app raw",
       LineAction::kRun,
       {"--json", "--bogus", "-x", "--", "grp"},
       {{"json", "false"}}},
      {{"mid", "--deep", "d", "leaf"}, "app mid leaf", LineAction::kRun, {}, {{"deep", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Without a new tree, flags bound by one case would show in the next: a case with "--json"
    // leaves true in the target, and later cases expect false there.
    SetUp();
    // The result points to commands and flags inside the tree, so it must be used before the next
    // SetUp replaces root.
    auto line = ParseCommandLine(*root, c.words);
    // A failed ASSERT leaves the whole test, which keeps the lines below from reading a result
    // that holds an error. The cases after it are then not run.
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ(line->command->Path(), c.path);
    EXPECT_EQ(line->action, c.action);
    EXPECT_EQ(line->args, c.args);
    // Parsing has left the targets alone, so until this call they hold the defaults. Flags the
    // line did not name keep them afterwards too.
    BindFlags(*line);
    for (const auto& [key, want] : c.values) {
      SCOPED_TRACE(key);
      if (b.count(key) != 0) {
        EXPECT_EQ(b[key] ? "true" : "false", want);
      } else {
        EXPECT_EQ(s[key], want);
      }
    }
  }
}

// The cases share the tree that SetUp built once: ParseCommandLine changes nothing, and since
// BindFlags is not called here, one case cannot affect another.
TEST_F(ParserTest, RefusesWithTheFirstFaultInTheUsersWords) {
  struct Case {
    std::vector<std::string> words;
    LineErrorKind kind;
    std::string message;
  };
  // Some results to trace: in "-yx" the fault is y, because --yes was declared without a letter.
  // "--json=" adds an empty argument, which with "x" makes two where show accepts one. "--help=no"
  // turns help off again, so the argument count is checked after all. For make without flags the
  // names come sorted, "file" before "name", although name is declared first.
  const Case cases[] = {
      {{"grp", "shw"},
       LineErrorKind::kUnknownCommand,
       R"(unknown command "shw" for "app grp"; did you mean "show"?)"},
      {{"gr"},
       LineErrorKind::kUnknownCommand,
       R"(unknown command "gr" for "app"; did you mean "grp"?)"},
      {{"nothing"}, LineErrorKind::kUnknownCommand, R"(unknown command "nothing" for "app")"},
      // Only "--" lets a word past a group; it still names no subcommand.
      {{"grp", "--", "show"},
       LineErrorKind::kUnknownCommand,
       R"(unknown command "show" for "app grp"; did you mean "show"?)"},
      {{"--bogus=1", "grp"}, LineErrorKind::kUnknownFlag, "unknown flag: --bogus"},
      {{"grp", "show", "-yx"},
       LineErrorKind::kUnknownShorthand,
       "unknown shorthand flag: 'y' in -yx"},
      {{"grp", "-v"}, LineErrorKind::kUnknownShorthand, "unknown shorthand flag: 'v' in -v"},
      // The version is the root's alone: named before a subcommand, the last naming is refused.
      {{"-v", "--version", "grp", "show", "x"},
       LineErrorKind::kUnknownFlag,
       "unknown flag: --version"},
      {{"--version", "-hv", "grp", "show", "x"},
       LineErrorKind::kUnknownShorthand,
       "unknown shorthand flag: 'v' in -v"},
      {{"grp", "show", "-1"},
       LineErrorKind::kUnknownShorthand,
       "unknown shorthand flag: '1' in -1"},
      // Another command's flag, and a group's flag below the group, are unknown.
      {{"grp", "show", "x", "--name", "n"}, LineErrorKind::kUnknownFlag, "unknown flag: --name"},
      {{"mid", "leaf", "--deep", "d"}, LineErrorKind::kUnknownFlag, "unknown flag: --deep"},
      {{"grp", "make", "-f"}, LineErrorKind::kMissingValue, "flag needs an argument: --file"},
      {{"--profile"}, LineErrorKind::kMissingValue, "flag needs an argument: --profile"},
      {{"grp", "make", "--name", "a", "--name=b"},
       LineErrorKind::kRepeatedValue,
       "flag needs an argument: --name"},
      {{"grp", "show", "x", "--yes=maybe"},
       LineErrorKind::kNotBoolean,
       R"(invalid argument "maybe" for "--yes" flag: not a boolean value)"},
      {{"grp", "show", "x", "--yes", "-h=no", "--yes=n\to"},
       LineErrorKind::kUnknownShorthand,
       "unknown shorthand flag: '=' in -h=no"},
      {{"grp", "show", "x", "--yes", "--yes=n\to"},
       LineErrorKind::kNotBoolean,
       R"(invalid argument "true,n\to" for "--yes" flag: not a boolean value)"},
      {{"grp", "show", "--help=maybe"},
       LineErrorKind::kNotBoolean,
       R"(invalid argument "maybe" for "--help" flag: not a boolean value)"},
      {{"grp", "show", "--help=no"}, LineErrorKind::kArgCount, "accepts 1 arg(s), received 0"},
      {{"grp", "show", "x", "--json="}, LineErrorKind::kArgCount, "accepts 1 arg(s), received 2"},
      {{"grp", "make", "stray", "--name", "n"},
       LineErrorKind::kArgCount,
       "accepts 0 arg(s), received 1"},
      {{"grp", "make"},
       LineErrorKind::kRequiredFlags,
       R"(required flag(s) "file", "name" not set)"},
      {{"grp", "make", "-fx"}, LineErrorKind::kRequiredFlags, R"(required flag(s) "name" not set)"},
      // The order: the walk, then a value missing at the end, then the values (the command's own
      // flags before the root's), then the arguments, then the required flags.
      {{"grp", "make", "--json=no", "--bogus", "-f"},
       LineErrorKind::kUnknownFlag,
       "unknown flag: --bogus"},
      {{"--json=bad", "grp", "make", "-f"},
       LineErrorKind::kMissingValue,
       "flag needs an argument: --file"},
      {{"--json=bad", "grp", "show", "--yes=bad"},
       LineErrorKind::kNotBoolean,
       R"(invalid argument "bad" for "--yes" flag: not a boolean value)"},
      {{"grp", "make", "--dry-run=bad", "--help"},
       LineErrorKind::kNotBoolean,
       R"(invalid argument "bad" for "--dry-run" flag: not a boolean value)"},
      {{"grp", "make", "x", "y"}, LineErrorKind::kArgCount, "accepts 0 arg(s), received 2"},
      {{"-v", "grp", "show", "x", "--yes=bad"},
       LineErrorKind::kNotBoolean,
       R"(invalid argument "bad" for "--yes" flag: not a boolean value)"},
      {{"-v", "grp", "show"},
       LineErrorKind::kUnknownShorthand,
       "unknown shorthand flag: 'v' in -v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto line = ParseCommandLine(*root, c.words);
    // When a line is accepted against expectation, the result does hold a value, so the path of
    // the command it reached can be printed.
    ASSERT_FALSE(line.has_value()) << line->command->Path();
    // The kind is compared as well as the text because kMissingValue and kRepeatedValue print the
    // same message.
    EXPECT_EQ(line.error().kind, c.kind);
    EXPECT_EQ(line.error().Message(), c.message);
  }
}

TEST(FlagBool, ReadsTheSpellingsOfYesAndNo) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  // A single character is looked up by itself, so "+" is true and "-" is false without any digit.
  // Longer text is a whole word or a number: "12abc" reads as 12, "0x10" stops at the x and reads
  // as 0, and "yes!" is neither. The twenty-digit numbers are beyond 64 bits and must still give
  // the answer of their sign.
  const Case cases[] = {
      {"true", true},
      {"TRUE", true},
      {"Yes", true},
      {"on", true},
      {"enable", true},
      {"t", true},
      {"Y", true},
      {"+", true},
      {"7", true},
      {"12abc", true},
      {" +3", true},
      {"false", false},
      {"No", false},
      {"OFF", false},
      {"disable", false},
      {"f", false},
      {"N", false},
      {"-", false},
      {"0", false},
      {"-4", false},
      {"0x10", false},
      {"00", false},
      {"99999999999999999999", true},
      {"-99999999999999999999", false},
      {"maybe", std::nullopt},
      {"", std::nullopt},
      {"a", std::nullopt},
      {" ", std::nullopt},
      {"yes!", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Compares optionals, so text that is not understood (nullopt) is kept apart from text that
    // means false.
    EXPECT_EQ(FlagBool(c.text), c.want);
  }
}

TEST_F(ParserTest, VisibleFlagsAreTheCommandsOwnTheRootsItDoesNotHideAndTheBuiltIns) {
  // Turns each flag into "name usage", with "global " in front for one that comes from the root.
  // One list of strings then checks scope, order and help text together.
  auto names = [](const Command& c) {
    std::vector<std::string> out;
    for (const auto& f : VisibleFlags(c)) {
      out.push_back((f.scope == FlagScope::kGlobal ? "global " : "") + f.spec.name + " " +
                    f.spec.usage);
    }
    return out;
  };
  // --profile appears once, as make's own, and the global flags go from json straight to endpoint.
  const Command& make = *root->Child("grp")->Child("make");
  EXPECT_THAT(names(make),
              ElementsAre("name name", "file file", "dry-run dry run", "profile profile to save",
                          "global json json", "global endpoint endpoint", "help help for make"));
  // The parent's --deep is not in the list: below the root, flags are not inherited.
  EXPECT_THAT(names(*root->Child("mid")->Child("leaf")),
              ElementsAre("global json json", "global profile profile", "global endpoint endpoint",
                          "help help for leaf"));
  // At the root its flags are its own, hence no "global " prefix, and version is added after help.
  EXPECT_THAT(names(*root), ElementsAre("json json", "profile profile", "endpoint endpoint",
                                        "help help for app", "version version for app"));
}

TEST_F(ParserTest, CompletionPassesUnknownFlagsOverAndBindsWhatItKnows) {
  // An unknown flag takes no value with it: --profile after --bogus is still read as a flag. The
  // word "-zf" is dropped whole once z is unknown; if f were still read, it would swallow
  // "--name=n" as its value.
  auto point = ResolveForCompletion(
      *root, {"--bogus", "--profile", "p", "grp", "make", "-zf", "--name=n", "--dry-run=no"});
  ASSERT_TRUE(point.has_value()) << point.error().Message();
  EXPECT_EQ(point->command->Path(), "app grp make");
  EXPECT_FALSE(point->flagValue);
  EXPECT_EQ(s["profile"], "p");
  EXPECT_EQ(s["name"], "n");
  // The default is true, so false here proves that "no" was bound.
  EXPECT_FALSE(b["dry-run"]);

  // The parser refuses a line that ends this way with kMissingValue. Here it is a normal state,
  // since the value is what the user is about to type.
  point = ResolveForCompletion(*root, {"grp", "make", "--profile"});
  ASSERT_TRUE(point.has_value());
  EXPECT_TRUE(point->flagValue);
  // Compares addresses, not names: the root has a --profile too, and the completer has to be given
  // the one that make declares.
  EXPECT_EQ(point->valueOf, root->Child("grp")->Child("make")->FindFlag("profile"));

  point = ResolveForCompletion(*root, {"any", "a", "--", "-b"});
  ASSERT_TRUE(point.has_value());
  EXPECT_TRUE(point->afterDashes);
  EXPECT_THAT(point->args, ElementsAre("a", "-b"));

  // Passing over unknown words applies to flags only. An unknown subcommand still stops the walk,
  // with the message that running gives.
  point = ResolveForCompletion(*root, {"grp", "mak"});
  ASSERT_FALSE(point.has_value());
  EXPECT_EQ(point.error().Message(),
            R"(unknown command "mak" for "app grp"; did you mean "make"?)");
}

}  // namespace
}  // namespace morv::cmd
