/*
 * Fetches small answers into memory and streams large downloads over libcurl. Each call builds its
 * own handle and a Transfer on the stack, which the C callbacks reach through a user pointer and
 * in which they leave the reason when they abort. Redirects run through one loop that checks every
 * new address before requesting it. After the transfer the recorded reasons are examined before
 * libcurl's own result code, since that code alone cannot tell them apart.
 */
#include "update/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "update/release_manifest.h"

namespace tavlo::update {
namespace {

// The timeouts are long because curl_easy_setopt is variadic and reads a long for these options;
// an int would not be converted.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kStallSeconds = 30;
// Applies to each request of a get, so every redirect hop starts a fresh 60 seconds.
constexpr long kCheckTimeoutSeconds = 60;
constexpr int kMaxRedirects = 5;

void global_init() {
  // curl_global_init may not be thread-safe, so clients created at the same time must not run it
  // twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one call, shared with the callbacks. The pointers are borrowed from the caller's
// arguments and are valid only while that call runs. A get uses the size limit and body; a
// download uses the callbacks and the deadline.
struct Transfer {
  std::size_t max_bytes = 0;
  std::string body;
  bool too_large = false;
  const std::function<bool(std::int64_t)>* on_start = nullptr;
  const std::function<bool(const std::uint8_t*, std::size_t)>* on_chunk = nullptr;
  bool started = false;
  bool stopped = false;
  const DownloadDeadline* deadline = nullptr;
  std::chrono::steady_clock::time_point began{};
  bool timed_out = false;
  CURL* curl = nullptr;
};

// A redirect's own body is not the answer; it is dropped.
bool is_redirect_body(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 300 && status < 400;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (is_redirect_body(t->curl)) return n;
  // The limit is inclusive: with max_bytes 10 and 8 bytes held, a piece of 2 is kept and a piece
  // of 3 aborts. Returning a count other than n is how a write callback tells libcurl to stop.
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
  // Claiming the bytes as consumed lets the redirect finish normally; returning 0 would abort
  // before the next address could be followed.
  if (is_redirect_body(t->curl)) return n;
  // The start is announced with the first piece of the final answer, when its headers have
  // arrived, so redirects do not trigger it.
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!(*t->on_start)(length)) {
      t->stopped = true;
      return 0;
    }
  }
  if (!(*t->on_chunk)(reinterpret_cast<const std::uint8_t*>(data), n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// libcurl calls this at least once a second while a transfer runs, data or not.
int watch_deadline(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The total is 0 while the length is unknown, so the received count stands in and the allowance
  // grows with it. With the default deadline, an announced 64 MiB allows 120 s plus 67108864 /
  // 32768 = 2048 s, or 2168 s in all.
  const double size = static_cast<double>(std::max<curl_off_t>({total, now, 0}));
  // A configured rate of 0 is raised to 1 to avoid dividing by zero.
  const double rate = static_cast<double>(std::max<std::uint64_t>(t->deadline->min_bytes_per_second, 1));
  const double allowed_ms = static_cast<double>(t->deadline->floor.count()) + size * 1000.0 / rate;
  const double spent_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t->began).count();
  if (spent_ms <= allowed_ms) return 0;
  // A nonzero return aborts the transfer; the flag lets download report the deadline rather than a
  // generic libcurl error.
  t->timed_out = true;
  return 1;
}

// Holds only settings fixed at construction; handles and transfer state belong to the individual
// calls.
class CurlClient final : public HttpClient {
 public:
  CurlClient(std::string user_agent, bool allow_loopback_http)
      : user_agent_(std::move(user_agent)),
        protocols_(allow_loopback_http ? "https,http" : "https"),
        allow_loopback_http_(allow_loopback_http) {
    global_init();
  }

  Result<HttpAnswer> get(const std::string& url, std::size_t max_bytes) override {
    Transfer t;
    t.max_bytes = max_bytes;
    CURL* curl = prepare();
    if (!curl) return failure("The update service could not be contacted.");
    t.curl = curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kCheckTimeoutSeconds);
    std::string refused;
    CURLcode code = perform_following(curl, url, refused, [&] { t.body.clear(); });
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // A refused redirect ends with CURLE_OK and a 3xx status, so without this test it would pass
    // for an ordinary answer.
    if (!refused.empty()) return failure(refused);
    if (t.too_large) return failure("The update service's answer is too large.");
    if (code != CURLE_OK) return failure(std::string("The update service could not be reached: ") + curl_easy_strerror(code));
    // Any HTTP status is returned as an answer here, including 204 and 404; interpreting it is
    // left to the caller.
    return HttpAnswer{status, std::move(t.body)};
  }

  Status download(const std::string& url, const DownloadDeadline& deadline,
                  const std::function<bool(std::int64_t)>& on_start,
                  const std::function<bool(const std::uint8_t*, std::size_t)>& on_chunk) override {
    Transfer t;
    t.on_start = &on_start;
    t.on_chunk = &on_chunk;
    t.deadline = &deadline;
    // The clock starts before the first request, so all redirect hops share one deadline.
    t.began = std::chrono::steady_clock::now();
    CURL* curl = prepare();
    if (!curl) return failure("The update could not be downloaded.");
    t.curl = curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Statuses of 400 and above fail before their body reaches on_chunk. Other statuses than 200
    // are refused only after the transfer, so received chunks do not prove success; the returned
    // Status does.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_deadline);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // libcurl calls the progress function only when this is 0; without it the deadline would not
    // be enforced.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    std::string refused;
    CURLcode code = perform_following(curl, url, refused, [] {});
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (!refused.empty()) return failure(refused);
    if (t.stopped) return failure("The update download was stopped.");
    if (t.timed_out) return failure("The update download took too long and was stopped.");
    if (code != CURLE_OK) return failure(std::string("The update could not be downloaded: ") + curl_easy_strerror(code));
    if (status != 200) return failure("The update could not be downloaded: the service answered " + std::to_string(status) + ".");
    // A 200 with an empty body never reaches the write callback, so the start is announced here
    // with length 0.
    if (!t.started && !on_start(0)) return failure("The update download was stopped.");
    return {};
  }

 private:
  CURL* prepare() {
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols_.c_str());
    // Redirects are followed by hand, each address held to the same rule as the first.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Together these abort a transfer that stays below 1 byte per second for 30 seconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    return curl;
  }

  // Performs `url` and then each redirect the rule admits; `refused` gets the sentence when one
  // is not admitted. `next_hop` forgets what the previous answer left.
  CURLcode perform_following(CURL* curl, std::string url, std::string& refused,
                             const std::function<void()>& next_hop) {
    for (int hop = 0;; ++hop) {
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      CURLcode code = curl_easy_perform(curl);
      if (code != CURLE_OK) return code;
      if (!is_redirect_body(curl)) return code;
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (!location) return code;  // a 3xx with no address is the answer itself
      // The first request is hop 0, so five redirects are followed and a sixth is refused, giving
      // at most six requests.
      if (hop >= kMaxRedirects) {
        refused = "The update service redirected too many times.";
        return code;
      }
      if (!is_allowed_update_url(location, allow_loopback_http_)) {
        refused = "The update service redirected to an address that is not allowed.";
        return code;
      }
      // The address belongs to the handle and must be copied before the next request replaces it.
      url = location;
      next_hop();
    }
  }

  std::string user_agent_;
  std::string protocols_;
  bool allow_loopback_http_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client(std::string user_agent, bool allow_loopback_http) {
  return std::make_unique<CurlClient>(std::move(user_agent), allow_loopback_http);
}

}  // namespace tavlo::update
