// The agent server's pieces that need no process: generated schemas against the checked-in
// ones, the argument validator, the message reader, the server-id test, and serving on streams
// of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/types.hpp"
#include "mcpserver/message.hpp"
#include "mcpserver/records.hpp"
#include "mcpserver/server.hpp"
#include "util/json_reader.hpp"
#include "util/json_schema.hpp"
#include "util/json_writer.hpp"

namespace morv::mcpserver {
namespace {

namespace wire = util::wire;

// From the source tree named at build time, not through __FILE__, which a compiler cache may
// make relative to its base directory.
std::string readTestdata(const char* name) {
  const auto path = std::filesystem::path(MORV_MCP_TESTDATA) / name;
  std::ifstream in(path);
  // A file that cannot be opened is a failure by itself, not a fatal one: ASSERT_* cannot be used
  // in a function that returns a value. The text then comes back empty, so the caller's comparison
  // fails as well.
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The schemas of a family, indented, in one object keyed by record name.
class SchemaDoc {
public:
  // The object is opened here and closed by Text(), so the Add calls in between write its members.
  SchemaDoc() { w_.BeginObject(); }
  // Members are written in the order of the calls, and the result is compared as text, so the
  // calls have to follow the order of the checked-in file.
  template <class T>
  SchemaDoc& Add(std::string_view name) {
    w_.Key(name);
    util::json::WriteSchema(w_, wire::TypeOf<T>());
    return *this;
  }
  // Closes the object, so it is to be called once, after the last Add. The line feed matches the
  // one that ends the checked-in file.
  std::string Text() {
    w_.EndObject();
    return out_ + "\n";
  }

private:
  // Has to be declared before w_: members are initialized in the order of declaration, and w_ is
  // built on this string.
  std::string out_;
  util::json::Writer w_{out_, true};
};

// `st` as a case wants it: success for an empty `wantErr`, a message that starts with it when it
// ends in a blank, else exactly that message.
void expectOutcome(const util::Status& st, const std::string& wantErr) {
  // The message after << is evaluated only when the expectation fails, so error() is not called on
  // a success.
  if (wantErr.empty()) {
    EXPECT_TRUE(st) << st.error().Message();
  } else if (wantErr.back() == ' ') {
    // ASSERT_FALSE leaves this function, not the test that called it. That is enough to keep
    // error() below from being called on a success.
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this is a prefix test. It is meant for
    // messages whose end is the parser's own wording.
    EXPECT_EQ(st.error().Message().rfind(wantErr, 0), 0u) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), wantErr);
  }
}

// A change to a record or to the generator shows up here as a change of what agents are told.
TEST(MCPToolSchemas, InputsMatchTheCheckedInSchemas) {
  SchemaDoc doc;
  doc.Add<empty>("empty")
      .Add<serverRef>("serverRef")
      .Add<createServerInput>("createServerInput")
      .Add<powerInput>("powerInput")
      .Add<rdnsInput>("rdnsInput")
      .Add<firewallRuleInput>("firewallRuleInput");
  EXPECT_EQ(doc.Text(), readTestdata("input_schemas.json"));
}

TEST(MCPToolSchemas, OutputsMatchTheCheckedInSchemas) {
  SchemaDoc doc;
  // VM and Balance are the client's own records, given to agents as they are. A field changed
  // there for the client's sake therefore fails here until the checked-in file follows.
  doc.Add<serversOut>("serversOut")
      .Add<client::VM>("VM")
      .Add<networksOut>("networksOut")
      .Add<firewallGroupsOut>("firewallGroupsOut")
      .Add<plansOut>("plansOut")
      .Add<sshKeysOut>("sshKeysOut")
      .Add<client::Balance>("Balance");
  EXPECT_EQ(doc.Text(), readTestdata("output_schemas.json"));
}

// Encodes the value and checks the text against the type it came from. Validate refuses unknown
// members, absent required ones and nulls where none is allowed, so a writer and a schema that
// disagree on any of these fail here.
template <class T>
util::Status encodedFits(const T& value) {
  return Validate(util::json::Encode(value, false), wire::TypeOf<T>());
}

// Whatever the service sends, the structured content made of it passes the output schema.
TEST(MCPToolSchemas, EncodedRecordsFitTheirOwnSchemas) {
  // One server with nothing set and one with its optional fields filled, so that both encodings of
  // such a field are checked.
  client::VM bare;
  client::VM full;
  full.ID = "11111111-aaaa-4bbb-8ccc-000000000001";
  full.PublicIPv6Address = "2001:db8::2";
  full.PrivateIPv6Address = "fd00::2";
  full.IPv6Addresses = std::vector<std::string>{"2001:db8::1"};
  full.RDNS = "web.example.com";
  // A negative count passes: integers are checked for their form and range, not for whether the
  // number makes sense.
  full.Plan.VCPU = -1;
  EXPECT_TRUE(encodedFits(bare));
  EXPECT_TRUE(encodedFits(full));

  // A list never set and a list set to no elements are different values, and the schema has to
  // accept the encoding of both.
  serversOut none;
  serversOut emptyList{std::vector<client::VM>{}};
  serversOut two{std::vector<client::VM>{bare, full}};
  EXPECT_TRUE(encodedFits(none));
  EXPECT_TRUE(encodedFits(emptyList));
  EXPECT_TRUE(encodedFits(two));

  client::SecurityGroup noRules;
  // The group with a rule reaches the nested record, which the group without rules leaves
  // unchecked.
  client::SecurityGroup withRule;
  withRule.Rules = std::vector<client::SecurityGroupRule>{client::SecurityGroupRule{}};
  EXPECT_TRUE(
      encodedFits(firewallGroupsOut{std::vector<client::SecurityGroup>{noRules, withRule}}));
  EXPECT_TRUE(encodedFits(plansOut{std::vector<client::Plan>{client::Plan{}}}));
  EXPECT_TRUE(encodedFits(networksOut{std::vector<client::Network>{client::Network{}}}));
  EXPECT_TRUE(encodedFits(sshKeysOut{std::vector<client::SSHKey>{client::SSHKey{}}}));
  EXPECT_TRUE(encodedFits(client::Balance{-50}));
}

TEST(MCPValidate, ChecksArgumentsAgainstTheRecord) {
  struct Case {
    const wire::TypeInfo& type;
    std::string json;
    std::string wantErr;  // empty: valid
  };
  const Case cases[] = {
      {wire::TypeOf<empty>(), "{}", ""},
      {wire::TypeOf<empty>(), R"({"x":1})", R"(unexpected property "x")"},
      {wire::TypeOf<empty>(), "[]", "got array, want object"},
      {wire::TypeOf<empty>(), "null", "got null, want object"},
      {wire::TypeOf<serverRef>(), R"({"id":"abc"})", ""},
      {wire::TypeOf<serverRef>(), "{}", R"(missing required property "id")"},
      {wire::TypeOf<serverRef>(), R"({"ID":"abc"})", R"(unexpected property "ID")"},
      {wire::TypeOf<serverRef>(), R"({"id":"a","extra":true})", R"(unexpected property "extra")"},
      {wire::TypeOf<serverRef>(), R"({"id":7})", R"(property "id": got number, want string)"},
      {wire::TypeOf<serverRef>(), R"({"id":null})", R"(property "id": got null, want string)"},
      {wire::TypeOf<firewallRuleInput>(), R"({"group":"g","protocol":"tcp"})", ""},
      {wire::TypeOf<firewallRuleInput>(), R"({"group":"g","protocol":"tcp","port":-1})", ""},
      {wire::TypeOf<firewallRuleInput>(), R"({"group":"g","protocol":"tcp","port":"80"})",
       R"(property "port": got string, want integer or null)"},
      {wire::TypeOf<firewallRuleInput>(), R"({"group":"g","protocol":"tcp","port":80.5})",
       R"(property "port": got number, want integer or null)"},
      {wire::TypeOf<firewallRuleInput>(),
       R"({"group":"g","protocol":"tcp","port":18446744073709551615})",
       R"(property "port": 18446744073709551615 is out of range)"},
      {wire::TypeOf<firewallRuleInput>(), R"({"protocol":"tcp"})",
       R"(missing required property "group")"},
      {wire::TypeOf<client::VM>(), R"({"id":"x","plan":{"vcpu":"2"}})",
       R"(property "plan.vcpu": got string, want integer)"},
      {wire::TypeOf<client::VM>(), R"({"rdns":5})",
       R"(property "rdns": got number, want string or null)"},
      {wire::TypeOf<serversOut>(), R"({"servers":[{"id":1}]})",
       R"(property "servers[0].id": got number, want string)"},
      {wire::TypeOf<serversOut>(), R"({"servers":{}})",
       R"(property "servers": got object, want array or null)"},
      {wire::TypeOf<serverRef>(), R"({"id":)", "invalid JSON: "},
      {wire::TypeOf<firewallRuleInput>(), R"({"group":"g","protocol":"tcp","port":null})", ""},
      // A member given twice is refused wherever it is, whatever the record would make of it.
      {wire::TypeOf<firewallRuleInput>(), R"({"group":"g","protocol":"tcp","group":"h"})",
       R"(repeated property "group")"},
      {wire::TypeOf<client::VM>(), R"({"id":"x","plan":{"name":"a","n\u0061me":"b"}})",
       R"(repeated property "plan.name")"},
      {wire::TypeOf<client::VM>(), R"({"id":"x","unknown":[{"a":1,"a":1}]})",
       R"(repeated property "unknown[0].a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Validate has no destination, so these cases test the check without storing anything.
    expectOutcome(Validate(c.json, c.type), c.wantErr);
  }
}

// Lengths are those of the text a handler would get: escapes count as what they stand for.
TEST(MCPLimitStrings, BoundsEveryStringAndMemberName) {
  struct Case {
    std::string json;
    std::string wantErr;  // empty: within the bound
  };
  // The 4 is the limit passed in the loop below; the two have to change together.
  const std::string more = " bytes, more than the 4 allowed";
  const Case cases[] = {
      {R"({"a":"abcd","b":[1,"wxyz",null,true],"c":{"d":"e"}})", ""},
      {R"({"a":"\u00e9\u00e9"})", ""},              // two 2-byte characters
      {R"({"a":"\u0041\u0042\u0043\u0044"})", ""},  // 24 bytes of escapes, 4 bytes of text
      {R"({"abcd":1})", ""},
      {R"("abcde")", "a string of 5" + more},
      {R"({"a":"abcde"})", R"(property "a": a string of 5)" + more},
      {R"({"a":"\u00e9\u00e9\u00e9"})", R"(property "a": a string of 6)" + more},
      {R"({"a":{"b":[0,"abcdef"]}})", R"(property "a.b[1]": a string of 6)" + more},
      {R"({"a":{"abcde":1}})", R"(property "a": a member name of 5)" + more},
      {R"({"abcde":1})", "a member name of 5" + more},
      {R"({"a":)", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    expectOutcome(LimitStrings(c.json, 4), c.wantErr);
  }
}

TEST(MCPParseMessage, SortsLinesIntoRequestsNotificationsAndErrors) {
  auto req = ParseMessage(
      R"({"jsonrpc":"2.0","id":"a\"b","method":"tools/call","params":{"name":"x","arguments":{"k": [1, 2]}}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, Message::Kind::kRequest);
  // The id is kept as JSON text, quotes and escapes included, so that an answer can repeat it
  // unchanged.
  EXPECT_EQ(req->id, R"("a\"b")");
  EXPECT_EQ(req->method, "tools/call");
  ASSERT_NE(req->Find("name"), nullptr);
  // `text` is the decoded string, without the quotes that `json` would have.
  EXPECT_EQ(req->Find("name")->text, "x");
  ASSERT_NE(req->Find("arguments"), nullptr);
  EXPECT_EQ(req->Find("arguments")->type, JsonType::kObject);
  // The blanks of the input are gone: a parameter's JSON is written anew from the parsed value,
  // not cut out of the line.
  EXPECT_EQ(req->Find("arguments")->json, R"({"k":[1,2]})");

  // Having no id is what makes this a notification.
  auto note = ParseMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, Message::Kind::kNotification);
  EXPECT_FALSE(note->hasParams);

  // An array of params is recorded as present but not as an object. It is no error at this stage,
  // so the caller can still answer the request by its id.
  auto numbered = ParseMessage(R"({"jsonrpc":"2.0","id":-12,"method":"ping","params":[]})");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->id, "-12");
  EXPECT_TRUE(numbered->hasParams);
  EXPECT_FALSE(numbered->paramsIsObject);

  // With no method, a "result" is enough to make the message a response.
  auto reply = ParseMessage(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, Message::Kind::kResponse);

  struct Bad {
    std::string line;
    int code;
    std::string message;
    std::string id;
  };
  // The last column is the id the error answers to. It is null as long as no usable id was read,
  // which includes an id of the wrong kind such as true or null. Once the id is accepted, later
  // errors carry it: the wrong version answers to 3 and the bad method to "q". The last case would
  // be a response if it had a result or an error.
  const Bad bad[] = {
      {"{", kParseError, "parse error: ", "null"},
      {"[]", kInvalidRequest, "invalid request: batches are not supported", "null"},
      {R"("ping")", kInvalidRequest, "invalid request: a message must be a JSON object", "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest,
       R"(invalid request: "id" must be a string or a number)", "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest,
       R"(invalid request: "id" must be a string or a number)", "null"},
      {R"({"id":3,"method":"ping"})", kInvalidRequest,
       R"(invalid request: "jsonrpc" must be "2.0")", "3"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequest,
       R"(invalid request: "jsonrpc" must be "2.0")", "3"},
      {R"({"jsonrpc":"2.0","id":"q","method":5})", kInvalidRequest,
       R"(invalid request: "method" must be a string)", R"("q")"},
      {R"({"jsonrpc":"2.0","id":4})", kInvalidRequest, R"(invalid request: no "method")", "4"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    auto m = ParseMessage(b.line);
    // Ends the whole test if a bad line is accepted, since there would be no error() to look at
    // below.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, b.code);
    // The same convention as in expectOutcome: a trailing blank asks for a prefix only.
    if (b.message.back() == ' ') {
      EXPECT_EQ(m.error().message.rfind(b.message, 0), 0u) << m.error().message;
    } else {
      EXPECT_EQ(m.error().message, b.message);
    }
    EXPECT_EQ(m.error().id, b.id);
  }
}

// The envelopes carry the id and the result as the text they were given: a string id keeps its
// escapes, a number its spelling, and the result is not re-encoded.
TEST(MCPEnvelopes, CarryIdAndResultAsGiven) {
  ErrorResponse failed;
  failed.id.json = R"("a\"b")";
  failed.error = ErrorObject{kMethodNotFound, "method not found: \"x<\""};
  EXPECT_EQ(util::json::Encode(failed, false),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32601,"message":"method not found: )"
            R"(\"x\u003c\""}})");

  Response answered;
  // Written as a number this would likely come out in another spelling, and the client may not
  // recognize its id.
  answered.id.json = "1.0e0";
  // The blanks after the colon and the comma would disappear if the result were parsed and written
  // again.
  answered.result.json = R"({"b": [1, 2]})";
  const std::string text = util::json::Encode(answered, false);
  EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":1.0e0,"result":{"b": [1, 2]}})");

  // Decoding has to keep both raw members as text too, or the second encoding would differ from
  // the first.
  Response back;
  ASSERT_TRUE(util::json::Decode(text, back));
  EXPECT_EQ(back.id.json, "1.0e0");
  EXPECT_EQ(back.result.json, R"({"b": [1, 2]})");
  EXPECT_EQ(util::json::Encode(back, false), text);
}

