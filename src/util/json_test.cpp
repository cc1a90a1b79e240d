// Documents: what the view reads, and the compact text it writes back.
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::util::json {
namespace {

// Compact text is what the agent server echoes (ids) and hands to tools (arguments), so it must
// be exactly the text the peer would have sent had it sent no blanks.
TEST(JsonDocument, WritesValuesBackCompactly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"( { "a" : [ 1 , -2 , true , null ] , "b" : { } , "c" : [ ] } )",
       R"({"a":[1,-2,true,null],"b":{},"c":[]})"},
      {R"("a\"b\\c\/d\u0041\n\t\u0001")", R"("a\"b\\c/dA\n\t\u0001")"},
      {R"("<&> \u00e9 \u2028")", "\"<&> \xc3\xa9 \xe2\x80\xa8\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {R"({"k":"v","k":"w"})", R"({"k":"v","k":"w"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = Document::Parse(c.in);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->Root().Json(), c.want);
  }
}

TEST(JsonDocument, WalksMembersInOrderAndFindsTheFirst) {
  auto doc = Document::Parse(R"({"z":{"deep":[1,[2,3],{"x":4}]},"a\u0062":"s","z":false,"n":7})");
  ASSERT_TRUE(doc);
  const Value root = doc->Root();
  ASSERT_EQ(root.Kind(), Type::kObject);

  std::vector<std::string> keys;
  for (Value member : root) keys.emplace_back(member.Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "ab", "z", "n"}));

  // A nested container is skipped whole: the member after it is the next one.
  const auto z = root.Find("z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Kind(), Type::kObject);
  EXPECT_EQ(z->Json(), R"({"deep":[1,[2,3],{"x":4}]})");
  std::vector<std::string> elements;
  const auto deep = z->Find("deep");
  ASSERT_TRUE(deep);
  for (Value e : *deep) elements.push_back(e.Json());
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "[2,3]", R"({"x":4})"}));

  EXPECT_EQ(root.Find("ab")->String(), "s");
  EXPECT_EQ(root.Find("n")->Int(), 7);
  EXPECT_FALSE(root.Find("AB"));
  EXPECT_FALSE(root.Find("n")->Find("n"));
  EXPECT_EQ(root.Find("n")->begin(), root.Find("n")->end());
}

TEST(JsonDocument, TellsNumberForms) {
  struct Case {
    std::string in;
    NumberForm want;
  };
  const Case cases[] = {
      {"0", NumberForm::kInt64},
      {"-9223372036854775808", NumberForm::kInt64},
      {"9223372036854775808", NumberForm::kUint64},
      {"1.0", NumberForm::kOther},
      {"1e3", NumberForm::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = Document::Parse(c.in);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Root().Kind(), Type::kNumber);
    EXPECT_EQ(doc->Root().Form(), c.want);
  }
}

TEST(JsonDocument, RefusesWhatTheRecordReaderRefuses) {
  const std::string deepest = std::string(1024, '[') + std::string(1024, ']');
  EXPECT_TRUE(Document::Parse(deepest));

  const std::string kStructure = "The JSON document has an improper structure: missing or "
                                 "superfluous commas, braces, missing keys, etc.";
  struct Case {
    std::string in;
    std::string wantErr;
  };
  const Case cases[] = {
      {std::string(1025, '[') + std::string(1025, ']'),
       "The JSON document was too deep (too many nested objects and arrays)"},
      {"\"\xff\"", "The input is not valid UTF-8"},
      {"{} {}", kStructure},
      {"{\"a\":", kStructure},
      {"", "Empty: no JSON found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    auto doc = Document::Parse(c.in);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message(), c.wantErr);
  }
}

// Values stay readable after the document is moved, and a buffer is read in place.
TEST(JsonDocument, ViewsSurviveAMoveOfTheDocument) {
  Buffer text(R"({"name":"a long enough string to live on the heap"})");
  auto parsed = Document::Parse(text);
  ASSERT_TRUE(parsed);
  const Value name = *parsed->Root().Find("name");
  const Document doc = std::move(*parsed);
  EXPECT_EQ(name.String(), "a long enough string to live on the heap");
  EXPECT_EQ(doc.Root().Json(), text.View());
}

}  // namespace
}  // namespace morv::util::json
