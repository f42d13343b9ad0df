#include "update/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace tavlo::update {
namespace {

constexpr long kConnectTimeoutSeconds = 15;
constexpr long kStallSeconds = 30;
constexpr long kCheckTimeoutSeconds = 60;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::size_t max_bytes = 0;
  std::string body;
  bool too_large = false;
  const std::function<void(std::int64_t)>* on_start = nullptr;
  const std::function<bool(const std::uint8_t*, std::size_t)>* on_chunk = nullptr;
  bool started = false;
  bool stopped = false;
  CURL* curl = nullptr;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t stream(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*t->on_start)(length);
  }
  if (!(*t->on_chunk)(reinterpret_cast<const std::uint8_t*>(data), n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::string user_agent, bool allow_loopback_http)
      : user_agent_(std::move(user_agent)), protocols_(allow_loopback_http ? "https,http" : "https") {
    global_init();
  }

  Result<HttpAnswer> get(const std::string& url, std::size_t max_bytes) override {
    Transfer t;
    t.max_bytes = max_bytes;
    CURL* curl = prepare(url);
    if (!curl) return failure("The update service could not be contacted.");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kCheckTimeoutSeconds);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (t.too_large) return failure("The update service's answer is too large.");
    if (code != CURLE_OK) return failure(std::string("The update service could not be reached: ") + curl_easy_strerror(code));
    return HttpAnswer{status, std::move(t.body)};
  }

  Status download(const std::string& url, const std::function<void(std::int64_t)>& on_start,
                  const std::function<bool(const std::uint8_t*, std::size_t)>& on_chunk) override {
    Transfer t;
    t.on_start = &on_start;
    t.on_chunk = &on_chunk;
    CURL* curl = prepare(url);
    if (!curl) return failure("The update could not be downloaded.");
    t.curl = curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (t.stopped) return failure("The update download was stopped.");
    if (code != CURLE_OK) return failure(std::string("The update could not be downloaded: ") + curl_easy_strerror(code));
    if (status != 200) return failure("The update could not be downloaded: the service answered " + std::to_string(status) + ".");
    if (!t.started) on_start(0);
    return {};
  }

 private:
  CURL* prepare(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols_.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols_.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    return curl;
  }

  std::string user_agent_;
  std::string protocols_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client(std::string user_agent, bool allow_loopback_http) {
  return std::make_unique<CurlClient>(std::move(user_agent), allow_loopback_http);
}

}  // namespace tavlo::update
