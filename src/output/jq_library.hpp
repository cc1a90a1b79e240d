#pragma once

// How the program reaches libjq: the only place that knows. On Linux the library is opened on
// first use (jq_library_loaded.cpp), so a command without --jq never maps it; where the program
// is one static executable (Windows), the functions are linked in (jq_library_linked.cpp). Only
// output/jq.cpp includes this.

#include <string>

extern "C" {
#include <jq.h>
}
// jv.h defines jv_is_valid as a static function calling jv_get_kind, which an unoptimised (or
// instrumented) build emits although nothing calls it. Where the library is opened at run time,
// not linked, that one reference is weak: it binds to nothing and is never called.
#pragma weak jv_get_kind

namespace morv::output::detail {

struct JQLib {
  decltype(&::jq_init) init;
  decltype(&::jq_set_error_cb) set_error_cb;
  decltype(&::jq_set_nomem_handler) set_nomem_handler;
  decltype(&::jq_set_attr) set_attr;
  decltype(&::jq_compile) compile;
  decltype(&::jq_start) start;
  decltype(&::jq_next) next;
  decltype(&::jq_halted) halted;
  decltype(&::jq_get_exit_code) get_exit_code;
  decltype(&::jq_get_error_message) get_error_message;
  decltype(&::jv_get_kind) get_kind;
  decltype(&::jv_copy) copy;
  decltype(&::jv_free) free;
  decltype(&::jv_array) array;
  decltype(&::jv_string) string;
  decltype(&::jv_number_value) number_value;
  decltype(&::jv_invalid_has_msg) invalid_has_msg;
  decltype(&::jv_invalid_get_msg) invalid_get_msg;
  decltype(&::jv_string_value) string_value;
  decltype(&::jv_string_length_bytes) string_length_bytes;
  decltype(&::jv_dump_string) dump_string;
  decltype(&::jv_parse_sized) parse_sized;
  std::string error;  // why loading failed; empty when every symbol is there
};

/// libjq, bound on first use; `error` says why it cannot be used.
const JQLib& JQ();

}  // namespace morv::output::detail