TEST(MCPRequireUUID, CountsLengthAndDashesOnly) {
  // The rule is 36 bytes with exactly four dashes. The 37-byte case has its four dashes and fails
  // by length alone; the five-dash case has its 36 bytes and fails by the dashes alone.
  const std::pair<std::string, bool> cases[] = {
      {"11111111-aaaa-4bbb-8ccc-000000000001", true},
      {"11111111-AAAA-4BBB-8CCC-000000000001", true},
      {"----zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", true},    // dashes anywhere, any characters
      {"11111111aaaa4bbb8ccc000000000001", false},       // 32 bytes, no dashes
      {"11111111-aaaa-4bbb-8ccc-0000000000012", false},  // 37 bytes
      {"11111111-aaaa-4bbb-8ccc-00000000-001", false},   // five dashes
      {"", false},
  };
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(value);
    util::Status st = requireUUID(value, "id");
    EXPECT_EQ(static_cast<bool>(st), ok);
    if (!ok) {
      // The refused value is quoted in the message even when it is empty, so the last case ends in
      // "".
      EXPECT_EQ(st.error().Message(), "id must be a UUID from list_servers, got \"" + value + "\"");
    }
  }
}

// Streams that hand over `pieces` one read at a time and then the end of the input, or the
// error `readFails`; what is written is kept in `*out`, or every write fails with `writeFails`.
Streams scriptedStreams(const std::vector<std::string>& pieces, const std::string& readFails,
                        const std::shared_ptr<std::string>& out, const std::string& writeFails) {
  Streams s;
  // Shared, so that copies of `read` draw on one script, and so that a lambda that is not mutable
  // can still use it up.
  auto left = std::make_shared<std::deque<std::string>>(pieces.begin(), pieces.end());
  s.read = [left, readFails](char* data, size_t size) -> util::Result<size_t> {
    if (left->empty()) {
      // A read of zero bytes means the end of the input. An empty string among `pieces` would
      // therefore end it early.
      if (readFails.empty()) return size_t{0};
      return util::Error(readFails);
    }
    std::string& next = left->front();
    // A piece larger than the buffer is handed over in parts; the rest stays at the front for the
    // next read.
    const size_t n = std::min(size, next.size());
    std::copy_n(next.begin(), n, data);
    next.erase(0, n);
    if (next.empty()) left->pop_front();
    return n;
  };
  s.write = [out, writeFails](std::string_view bytes) -> util::Status {
    // Nothing is appended on a failing write, so `*out` holds just the bytes of the writes that
    // succeeded.
    if (!writeFails.empty()) return util::Error(writeFails);
    out->append(bytes);
    return util::Ok();
  };
  return s;
}

