// Documents: what the view reads, and the compact text it writes back; lists read one element
// at a time.
#include "util/json_document.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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

// Whatever falls where in the words the quoting scans at a time, it is escaped the same.
TEST(JsonQuote, EscapesAtEveryOffset) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},           {"<", "\\u003c"},
      {">", "\\u003e"},    {"&", "\\u0026"},         {"\n", "\\n"},
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},      {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},
  };
  const std::string plain = "abcdefghijklmnopqrstu";
  for (const Case& c : cases) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(c.want + " at " + std::to_string(at));
      std::string out;
      AppendQuoted(out, plain.substr(0, at) + c.in + plain.substr(at));
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + c.want + plain.substr(at) + "\"");
    }
  }
}

// On a terminal and for agents, the runes that act without being seen are escaped too, by the
// writer and in JSON text made elsewhere alike; what is around them, and the value, stay.
TEST(JsonQuote, VisibleEscapesWhatActsUnseen) {
  struct Case {
    std::string in;
    std::string visible;  // quoted with Escapes::kVisible, and inside EscapeVisible's result
  };
  const Case cases[] = {
      {"\xc2\x80", "\\u0080"},
      {"\xc2\x85", "\\u0085"},
      {"\xc2\x9b", "\\u009b"},
      {"\xc2\x9f", "\\u009f"},
      {"\xd8\x9c", "\\u061c"},
      {"\xe2\x80\x8e", "\\u200e"},
      {"\xe2\x80\x8f", "\\u200f"},
      {"\xe2\x80\xaa", "\\u202a"},
      {"\xe2\x80\xae", "\\u202e"},
      {"\xe2\x81\xa6", "\\u2066"},
      {"\xe2\x81\xa9", "\\u2069"},
      {"\xef\xbb\xbf", "\\ufeff"},
      {"\xe2\x80\xa9", "\\u2029"},
      // Neighbours of the ranges stay as they are.
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xe2\x80\x8d", "\xe2\x80\x8d"},
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"\xe2\x81\xaa", "\xe2\x81\xaa"},
      {"\xef\xbb\xbe", "\xef\xbb\xbe"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visible);
    const std::string text = "a" + c.in + "b";
    std::string embedded;
    AppendQuoted(embedded, text);
    std::string visible;
    AppendQuoted(visible, text, Escapes::kVisible);
    EXPECT_EQ(visible, "\"a" + c.visible + "b\"");
    EXPECT_EQ(EscapeVisible("{\"k\":" + embedded + "}"), "{\"k\":" + visible + "}");
  }
  // Keys too, through the writer's setting; text without such runes comes back unchanged.
  std::string out;
  Writer w(out, false);
  w.SetEscapes(Escapes::kVisible);
  w.BeginObject();
  w.Key("k\xe2\x80\xae");
  w.String("\xc2\x85");
  w.EndObject();
  EXPECT_EQ(out, "{\"k\\u202e\":\"\\u0085\"}");
  EXPECT_EQ(EscapeVisible("[\"\xff\xc3\xa9\"]"), "[\"\xff\xc3\xa9\"]");
}

// Each level indents by two blanks, however deep.
TEST(JsonWriter, IndentsEveryLevel) {
  std::string out;
  Writer w(out, true);
  constexpr size_t kDepth = 40;
  for (size_t i = 0; i < kDepth; ++i) w.BeginArray();
  w.Int(1);
  for (size_t i = 0; i < kDepth; ++i) w.EndArray();
  std::string want;
  for (size_t i = 0; i < kDepth; ++i) want += "[\n" + std::string(2 * (i + 1), ' ');
  want += "1";
  for (size_t i = kDepth; i > 0; --i) want += "\n" + std::string(2 * (i - 1), ' ') + "]";
  EXPECT_EQ(out, want);
}

// ---------------------------------------------------------------------------------------------
// Lists read one element at a time

// Keeps each element DecodeEach hands over, in `got`.
template <class T>
struct Collect final : ElementSink {
  T item;
  std::vector<T>* got = nullptr;
  void* Next() override {
    item = T{};
    return &item;
  }
  Status Take() override {
    got->push_back(item);
    return Ok();
  }
};

struct Item {
  std::string Name;
  int64_t Count = 0;
  Time At;
  std::optional<std::vector<std::string>> Tags;
  wire::RawJSON Extra;

  static constexpr std::string_view kName = "Item";
  static constexpr auto kFields =
      std::make_tuple(wire::Field("name", &Item::Name), wire::Field("count", &Item::Count),
                      wire::Field("at", &Item::At), wire::Field("tags", &Item::Tags),
                      wire::Field("extra", &Item::Extra));
};

using Items = std::optional<std::vector<Item>>;

std::string encoded(const Items& items) { return Encode(items, false); }

