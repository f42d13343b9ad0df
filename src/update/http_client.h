#pragma once
// The updater's one way onto the network, behind an interface so tests can answer from memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fs/result.h"

namespace tavlo::update {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// A whole download's time limit: `floor` plus the announced length (or, with none announced, the
// bytes received so far) at `min_bytes_per_second`. A trickling server cannot keep it open for ever.
struct DownloadDeadline {
  std::chrono::milliseconds floor{std::chrono::minutes(2)};
  std::uint64_t min_bytes_per_second = 32 * 1024;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A small answer held in memory (the release description), at most `max_bytes`.
  virtual Result<HttpAnswer> get(const std::string& url, std::size_t max_bytes) = 0;
  // Streams a download: `on_start` gets the announced length (-1 when unknown) before any piece,
  // `on_chunk` each piece; either returns false to stop. Fails on any status but 200 and past
  // the deadline.
  virtual Status download(const std::string& url, const DownloadDeadline& deadline,
                          const std::function<bool(std::int64_t)>& on_start,
                          const std::function<bool(const std::uint8_t*, std::size_t)>& on_chunk) = 0;
};

// libcurl: https only (plus http://127.0.0.1 when `allow_loopback_http`), for the first address
// and every redirect alike; bounded redirects, connect and stall timeouts.
std::unique_ptr<HttpClient> make_curl_client(std::string user_agent, bool allow_loopback_http);

}  // namespace tavlo::update
