/* The floor for one request: the GET that `morv billing balance` makes, through the same
 * libcurl, with nothing of ours around it (no flags, no profiles, no parsing, no table).
 *
 *   curl_floor URL [CA_FILE]
 *
 * The token comes from MORVANE_TOKEN, as for morv. For https the peer is checked against
 * CA_FILE when one is given (else libcurl's default store). The body goes to standard output
 * as it arrives; a transfer that fails, or a status of 400 or more, ends with status 1.
 *
 * bench/run builds it with `cc -O2 curl_floor.c -lcurl`.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: curl_floor URL [CA_FILE]\n");
    return 2;
  }
  const char* token = getenv("MORVANE_TOKEN");
  if (token == NULL || *token == '\0') {
    fprintf(stderr, "curl_floor: MORVANE_TOKEN is not set\n");
    return 2;
  }

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fprintf(stderr, "curl_floor: libcurl did not start\n");
    return 1;
  }
  CURL* curl = curl_easy_init();
  if (curl == NULL) {
    fprintf(stderr, "curl_floor: no transfer handle\n");
    return 1;
  }

  static const char kBearer[] = "Authorization: Bearer ";
  size_t len = sizeof kBearer + strlen(token);
  char* auth = malloc(len);
  if (auth == NULL) return 1;
  snprintf(auth, len, "%s%s", kBearer, token);
  struct curl_slist* headers = curl_slist_append(NULL, auth);
  headers = curl_slist_append(headers, "Accept: application/json");
  if (headers == NULL) return 1;

  char err[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, stdout);
  if (argc == 3) curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    fprintf(stderr, "curl_floor: %s\n", err[0] ? err : curl_easy_strerror(rc));
  }

  curl_slist_free_all(headers);
  free(auth);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return rc == CURLE_OK ? 0 : 1;
}