// Reading the elements one by one must give what decoding the whole text gives: the same
// elements, each once and in order, the same absence, and on failure the same error text. The
// cases hold escapes, a null element, deep nesting and text after the array, and errors on
// either side of a good element.
TEST(JsonEach, GivesWhatDecodingTheWholeTextGives) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const char* const cases[] = {
      "null",
      " [ ] ",
      R"([{"name":"a","count":1},{"name":"b","count":2}])",
      " \n[ {\"name\" : \"a\" } ,\t{\"NAME\":\"b\"} ]\r\n",
      R"([{"name":"q\"}],{[\\","extra":{"k":["}",{"x":"]"}]},"tags":["t\u00e9"]}])",
      R"([{"n\u0061me":"escaped key","at":"2024-01-02T03:04:05.5+01:00"}])",
      R"([{"name":"a"},null,{"name":"c"}])",
      R"([{"name":"a"},{"extra":DEEP}])",
      R"([{"name":"a","unknown":[1,{"x":tru}]}])",
      R"([{"name":"a"}] x)",
      R"([{"name":"a"}] [])",
      R"([{"name":"a"} {"name":"b"}])",
      R"([{"name":"a"},])",
      R"([{"name":"a"},{"count":"2"},{"name":"c",}])",
      R"([{"name":"a"},{"count":1.5},{"name":"c"])",
      R"([{"name":"a"},{"name":"b")",
      R"([{"name":"a"},{"name":"unclosed}])",
      R"([{"name":"a"},{"at":"yesterday"}])",
      R"([{"name":"a"},{"name":"tab	inside"}])",
      "[{\"name\":\"bad \xff utf-8\"},{\"name\":\"b\"}]",
      R"({"name":"not a list"})",
      R"("text")",
      R"([1,2])",
  };
  for (std::string text : cases) {
    if (const size_t at = text.find("DEEP"); at != std::string::npos) text.replace(at, 4, deep);
    SCOPED_TRACE(text.substr(0, 60));
    Items whole;
    const Status wantSt = Decode(text, whole);

    Items shape;
    std::vector<Item> got;
    Buffer body(text);
    Collect<Item> sink;
    sink.got = &got;
    const Status st = DecodeEach(body, wire::TypeOf<Items>(), &shape, sink);

    ASSERT_EQ(static_cast<bool>(st), static_cast<bool>(wantSt));
    if (!wantSt) {
      EXPECT_EQ(st.error().Message(), wantSt.error().Message());
      continue;
    }
    ASSERT_EQ(shape.has_value(), whole.has_value());
    EXPECT_TRUE(!shape || shape->empty());
    EXPECT_EQ(encoded(got.empty() && !whole ? Items() : Items(got)), encoded(whole));
  }
}

// Every kind a flat record holds: the shape of most lists the service sends.
struct Plain {
  std::string S;
  int64_t I = 7;
  bool B = false;
  std::optional<int64_t> O;
  std::optional<std::string> N;
  Time T;

  static constexpr std::string_view kName = "Plain";
  static constexpr auto kFields = std::make_tuple(
      wire::Field("s", &Plain::S), wire::Field("i", &Plain::I), wire::Field("b", &Plain::B),
      wire::Field("o", &Plain::O), wire::Field("n", &Plain::N), wire::Field("t", &Plain::T));
};

// Elements that are flat records, nearly so or not quite JSON, each between two good ones:
// read one by one they give what the whole text gives, or its error.
TEST(JsonEach, ElementsReadOneByOneAsTheWholeTextReadsThem) {
  const char* const elements[] = {
      R"({"s":"a","i":-12,"b":true,"o":3,"n":"x","t":"2024-01-02T03:04:05.5+01:00"})",
      R"( {  "s" :"a" ,"i":	1
       ,"b" : false } )",
      R"({})",
      R"({"S":"folded","I":4,"B":true})",
      R"({"s":"first","s":"second","o":1,"o":null,"n":null,"n":"back"})",
      R"({"i":null,"b":null,"s":null,"t":null})",
      R"({"x":"y","y":-1,"z":true,"w":false,"v":null,"s":"after unknown"})",
      R"({"x":1.5,"y":[1,{"z":2}],"q":{"r":"}"},"s":"after nested"})",
      R"({"i":0})",
      R"({"i":-0})",
      R"({"i":01})",
      R"({"i":-})",
      R"({"i":123456789012345678})",
      R"({"i":-1234567890123456789})",
      R"({"i":9223372036854775807})",
      R"({"i":9223372036854775808})",
      R"({"i":1.0})",
      R"({"i":1e2})",
      R"({"i":"3"})",
      R"({"i":12x})",
      R"({"b":tru})",
      R"({"b":truex})",
      R"({"b":1})",
      R"({"o":nul})",
      R"({"o":nullx})",
      R"({"s":"a"b","n":"A"})",
      R"({"s":"escaped key"})",
      "{\"s\":\"tab\tinside\"}",
      "{\"s\":\"\xc3\xa9 \xe2\x9c\x93 <&>\"}",
      R"({"t":"2024-13-01T00:00:00Z"})",
      R"({"t":5})",
      R"({"s":"a",})",
      R"({"s" "a"})",
      R"({"s":"a" "i":1})",
      R"({"s":"a"}})",
      R"({"s":"unclosed)",
      R"({"s":"a")",
      R"({"s":)",
      R"({s:"a"})",
  };
  for (const char* element : elements) {
    for (const std::string& text : {std::string("[") + element + R"(,{"s":"next"}])",
                                    std::string(R"([{"s":"before"},)") + element + "]"}) {
      SCOPED_TRACE(text);
      std::optional<std::vector<Plain>> whole;
      const Status wantSt = Decode(text, whole);
      std::vector<Plain> got;
      Buffer body(text);
      Collect<Plain> sink;
      sink.got = &got;
      std::optional<std::vector<Plain>> shape;
      const Status st =
          DecodeEach(body, wire::TypeOf<std::optional<std::vector<Plain>>>(), &shape, sink);
      ASSERT_EQ(static_cast<bool>(st), static_cast<bool>(wantSt))
          << (st ? wantSt.error().Message() : st.error().Message());
      if (!wantSt) {
        EXPECT_EQ(st.error().Message(), wantSt.error().Message());
        continue;
      }
      ASSERT_TRUE(whole);
      EXPECT_EQ(Encode(got, false), Encode(*whole, false));
    }
  }
}

