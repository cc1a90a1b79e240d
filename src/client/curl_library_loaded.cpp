// libcurl opened at run time, with the OpenSSL it brings.
#include <string_view>

#include <fmt/format.h>

#include "client/curl_library.hpp"
#include "util/platform.hpp"

namespace morv::client::detail {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

}  // namespace

const CurlLib& Curl() {
  static const CurlLib loaded = [] {
    CurlLib l{};
    // Bound lazily, as a program linked against libcurl would be: binding every function of
    // libcurl and the libraries it brings at once costs each request more than the rest of its
    // start. The functions called here are looked up below, so a libcurl without one is still
    // refused before any request.
    util::RuntimeLibrary so(kCurlLibrary);
    if (!so.Opened()) {
      l.error = fmt::format("cannot load libcurl ({}): {} — install libcurl (on Debian and "
                            "Ubuntu, the libcurl4 package)",
                            kCurlLibrary, so.OpenError());
      return l;
    }
    so.Bind("curl_global_init", l.global_init);
    so.Bind("curl_easy_init", l.easy_init);
    so.Bind("curl_easy_cleanup", l.easy_cleanup);
    so.Bind("curl_easy_setopt", l.easy_setopt);
    so.Bind("curl_easy_getinfo", l.easy_getinfo);
    so.Bind("curl_easy_strerror", l.easy_strerror);
    so.Bind("curl_multi_init", l.multi_init);
    so.Bind("curl_multi_cleanup", l.multi_cleanup);
    so.Bind("curl_multi_setopt", l.multi_setopt);
    so.Bind("curl_multi_add_handle", l.multi_add_handle);
    so.Bind("curl_multi_remove_handle", l.multi_remove_handle);
    so.Bind("curl_multi_perform", l.multi_perform);
    so.Bind("curl_multi_poll", l.multi_poll);
    so.Bind("curl_multi_info_read", l.multi_info_read);
    so.Bind("curl_multi_strerror", l.multi_strerror);
    so.Bind("curl_slist_append", l.slist_append);
    so.Bind("curl_slist_free_all", l.slist_free_all);
    so.Bind("curl_url", l.url);
    so.Bind("curl_url_cleanup", l.url_cleanup);
    so.Bind("curl_url_set", l.url_set);
    so.Bind("curl_url_get", l.url_get);
    so.Bind("curl_free", l.free);
    so.Bind("curl_version_info", l.version_info);
    if (!so.Missing().empty()) {
      l.error = fmt::format("the libcurl found ({}) lacks {} — install a newer libcurl",
                            kCurlLibrary, so.Missing());
      return l;
    }
    const curl_version_info_data* version = l.version_info(CURLVERSION_NOW);
    const std::string_view backend =
        version != nullptr && version->ssl_version != nullptr ? version->ssl_version : "";
    if (backend.starts_with("OpenSSL/")) {
      so.Bind("SSL_CTX_get_verify_mode", l.tls.ctx_get_verify_mode);
      so.Bind("SSL_CTX_get_verify_callback", l.tls.ctx_get_verify_callback);
      so.Bind("SSL_CTX_set_verify", l.tls.ctx_set_verify);
      so.Bind("X509_STORE_CTX_get_error_depth", l.tls.store_error_depth);
      so.Bind("X509_STORE_CTX_get_current_cert", l.tls.store_current_cert);
      so.Bind("X509_STORE_CTX_set_error", l.tls.store_set_error);
      so.Bind("X509_get_ext_d2i", l.tls.get_ext_d2i);
      so.Bind("OPENSSL_sk_num", l.tls.sk_num);
      so.Bind("OPENSSL_sk_value", l.tls.sk_value);
      so.Bind("GENERAL_NAMES_free", l.tls.general_names_free);
      if (!so.Missing().empty()) {
        l.tlsError = fmt::format("the OpenSSL that {} uses lacks {}", kCurlLibrary, so.Missing());
      }
    } else {
      l.tlsError = fmt::format("{} speaks TLS with {}, not OpenSSL", kCurlLibrary,
                               backend.empty() ? "nothing" : backend);
    }
    if (!l.tlsError.empty()) {
      l.tlsError += ", so a server's certificate cannot be held to its alternative names — "
                    "install libcurl with OpenSSL (on Debian and Ubuntu, the libcurl4 package)";
    }
    // With the SSL flag libcurl has OpenSSL read the system's configuration (crypto policies,
    // providers), as every other program on the machine does.
    if (l.error.empty() && l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      l.error = "cannot initialise libcurl";
    }
    return l;
  }();
  return loaded;
}

}  // namespace morv::client::detail
