// The libjq adapter, the only file that sees libjq. The library is opened with dlopen on first
// use, as the transport opens libcurl: a command without --jq never maps it.
#include "output/jq.hpp"

#include <climits>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <jq.h>
}
// jv.h defines jv_is_valid as a static function calling jv_get_kind, which an unoptimised (or
// instrumented) build emits although nothing here calls it. The library is opened at run time,
// not linked, so that one reference is made weak: it binds to nothing and is never called.
#pragma weak jv_get_kind

#include "util/excerpt.hpp"
#include "util/quote.hpp"
#include "util/runtime_library.hpp"

namespace morv::output {
namespace {

constexpr const char* kJQLibrary = "libjq.so.1";

struct JQLib {
  decltype(&::jq_init) init;
  decltype(&::jq_set_error_cb) set_error_cb;
  decltype(&::jq_compile) compile;
  decltype(&::jq_start) start;
  decltype(&::jq_next) next;
  decltype(&::jq_teardown) teardown;
  decltype(&::jv_get_kind) get_kind;
  decltype(&::jv_copy) copy;
  decltype(&::jv_free) free;
  decltype(&::jv_invalid_has_msg) invalid_has_msg;
  decltype(&::jv_invalid_get_msg) invalid_get_msg;
  decltype(&::jv_string_value) string_value;
  decltype(&::jv_string_length_bytes) string_length_bytes;
  decltype(&::jv_dump_string) dump_string;
  decltype(&::jv_parse_sized) parse_sized;
  std::string error;  // why loading failed; empty when every symbol is there
};

const JQLib& lib() {
  static const JQLib loaded = [] {
    JQLib l{};
    util::RuntimeLibrary so(kJQLibrary);
    if (!so.Opened()) {
      l.error = fmt::format("--jq needs libjq ({}): {} — install libjq (on Debian and Ubuntu, the "
                            "libjq1 package)",
                            kJQLibrary, so.OpenError());
      return l;
    }
    so.Bind("jq_init", l.init);
    so.Bind("jq_set_error_cb", l.set_error_cb);
    so.Bind("jq_compile", l.compile);
    so.Bind("jq_start", l.start);
    so.Bind("jq_next", l.next);
    so.Bind("jq_teardown", l.teardown);
    so.Bind("jv_get_kind", l.get_kind);
    so.Bind("jv_copy", l.copy);
    so.Bind("jv_free", l.free);
    so.Bind("jv_invalid_has_msg", l.invalid_has_msg);
    so.Bind("jv_invalid_get_msg", l.invalid_get_msg);
    so.Bind("jv_string_value", l.string_value);
    so.Bind("jv_string_length_bytes", l.string_length_bytes);
    so.Bind("jv_dump_string", l.dump_string);
    so.Bind("jv_parse_sized", l.parse_sized);
    if (!so.Missing().empty()) {
      l.error = fmt::format("--jq needs libjq ({}), which lacks {} — install libjq (on Debian and "
                            "Ubuntu, the libjq1 package)",
                            kJQLibrary, so.Missing());
    }
    return l;
  }();
  return loaded;
}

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

}  // namespace

struct JQ::State {
  jq_state* jq = nullptr;
  ~State() {
    if (jq != nullptr) lib().teardown(&jq);
  }
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

JQ::JQ(std::unique_ptr<State> state) : state_(std::move(state)) {}
JQ::JQ(JQ&&) noexcept = default;
JQ& JQ::operator=(JQ&&) noexcept = default;
JQ::~JQ() = default;

util::Result<JQ> JQ::Compile(std::string_view expression) {
  const JQLib& l = lib();
  if (!l.error.empty()) return util::Error(l.error);
  auto state = std::make_unique<State>();
  state->jq = l.init();
  if (state->jq == nullptr) return util::Error("--jq: libjq could not start");
  std::string first;
  l.set_error_cb(state->jq, collectError, &first);
  const std::string text(expression);
  // An expression holding a NUL byte would be cut there by libjq: refuse it whole.
  const bool compiled = text.find('\0') == std::string::npos && l.compile(state->jq, text.c_str());
  if (!compiled) {
    if (first.empty()) first = "it does not compile";
    return util::Errorf("invalid --jq expression: {}", first);
  }
  return JQ(std::move(state));
}

util::Result<std::string> JQ::Apply(std::string_view json, bool escapeStrings) const {
  const JQLib& l = lib();
  std::string out;
  if (json.empty()) return out;
  if (json.size() > static_cast<size_t>(INT_MAX))
    return util::Error("--jq: the output is too long");
  jv input = l.parse_sized(json.data(), static_cast<int>(json.size()));
  if (l.get_kind(input) == JV_KIND_INVALID) {
    return util::Errorf("--jq: the output is not JSON: {}",
                        util::Excerpt(invalidMessage(l, input)));
  }
  l.start(state_->jq, input, 0);
  for (;;) {
    jv result = l.next(state_->jq);
    if (l.get_kind(result) == JV_KIND_INVALID) {
      if (l.invalid_has_msg(l.copy(result))) {
        return util::Errorf("--jq: {}", invalidMessage(l, result));
      }
      l.free(result);
      break;
    }
    if (l.get_kind(result) == JV_KIND_STRING) {
      std::string text = take(l, result);
      out += escapeStrings ? util::Visible(text) : text;
    } else {
      out += dump(l, result);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace morv::output
