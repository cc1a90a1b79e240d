// libjq opened at run time.
#include <fmt/format.h>

#include "output/jq_library.hpp"
#include "util/platform.hpp"

namespace morv::output::detail {
namespace {

constexpr const char* kJQLibrary = "libjq.so.1";

}  // namespace

// The outcome of the first call is kept, a failure included: a libjq installed while the process
// runs is not noticed by it.
const JQLib& JQ() {
  static const JQLib loaded = [] {
    JQLib l{};
    util::RuntimeLibrary so(kJQLibrary);
    // Returning here leaves every function pointer null, so a caller has to look at `error` before
    // it calls through the table.
    if (!so.Opened()) {
      l.error = fmt::format("--jq needs libjq ({}): {} — install libjq (on Debian and Ubuntu, the "
                            "libjq1 package)",
                            kJQLibrary, so.OpenError());
      return l;
    }
    // Each symbol name is plain text that the compiler cannot compare with the member beside it,
    // so the two must be kept in step by hand.
    so.Bind("jq_init", l.init);
    so.Bind("jq_set_error_cb", l.set_error_cb);
    so.Bind("jq_set_nomem_handler", l.set_nomem_handler);
    so.Bind("jq_set_attr", l.set_attr);
    so.Bind("jq_compile", l.compile);
    so.Bind("jq_start", l.start);
    so.Bind("jq_next", l.next);
    so.Bind("jq_halted", l.halted);
    so.Bind("jq_get_exit_code", l.get_exit_code);
    so.Bind("jq_get_error_message", l.get_error_message);
    so.Bind("jv_get_kind", l.get_kind);
    so.Bind("jv_copy", l.copy);
    so.Bind("jv_free", l.free);
    so.Bind("jv_array", l.array);
    so.Bind("jv_string", l.string);
    so.Bind("jv_number_value", l.number_value);
    so.Bind("jv_invalid_has_msg", l.invalid_has_msg);
    so.Bind("jv_invalid_get_msg", l.invalid_get_msg);
    so.Bind("jv_string_value", l.string_value);
    so.Bind("jv_string_length_bytes", l.string_length_bytes);
    so.Bind("jv_dump_string", l.dump_string);
    so.Bind("jv_parse_sized", l.parse_sized);
    // Asked after the last Bind, so a table that is only partly filled still carries an error.
    if (!so.Missing().empty()) {
      l.error = fmt::format("--jq needs libjq ({}), which lacks {} — install libjq (on Debian and "
                            "Ubuntu, the libjq1 package)",
                            kJQLibrary, so.Missing());
    }
    return l;
  }();
  return loaded;
}

}  // namespace morv::output::detail
