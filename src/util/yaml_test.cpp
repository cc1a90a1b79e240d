// The YAML adapter: the tree it builds, the limits and guards it enforces, and the scalars it
// writes.
#include "util/yaml.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morv::util::yaml {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlParse, BuildsTheFirstDocumentAsATree) {
  auto doc = Parse("a: 1\nb: 'x'\nc: !!int \"7\"\nd:\n  - ~\n  - [p, q]\n---\nlater: 1\n", {});
  ASSERT_TRUE(doc) << doc.error().Message();
  const Node& root = doc->nodes[doc->root];
  ASSERT_EQ(root.kind, NodeKind::kMapping);
  ASSERT_EQ(root.items.size(), 8u);  // the second document is not read

  auto at = [&](size_t i) -> const Node& { return doc->nodes[root.items[i]]; };
  EXPECT_EQ(at(1).value, "1");
  EXPECT_TRUE(at(1).plain);
  EXPECT_EQ(at(3).value, "x");
  EXPECT_FALSE(at(3).plain);
  EXPECT_EQ(at(3).tag, "");
  EXPECT_EQ(at(5).tag, "tag:yaml.org,2002:int");
  EXPECT_FALSE(at(5).plain);

  const Node& list = at(7);
  ASSERT_EQ(list.kind, NodeKind::kSequence);
  EXPECT_EQ(list.line, 5);
  EXPECT_EQ(list.column, 3);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(doc->nodes[list.items[0]].kind, NodeKind::kNull);
  const Node& inner = doc->nodes[list.items[1]];
  EXPECT_EQ(inner.kind, NodeKind::kSequence);
  EXPECT_EQ(inner.line, 6);
  EXPECT_EQ(inner.column, 5);
}

TEST(YamlParse, TellsNoDocumentFromANullOne) {
  for (const char* text : {"", "  \n\n", "# only\n# comments\n"}) {
    SCOPED_TRACE(text);
    auto doc = Parse(text, {});
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->Empty());
  }
  auto null = Parse("~\n", {});
  ASSERT_TRUE(null);
  ASSERT_FALSE(null->Empty());
  EXPECT_EQ(null->nodes[null->root].kind, NodeKind::kNull);
}

// However far aliases multiply, the tree holds each anchored node once.
TEST(YamlParse, AliasesShareTheirNodeInsteadOfCopyingIt) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k == 0 ? "*a" : ", *a") + std::to_string(i - 1);
    text += "]\n";
  }
  auto doc = Parse(text, {});
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_LT(doc->nodes.size(), 100u);  // 10^10 leaves once expanded
  const Node& root = doc->nodes[doc->root];
  const Node& a1 = doc->nodes[root.items[3]];
  ASSERT_EQ(a1.items.size(), 10u);
  EXPECT_EQ(a1.items[0], root.items[1]);
  EXPECT_EQ(a1.items[9], root.items[1]);
}

TEST(YamlParse, EnforcesTheCallersLimitsAndTheLibrarysGuards) {
  const Limits stack{.maxDepth = 3, .refuseBinary = true};
  struct Case {
    std::string text;
    Limits limits;
    std::string wantErr;  // empty: parses
  };
  const Case cases[] = {
      {nested(3), stack, ""},
      {nested(4), stack, "yaml: line 1: nesting deeper than 3 levels"},
      {"a:\n  b:\n    c:\n      d: 1\n", stack, "yaml: line 4: nesting deeper than 3 levels"},
      {nested(4), {}, ""},
      // Far past any limit of ours the parser's own guard trips: in our words under a limit,
      // in the library's without one.
      {"x: " + nested(5000), stack, "yaml: line 1: nesting deeper than 3 levels"},
      {"x: " + nested(5000), {}, "yaml: line 1: "},
      {"a: ok\nb: !!binary aGk=\n", stack, "yaml: line 2: binary data (!!binary) is not allowed"},
      {"a: ok\nb: !!binary aGk=\n", {}, ""},
      {"a: *nowhere\n", {}, "yaml: line 1: "},
      {"a: [1\n", {}, "yaml: line 2: "},
      {"a: b: c\n", {}, "yaml: line 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto doc = Parse(c.text, c.limits);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(doc) << doc.error().Message();
    } else if (c.wantErr.back() == ' ') {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().Message().rfind(c.wantErr, 0), 0u) << doc.error().Message();
      EXPECT_GT(doc.error().Message().size(), c.wantErr.size());
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().Message(), c.wantErr);
    }
  }
}

TEST(YamlParse, KeepsBinaryScalarsTaggedForTheCaller) {
  auto doc = Parse("k: !!binary aGVsbG8=\n", {});
  ASSERT_TRUE(doc);
  const Node& value = doc->nodes[doc->nodes[doc->root].items[1]];
  EXPECT_EQ(value.tag, kBinaryTag);
  EXPECT_EQ(value.value, "aGVsbG8=");
}

// Only base64 text reaches the library's decoder: a byte above 0x7F would index outside its
// table.
TEST(YamlBase64, DecodesOnlyBase64Text) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"}, {"aGVs\n bG8=", "hello"},   {"", ""},
      {" \n", ""},           {"\xff\xfe", std::nullopt}, {"aGVsbG8=!", std::nullopt},
      {"A", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.want);
  }
}

TEST(YamlScalar, QuotesOnlyWhatWouldReadBackDifferently) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.example/v1", "https://api.example/v1"},
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"0x1F", R"("0x1F")"},
      {"2024-01-02", R"("2024-01-02")"},
      {"a: b", R"("a: b")"},
      {"- x", R"("- x")"},
      {"tab\there", R"("tab\there")"},
      {"bell\x07", R"("bell\x07")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string("\xff\x00", 2), "!!binary /wA="},
      // Only well-formed UTF-8 is text: overlong forms, surrogates, values past U+10FFFF and cut
      // sequences are binary; a U+FFFD written as such is text like any other rune.
      {"\xc0\xaf", "!!binary wK8="},
      {"\xed\xa0\x80", "!!binary 7aCA"},
      {"\xf4\x90\x80\x80", "!!binary 9JCAgA=="},
      {"\xe2\x82", "!!binary 4oI="},
      {"a\xf8\x88\x80\x80\x80", "!!binary YfiIgICA"},
      {"\xef\xbf\xbd \xf0\x9f\x98\x80", "\xef\xbf\xbd \xf0\x9f\x98\x80"},
      {"nel\xc2\x85", R"("nel\x85")"},
      {"x\xef\xbf\xbe", R"("x\uFFFE")"},
      // Text that is hard to see is escaped, so that the file shows what the name holds.
      {"\xc2\xa0", R"("\u00A0")"},
      {"web\xe3\x80\x80", R"("web\u3000")"},
      {"w\xe2\x80\x8b"
       "eb",
       R"("w\u200Beb")"},
      {"\xef\xbb\xbfx\xf3\xa0\x80\x81", R"("\uFEFFx\U000E0001")"},
      {"\xe3\x85\xa4", R"("\u3164")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string written = Scalar(c.value);
    EXPECT_EQ(written, c.want);
    if (written.rfind("!!binary", 0) == 0) continue;
    // ... and reads back as the same text.
    auto doc = Parse("k: " + written + "\n", {});
    ASSERT_TRUE(doc) << doc.error().Message();
    const Node& root = doc->nodes[doc->root];
    ASSERT_EQ(root.items.size(), 2u);
    EXPECT_EQ(doc->nodes[root.items[1]].value, c.value);
  }
}

}  // namespace
}  // namespace morv::util::yaml
