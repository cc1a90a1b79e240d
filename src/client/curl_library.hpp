#pragma once

// How the program reaches libcurl, and the OpenSSL functions of the certificate check: the only
// place that knows. On Linux the library is opened at run time (curl_library_loaded.cpp): it
// pulls in dozens of shared libraries (TLS, compression, IDN, ...), and linking them costs more
// than the rest of the program's start-up together, which commands that send no request (help,
// version, completion scripts) should not pay. Where the program is one static executable
// (Windows), the functions are linked in (curl_library_linked.cpp). Only client/transport.cpp
// includes this.

#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace morv::client::detail {

struct CurlLib {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  decltype(&::curl_url_get) url_get;  // const or not, as the headers have it
  void (*free)(void*);
  curl_version_info_data* (*version_info)(CURLversion);
  std::string error;  // why loading failed; empty when every symbol is there

  // The OpenSSL functions that hold a server's certificate to its alternative names (see
  // transport.cpp's onSslContext): those of the very OpenSSL that libcurl speaks TLS with.
  struct Tls {
    int (*ctx_get_verify_mode)(const SSL_CTX*);
    SSL_verify_cb (*ctx_get_verify_callback)(const SSL_CTX*);
    void (*ctx_set_verify)(SSL_CTX*, int, SSL_verify_cb);
    int (*store_error_depth)(const X509_STORE_CTX*);
    X509* (*store_current_cert)(const X509_STORE_CTX*);
    void (*store_set_error)(X509_STORE_CTX*, int);
    void* (*get_ext_d2i)(const X509*, int, int*, int*);
    int (*sk_num)(const OPENSSL_STACK*);
    void* (*sk_value)(const OPENSSL_STACK*, int);
    void (*general_names_free)(GENERAL_NAMES*);
  } tls{};
  // Why no https request can be sent (the certificate check above is not possible with this
  // libcurl); empty when it can.
  std::string tlsError;
};

/// libcurl, bound and initialised on first use; `error` says why it cannot be used.
const CurlLib& Curl();

}  // namespace morv::client::detail
