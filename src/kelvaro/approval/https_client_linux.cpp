#include "kelvaro/approval/https_client.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace kelvaro::approval {
namespace {

// curl_global_init is not thread-safe and must run once before any handle exists.
void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw TransportError(curl_easy_strerror(result));
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > HTTPS_MAX_ANSWER_BYTES) return 0;  // curl reports a write failure
  sink->body.append(data, n);
  return n;
}

// Every option must take; one that does not is a fault of this build of libcurl, reported
// with curl's own text.
void set(CURLcode rc) {
  if (rc != CURLE_OK) throw TransportError(curl_easy_strerror(rc));
}

}  // namespace

HttpResponse post(const std::string& url, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::chrono::milliseconds timeout) {
  global_init();
  const HttpsClientOptions options = client_options();
  if (options.max_timeout && *options.max_timeout < timeout) timeout = *options.max_timeout;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw TransportError("curl_easy_init failed");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw TransportError("curl_slist_append failed");
    (void)list.release();
    list.reset(grown);
  }
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  if (curl_slist* grown = curl_slist_append(list.get(), "Expect:"); grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }

  Sink sink;
  char error_text[CURL_ERROR_SIZE] = {};
  // curl reads 0 as "no time-out at all"; the smallest bound it can honour is 1 ms.
  const long timeout_ms = std::max(1L, static_cast<long>(timeout.count()));

  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  // The body may carry credentials: never replay it to wherever a redirect points.
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms));
  // Time-outs by signal are not safe with many threads.
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink));
  if (options.ca_file) {
    // Trust this bundle alone; peer and host verification stay as they are (on).
    set(curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    throw TransportError(error_text[0] != '\0' ? std::string(error_text)
                                               : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  set(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status));
  return HttpResponse{status, std::move(sink.body)};
}

}  // namespace kelvaro::approval