TEST(JsonEach, AFailingElementStopsTheReading) {
  for (const char* text : {R"([{"name":"a"},{"name":"b"},{"name":"c"}])",
                           R"([{"name":"a"},null,{"name":"b"},{"name":"c"}])"}) {
    SCOPED_TRACE(text);
    std::vector<std::string> seen;
    auto list = ListText<Item>::Read(Buffer(text), [&seen](const Item& item) -> Status {
      seen.push_back(item.Name);
      if (item.Name == "b") return Error("enough");
      return Ok();
    });
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "enough");
    EXPECT_EQ(seen.back(), "b");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "a"), 1);
  }
}

// The kept text gives the same elements again, and an absent list is told from an empty one.
TEST(JsonEach, KeptTextIsReadAgainTheSameWay) {
  struct Case {
    const char* text;
    bool present;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"null", false, {}},
      {"[]", true, {}},
      {R"([{"name":"a"},{"name":"b","tags":["x"]}])", true, {"a", "b"}},
      {R"([{"name":"a"},null,{"name":"c"}])", true, {"a", "", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> first;
    auto list = ListText<Item>::Read(Buffer(c.text), [&first](const Item& item) {
      first.push_back(item.Name);
      return Ok();
    });
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->Present(), c.present);
    EXPECT_EQ(list->Size(), c.names.size());
    EXPECT_EQ(first, c.names);
    std::vector<std::string> again;
    ASSERT_TRUE(list->ForEach([&again](const Item& item) {
      again.push_back(item.Name);
      return Ok();
    }));
    EXPECT_EQ(again, c.names);
  }
}

// ---------------------------------------------------------------------------------------------
// Maps

struct Shelf {
  std::map<std::string, Item> Items;
  std::map<std::string, std::string> Labels;

  static constexpr std::string_view kName = "Shelf";
  static constexpr auto kFields = std::make_tuple(
      wire::Field("items", &Shelf::Items), wire::Field("labels", &Shelf::Labels, wire::kOmitEmpty));
};

// A map is an object with its keys in sorted order, whatever order they came in; null or a
// missing key leaves it empty, and an empty one is left out where the field says so.
TEST(JsonMap, ReadsAnyOrderAndWritesKeysSorted) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"items":{"b":{"name":"x"},"a":{"count":2}},"labels":{"z":"1","y":"2"}})",
       R"({"items":{"a":{"name":"","count":2,"at":"0001-01-01T00:00:00Z","tags":null,"extra":null},)"
       R"("b":{"name":"x","count":0,"at":"0001-01-01T00:00:00Z","tags":null,"extra":null}},)"
       R"("labels":{"y":"2","z":"1"}})"},
      {R"({"items":null,"labels":{}})", R"({"items":{}})"},
      {R"({"ITEMS":{"k":{}},"labels":{"k":"a","k":"b"}})",
       R"({"items":{"k":{"name":"","count":0,"at":"0001-01-01T00:00:00Z","tags":null,"extra":null}},)"
       R"("labels":{"k":"b"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Shelf s;
    ASSERT_TRUE(Decode(c.in, s));
    EXPECT_EQ(Encode(s, false), c.want);
  }
  Shelf bad;
  const Status st = Decode(R"({"labels":{"a":1}})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot decode number into Shelf.labels of type string");
}

}  // namespace
}  // namespace morv::util::json