TEST(MCPServe, AnswersUntilTheInputEndsOrAStreamFails) {
  // The two pings differ in their id alone, so the output shows which of them were answered, and
  // in which order.
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string answer1 = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                              "\n";
  const std::string answer2 = R"({"jsonrpc":"2.0","id":2,"result":{}})"
                              "\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string readFails;
    std::string writeFails;
    std::string wantOut;
    std::string wantErr;
  };
  // The first read stops after 9 bytes, inside the name "jsonrpc"; the second brings the rest of
  // that message and the whole of the next. When the read fails, the answer to the message before
  // it must already be written. When the write fails, serving ends with that error although the
  // input goes on.
  const Case cases[] = {
      // A message split between reads, and a last one without its line feed.
      {"end of input",
       {ping1.substr(0, 9), ping1.substr(9) + "\n" + ping2},
       "",
       "",
       answer1 + answer2,
       ""},
      {"read fails",
       {ping1 + "\n"},
       "reading standard input: boom",
       "",
       answer1,
       "reading standard input: boom"},
      {"write fails",
       {ping1 + "\n", ping2 + "\n"},
       "",
       "writing standard output: gone",
       "",
       "writing standard output: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<std::string>();
    const Server server("test", "1");
    // Nothing cancels this context, so the streams alone decide how serving ends.
    const util::Status st = server.Run(client::Context::WithCancel(),
                                       scriptedStreams(c.pieces, c.readFails, out, c.writeFails));
    expectOutcome(st, c.wantErr);
    // Checked after failures too: what was answered before the error has to be there.
    EXPECT_EQ(*out, c.wantOut);
  }
}

