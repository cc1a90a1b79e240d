// libcurl and OpenSSL linked into the program.
#include "client/curl_library.hpp"

namespace morv::client::detail {
namespace {

// The stack macros of OpenSSL's headers are functions with checked types; the binding takes the
// plain ones that the loaded variant finds by name.
int skNum(const OPENSSL_STACK* s) { return OPENSSL_sk_num(s); }
void* skValue(const OPENSSL_STACK* s, int i) { return OPENSSL_sk_value(s, i); }

}  // namespace

const CurlLib& Curl() {
  static const CurlLib linked = [] {
    // The braces start each pointer as null and both strings as empty. Nothing below sets
    // `tlsError`, so here it stays empty, which readers of the struct take to mean that https
    // requests can be sent.
    CurlLib l{};
    l.global_init = &curl_global_init;
    l.easy_init = &curl_easy_init;
    l.easy_cleanup = &curl_easy_cleanup;
    l.easy_setopt = &curl_easy_setopt;
    l.easy_getinfo = &curl_easy_getinfo;
    l.easy_strerror = &curl_easy_strerror;
    l.multi_init = &curl_multi_init;
    l.multi_cleanup = &curl_multi_cleanup;
    l.multi_setopt = &curl_multi_setopt;
    l.multi_add_handle = &curl_multi_add_handle;
    l.multi_remove_handle = &curl_multi_remove_handle;
    l.multi_perform = &curl_multi_perform;
    l.multi_poll = &curl_multi_poll;
    l.multi_info_read = &curl_multi_info_read;
    l.multi_strerror = &curl_multi_strerror;
    l.slist_append = &curl_slist_append;
    l.slist_free_all = &curl_slist_free_all;
    l.url = &curl_url;
    l.url_cleanup = &curl_url_cleanup;
    l.url_set = &curl_url_set;
    l.url_get = &curl_url_get;
    l.free = &curl_free;
    l.version_info = &curl_version_info;
    l.tls.ctx_get_verify_mode = &SSL_CTX_get_verify_mode;
    l.tls.ctx_get_verify_callback = &SSL_CTX_get_verify_callback;
    l.tls.ctx_set_verify = &SSL_CTX_set_verify;
    l.tls.store_error_depth = &X509_STORE_CTX_get_error_depth;
    l.tls.store_current_cert = &X509_STORE_CTX_get_current_cert;
    l.tls.store_set_error = &X509_STORE_CTX_set_error;
    l.tls.get_ext_d2i = &X509_get_ext_d2i;
    // The stack functions go in through the wrappers above, whose signatures match the struct's
    // fields exactly; the other entries take the library's own functions directly.
    l.tls.sk_num = &skNum;
    l.tls.sk_value = &skValue;
    l.tls.general_names_free = &GENERAL_NAMES_free;
    // Initialising comes last because it is called through the pointer bound above. On failure the
    // pointers stay set and only `error` tells, so a caller has to look at `error` and not at a
    // null pointer.
    if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) l.error = "cannot initialise libcurl";
    return l;
  }();
  // The static is built once, on the first call; threads that arrive meanwhile wait for it, so
  // libcurl is not initialised twice. A failure is kept as well: later calls return the same
  // `error` without another try.
  return linked;
}

}  // namespace morv::client::detail
