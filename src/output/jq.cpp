// The libjq adapter, the only file that calls libjq (reached through output/jq_library.hpp). It
// is called only in the contained child; this process starts the child, feeds it the document and
// prints what comes back.
#include "output/jq.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "output/jq_library.hpp"
#include "output/output.hpp"
#include "util/excerpt.hpp"
#include "util/json_writer.hpp"
#include "util/platform.hpp"
#include "util/quote.hpp"

namespace morv::output {
namespace {

using detail::JQLib;
const JQLib& lib() { return detail::JQ(); }

// The text of a string value; consumes `v`.
std::string take(const JQLib& l, jv v) {
  const int n = l.string_length_bytes(l.copy(v));
  std::string out(l.string_value(v), n > 0 ? static_cast<size_t>(n) : 0);
  l.free(v);
  return out;
}

// A value as compact JSON; consumes `v`.
std::string dump(const JQLib& l, jv v) { return take(l, l.dump_string(v, 0)); }

// The message an invalid value carries, as text; consumes `v`.
std::string invalidMessage(const JQLib& l, jv v) {
  jv msg = l.invalid_get_msg(v);
  if (l.get_kind(msg) == JV_KIND_STRING) return take(l, msg);
  return dump(l, msg);
}

// libjq reports a compile error in several messages: "jq: error: <what> at <top-level>, line
// 1:", the expression, and a count. The first line of the first one says what is wrong.
void collectError(void* data, jv msg) {
  const JQLib& l = lib();
  auto* first = static_cast<std::string*>(data);
  std::string text = l.get_kind(msg) == JV_KIND_STRING ? take(l, msg) : dump(l, msg);
  if (!first->empty()) return;
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (line.starts_with("jq: error: ")) line.remove_prefix(11);
  if (auto at = line.rfind(" at <top-level>"); at != std::string_view::npos) {
    line = line.substr(0, at);
  }
  *first = std::string(line);
}

// Put before every expression. libjq 1.6 takes error(null) for `empty`, so that a failing
// expression would end quietly: here it fails with the message later versions give it. The
// definitions also make the expression's own `import` or `include` a syntax error (directives
// come first), so that no module is ever looked for.
constexpr std::string_view kPrelude =
    R"(def error(m): (m | if . == null then "null (null) not a string" else . end) | error; )"
    R"(def error: error(.); )";

// ---------------------------------------------------------------------------------------------
// Between the child and this process: frames of a kind byte, a length (4 bytes, little-endian)
// and that many bytes.

enum Frame : char {
  kCompiled = 'C',  // the expression compiled; the child waits for the document
  kResult = 'R',    // one result, as printed, line feed included
  kFailure = 'F',   // the error line's text; the child ends after it
};

// Exit status of a child that ran out of memory.
constexpr int kOutOfMemory = 3;

std::string frame(Frame kind, std::string_view payload = {}) {
  std::string out;
  out.reserve(payload.size() + 5);
  out.push_back(kind);
  auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i, n >>= 8) out.push_back(static_cast<char>(n & 0xFF));
  out.append(payload);
  return out;
}

// Frames out of the bytes that arrive, in pieces of any size.
class FrameReader {
public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame; false when none is complete yet.
  bool Next(Frame& kind, std::string& payload) {
    if (buf_.size() - at_ < 5) return compact();
    uint32_t n = 0;
    for (int i = 4; i >= 1; --i)
      n = (n << 8) | static_cast<unsigned char>(buf_[at_ + static_cast<size_t>(i)]);
    if (buf_.size() - at_ - 5 < n) return compact();
    kind = static_cast<Frame>(buf_[at_]);
    payload.assign(buf_, at_ + 5, n);
    at_ += 5 + n;
    return true;
  }

private:
  bool compact() {
    buf_.erase(0, at_);
    at_ = 0;
    return false;
  }
  std::string buf_;
  size_t at_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The child

[[noreturn]] void outOfMemory(void* /*unused*/) { std::_Exit(kOutOfMemory); }
[[noreturn]] void outOfMemoryHere() { std::_Exit(kOutOfMemory); }

int fail(util::ChildChannel& channel, std::string_view message) {
  (void)channel.Write(frame(kFailure, message));
  return 1;
}

// The results of a halted program: nothing more for `halt`, an error for halt_error (its message,
// or its status when it has none).
int halted(const JQLib& l, jq_state* jq, util::ChildChannel& channel) {
  jv code = l.get_exit_code(jq);
  int status = 0;
  if (l.get_kind(code) == JV_KIND_NUMBER) {
    status = static_cast<int>(l.number_value(l.copy(code)));
  } else if (l.get_kind(code) != JV_KIND_INVALID) {
    status = 5;
  }
  l.free(code);
  jv msg = l.get_error_message(jq);
  std::string text;
  switch (l.get_kind(msg)) {
  case JV_KIND_STRING:
    text = take(l, msg);
    break;
  case JV_KIND_NULL:
  case JV_KIND_INVALID:
    l.free(msg);
    break;
  default:
    text = dump(l, msg);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (status == 0 && text.empty()) return 0;
  if (text.empty())
    return fail(channel, fmt::format("--jq: the expression halted with status {}", status));
  return fail(channel, "--jq: " + text);
}

// The child's task: `argument` is the program, prelude included.
int runFilter(util::ChildChannel& channel, std::string_view argument) {
  const std::string program(argument);
  std::set_new_handler(outOfMemoryHere);
  const JQLib& l = lib();
  jq_state* jq = l.init();
  if (jq == nullptr) return fail(channel, "--jq: libjq could not start");
  l.set_nomem_handler(jq, outOfMemory, nullptr);
  // No search path: a module named by a dependency is looked for nowhere.
  l.set_attr(jq, l.string("JQ_LIBRARY_PATH"), l.array());
  std::string first;
  l.set_error_cb(jq, collectError, &first);
  if (!l.compile(jq, program.c_str())) {
    if (first.empty()) first = "it does not compile";
    // After the prelude a directive can only be out of place; say why it is refused.
    if (first.starts_with("syntax error, unexpected import") ||
        first.starts_with("syntax error, unexpected include")) {
      first = "import and include are not available (--jq loads no modules)";
    }
    return fail(channel, "invalid --jq expression: " + first);
  }
  if (!channel.Write(frame(kCompiled))) return 0;

  // The document, after one byte that says whether the results go to a terminal.
  std::string input;
  char buf[64 * 1024];
  for (size_t n = 0; (n = channel.Read(buf, sizeof buf)) > 0;) input.append(buf, n);
  if (input.size() <= 1) return 0;
  const bool terminal = input[0] == '1';
  if (input.size() - 1 > static_cast<size_t>(INT_MAX))
    return fail(channel, "--jq: the output is too long");
  jv document = l.parse_sized(input.data() + 1, static_cast<int>(input.size() - 1));
  std::string().swap(input);
  if (l.get_kind(document) == JV_KIND_INVALID) {
    return fail(channel,
                "--jq: the output is not JSON: " + util::Excerpt(invalidMessage(l, document)));
  }
  l.start(jq, document, 0);
  for (;;) {
    jv result = l.next(jq);
    if (l.get_kind(result) == JV_KIND_INVALID) {
      if (l.invalid_has_msg(l.copy(result)))
        return fail(channel, "--jq: " + invalidMessage(l, result));
      l.free(result);
      return l.halted(jq) != 0 ? halted(l, jq, channel) : 0;
    }
    std::string text;
    if (l.get_kind(result) == JV_KIND_STRING) {
      text = take(l, result);
      if (terminal) text = util::Visible(text);
    } else {
      text = dump(l, result);
      if (terminal) text = util::json::EscapeVisible(text);
    }
    text.push_back('\n');
    if (!channel.Write(frame(kResult, text))) return 0;
  }
}

// How long a compile may take before the child is taken for stuck: libjq compiles an expression
// in milliseconds, and touches no file while doing it.
constexpr std::chrono::seconds kCompileTime{10};

util::Error ended(const util::ChildEnding& e, const util::ChildBounds& bounds) {
  if (e.exited && e.status == kOutOfMemory) {
    return util::Errorf("--jq: the expression needed more than {} MiB of memory",
                        bounds.memory >> 20);
  }
  if (e.outOfTime) {
    return util::Errorf("--jq: the expression used more than {} s of processor time",
                        e.cpu.count());
  }
  if (e.exited) return util::Errorf("--jq: libjq ended with status {}", e.status);
  return util::Errorf("--jq: libjq failed on this expression ({})", e.signal);
}

}  // namespace

util::ChildTask JqChildTask() { return {"jq", runFilter}; }

util::Result<JQ> JQ::Compile(std::string_view expression) {
  const JQLib& l = lib();
  if (!l.error.empty()) return util::Error(l.error);
  // An expression holding a NUL byte would be cut there by libjq: refuse it whole.
  if (expression.find('\0') != std::string_view::npos) {
    return util::Error("invalid --jq expression: it holds a NUL byte");
  }
  std::string program = std::string(kPrelude) + std::string(expression);
  util::ChildBounds bounds;
  // libjq reads ~/.jq into every program it compiles, in the home directory it finds: HOME, or
  // on Windows USERPROFILE or HOMEDRIVE and HOMEPATH.
  bounds.unsetEnv = {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"};
  auto started = util::ContainedChild::Start(bounds, JqChildTask(), program);
  if (!started) return util::Error::Wrap("--jq", std::move(started).error());
  util::ContainedChild child = std::move(*started);
  FrameReader reader;
  char buf[4096];
  for (;;) {
    util::Result<size_t> n = child.Receive(buf, sizeof buf, kCompileTime);
    if (!n) return util::Error::Wrap("--jq: the expression did not compile", std::move(n).error());
    if (*n == 0) return ended(child.Wait(), bounds);
    reader.Feed(std::string_view(buf, *n));
    Frame kind{};
    std::string payload;
    if (!reader.Next(kind, payload)) continue;
    if (kind == kCompiled) return JQ(std::move(child), std::move(bounds));
    return util::Error(std::move(payload));
  }
}

util::Status JQ::Run(std::string_view json, bool terminal) {
  // A child that ended early stops reading; what it wrote says why.
  if (!json.empty() && child_.Send(terminal ? "1" : "0")) (void)child_.Send(json);
  child_.CloseInput();
  FrameReader reader;
  std::string failure;
  std::string out;
  std::string buf(size_t{64} * 1024, '\0');
  for (;;) {
    util::Result<size_t> n = child_.Receive(buf.data(), buf.size());
    if (!n) {
      (void)child_.Wait(true);
      return util::Error::Wrap("--jq", std::move(n).error());
    }
    if (*n == 0) break;
    reader.Feed(std::string_view(buf.data(), *n));
    Frame kind{};
    std::string payload;
    while (reader.Next(kind, payload)) {
      if (kind == kResult) {
        out += payload;
      } else {
        failure = std::move(payload);
      }
    }
    if (!out.empty()) {
      WriteStdout(out);
      out.clear();
      if (util::Status st = FlushStdout(); !st) {
        (void)child_.Wait(true);
        return st;
      }
    }
  }
  const util::ChildEnding e = child_.Wait();
  if (!failure.empty()) return util::Error(std::move(failure));
  if (e.exited && e.status == 0) return util::Ok();
  return ended(e, bounds_);
}

}  // namespace morv::output