// Serving ends when its context is cancelled even while the input gives nothing and the read
// never returns: that read is left to end by itself.
TEST(MCPServe, CancellationEndsServingDuringABlockedRead) {
  // Both flags are guarded by `mu`. `reading` tells the canceller that the server is inside its
  // read, and `open` lets that read return.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false;
    bool open = false;
  };
  // Shared with the read callback, because the blocked read may outlast Run and even this test's
  // body.
  auto gate = std::make_shared<Gate>();
  // Only the write side of the script is used; the read is replaced next.
  Streams s = scriptedStreams({}, "", std::make_shared<std::string>(), "");
  s.read = [gate](char*, size_t) -> util::Result<size_t> {
    std::unique_lock lock(gate->mu);
    gate->reading = true;
    gate->cv.notify_all();
    // Waiting releases the mutex, which lets the canceller see `reading` and go on.
    gate->cv.wait(lock, [&] { return gate->open; });
    return size_t{0};
  };
  const client::Context ctx = client::Context::WithCancel();
  std::thread canceller([&] {
    std::unique_lock lock(gate->mu);
    // Cancelling before the read has begun would test a server that had not started waiting. The
    // flag also covers a read that began before this thread got here, whose notification is past.
    gate->cv.wait(lock, [&] { return gate->reading; });
    ctx.Cancel();
  });
  // The gate is still closed at this point, so a Run that waited for its read to finish would hang
  // here.
  const util::Status st = Server("test", "1").Run(ctx, s);
  canceller.join();
  expectOutcome(st, "context canceled");
  {
    // Set under the mutex: otherwise the reader could test the flag, miss the notification and
    // sleep on.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
}

}  // namespace
}  // namespace morv::mcpserver
