// libjq linked into the program.
#include "output/jq_library.hpp"

namespace morv::output::detail {

// The table is filled by the initialiser of a function-local static, so it is built once even when
// first calls race, and the reference stays good until the program exits.
const JQLib& JQ() {
  static const JQLib linked = [] {
    // `error` stays empty here, so a member of JQLib left out below would be a null pointer with
    // no message.
    JQLib l{};
    l.init = &jq_init;
    l.set_error_cb = &jq_set_error_cb;
    l.set_nomem_handler = &jq_set_nomem_handler;
    l.set_attr = &jq_set_attr;
    l.compile = &jq_compile;
    l.start = &jq_start;
    l.next = &jq_next;
    l.halted = &jq_halted;
    l.get_exit_code = &jq_get_exit_code;
    l.get_error_message = &jq_get_error_message;
    l.get_kind = &jv_get_kind;
    l.copy = &jv_copy;
    l.free = &jv_free;
    l.array = &jv_array;
    l.string = &jv_string;
    l.number_value = &jv_number_value;
    l.invalid_has_msg = &jv_invalid_has_msg;
    l.invalid_get_msg = &jv_invalid_get_msg;
    l.string_value = &jv_string_value;
    l.string_length_bytes = &jv_string_length_bytes;
    l.dump_string = &jv_dump_string;
    l.parse_sized = &jv_parse_sized;
    return l;
  }();
  return linked;
}

}  // namespace morv::output::detail
