// Manual pages from a small command tree: what roff is given, and which pages there are.
#include "cmd/manpage.hpp"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morv::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the same small tree anew for each test: the root "tool" with two global flags, the group
// "grp", and below it one visible and one hidden command, so that pages can be checked at every
// level.
class ManPages : public ::testing::Test {
protected:
  void SetUp() override {
    root = std::make_unique<Command>("tool", "Do tool things");
    root->BoolFlag("json", &json, false, "output JSON");
    root->StringFlag("profile", &profile, "", "profile to use");
    auto group = std::make_unique<Command>("grp", "A group");
    group->Aliases({"g"});
    auto leaf = std::make_unique<Command>("do <thing>", "Do a thing");
    // The usage string gives both the name "do" and the argument the synopsis shows after it. Each
    // part of the long text tries one roff rule: a character outside ASCII, a leading dot that
    // roff would take for a request, and an indented block that holds a backslash.
    leaf->Long("Does a thing \xe2\x80\x94 well.\n"
               ".starts with a dot, 'and a quote\n"
               "\n"
               "  tool grp do --with C:\\path\n"
               "  more\n");
    // The default "fast" is printed with the option, while the empty default of --profile prints
    // nothing.
    leaf->StringFlag("mode", &mode, "fast", "how", 'm').ExactArgs(1).Run([](const Invocation&) {
      return util::Ok();
    });
    group->Add(std::move(leaf));
    auto hidden = std::make_unique<Command>("__secret", "Not for people");
    hidden->Hidden().Run([](const Invocation&) { return util::Ok(); });
    group->Add(std::move(hidden));
    root->Add(std::move(group));
  }

  const Command& leaf() const { return *root->Children()[0]->Children()[0]; }

  std::unique_ptr<Command> root;
  bool json = false;
  std::string profile, mode;
};

TEST_F(ManPages, PageOfACommand) {
  const std::string page = ManPage(leaf(), "1.2.3");
  // Compared exactly up to the environment section, so the order of sections and the line breaks
  // count too; later sections are only sampled below. The leading dot gets the prefix \&, the
  // backslash of C:\path becomes \e, and the indented lines stand between .nf and .fi, which keep
  // their line breaks.
  EXPECT_EQ(page.substr(0, page.find(".SH ENVIRONMENT")),
            ".TH \"TOOL\\-GRP\\-DO\" \"1\" \"\" \"morv 1.2.3\" \"User Commands\"\n"
            ".nh\n.ad l\n"
            ".SH NAME\ntool\\-grp\\-do \\- Do a thing\n"
            ".SH SYNOPSIS\n.nf\n\\fBtool grp do\\fR <thing> [flags]\n.fi\n"
            ".SH DESCRIPTION\n"
            ".PP\nDoes a thing \\[u2014] well.\n\\&.starts with a dot, 'and a quote\n"
            ".PP\n.nf\n  tool grp do \\-\\-with C:\\epath\n  more\n.fi\n"
            ".SH OPTIONS\n"
            ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for do\n"
            ".TP\n\\fB\\-m\\fR, \\fB\\-\\-mode\\fR \\fIstring\\fR\nhow (default \"fast\")\n"
            ".SH GLOBAL OPTIONS\n"
            ".TP\n\\fB\\-\\-json\\fR\noutput JSON\n"
            ".TP\n\\fB\\-\\-profile\\fR \\fIstring\\fR\nprofile to use\n");
  EXPECT_THAT(page, HasSubstr(".SH EXIT STATUS\n"));
  EXPECT_THAT(page, HasSubstr(".SH FILES\n"));
  EXPECT_THAT(page, HasSubstr("\n.TP\n\\fBMORVANE_DEBUG\\fR\n"));
  // Ancestors are listed root first, and the last entry carries no comma.
  EXPECT_THAT(page, testing::EndsWith(".SH SEE ALSO\n.BR tool (1),\n.BR tool\\-grp (1)\n"));
}

// A command that cannot run without some flags shows them, each with a placeholder for its
// value, between its arguments and the rest of its flags.
TEST_F(ManPages, SynopsisNamesRequiredFlags) {
  // The strings are declared before the command that is given their addresses, so they outlive it.
  // That command has no parent, so its synopsis starts with its own name.
  std::string host, key;
  Command create("create <name>", "Create one");
  create.StringFlag("hostname", &host, "", "hostname")
      .StringFlag("ssh-key", &key, "", "key")
      .StringFlag("mode", &mode, "", "mode")
      .Required("hostname")
      .Required("ssh-key")
      .ExactArgs(1)
      .Run([](const Invocation&) { return util::Ok(); });
  // The placeholder is the last part of the flag's name in capitals: hostname gives HOSTNAME,
  // ssh-key gives KEY. The flag --mode is not required and stays within [flags].
  EXPECT_THAT(ManPage(create, "1"),
              HasSubstr(".SH SYNOPSIS\n.nf\n\\fBcreate\\fR <name> \\fB\\-\\-hostname\\fR "
                        "\\fIHOSTNAME\\fR \\fB\\-\\-ssh\\-key\\fR \\fIKEY\\fR [flags]\n.fi\n"));
}

TEST_F(ManPages, GroupPageListsItsVisibleCommands) {
  const std::string page = ManPage(*root->Children()[0], "1.2.3");
  EXPECT_THAT(page, HasSubstr(".SH SYNOPSIS\n.nf\n\\fBtool grp\\fR [command]\n.fi\n"));
  EXPECT_THAT(page, HasSubstr(".PP\nAlso available as: g.\n"));
  // The options heading right after the entry for "do" shows that no further command is listed.
  EXPECT_THAT(page, HasSubstr(".SH COMMANDS\n.TP\n\\fBdo\\fR\nDo a thing\n.SH OPTIONS\n"));
  EXPECT_THAT(page, Not(HasSubstr("secret")));
  EXPECT_THAT(page, testing::EndsWith(".SH SEE ALSO\n.BR tool (1),\n.BR tool\\-grp\\-do (1)\n"));
}

TEST_F(ManPages, OnePagePerVisibleCommandAndEachShellsScript) {
  auto files = ShareFiles(*root, "1.2.3", "/opt/tool/bin/tool");
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // The order is checked too: a parent's page comes before its child's, and the scripts follow the
  // pages. That puts the bash script at index 3, which the last check reads. The hidden command
  // has no page.
  EXPECT_THAT(paths, ElementsAre("man/man1/tool.1", "man/man1/tool-grp.1", "man/man1/tool-grp-do.1",
                                 "bash-completion/completions/morv", "zsh/vendor-completions/_morv",
                                 "fish/vendor_completions.d/morv.fish"));
  // The scripts fall back on the installed program when the name typed cannot be run.
  EXPECT_THAT((*files)[3].content, HasSubstr("'/opt/tool/bin/tool'"));
}

}  // namespace
}  // namespace morv::cmd
