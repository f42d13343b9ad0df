// The updater's decisions and its install: releases signed in the test with a fresh key, a
// fake network, and an "AppImage" in a scratch folder that must stay untouched on every failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "update/release_manifest.h"
#include "update/release_signature.h"
#include "update/updater.h"

namespace tavlo::update {
namespace {

using tavlo::test::ScratchDir;

std::string b64(const std::vector<std::uint8_t>& bytes) {
  // The libsodium length includes a terminating NUL, which the resize below drops: 3 bytes give a
  // length of 5 and a text of 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
std::string b64(const std::string& text) { return b64(std::vector<std::uint8_t>(text.begin(), text.end())); }

// A signing key in the minisign text forms the program reads.
struct TestSigner {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  // Written into both the public key and the signatures, so the two name the same key. A test can
  // copy it to another signer to make a foreign key look like this one.
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};

  TestSigner() {
    // sodium_init returns 0 the first time and 1 when the library is already set up, which happens
    // as soon as a second signer is made. Only a negative result is a failure.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // Base64 is applied twice: once to the 42 raw bytes (2 of tag, 8 of id, 32 of key) to form the
  // second line, then to the whole two-line text.
  std::string public_key() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), pk.begin(), pk.end());
    return b64("untrusted comment: minisign public key 0102030405060708\n" + b64(raw) + "\n");
  }
  // `trusted`: the trusted comment, as release signing writes it for the file it signs.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1700000000\tfile:tavlo-1.2.0.AppImage") const {
    std::vector<std::uint8_t> message(data.begin(), data.end());
    // The prehashed form signs the 64-byte BLAKE2b hash in place of the data. The second tag byte
    // below, D or d, tells the reader which form to check, so it has to follow the same flag.
    if (prehashed) {
      std::array<std::uint8_t, 64> hash{};
      crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
      message.assign(hash.begin(), hash.end());
    }
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    std::vector<std::uint8_t> raw{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), sig.begin(), sig.end());
    // The second signature covers the 64 bytes of the first one followed by the trusted comment.
    // This ties the comment to the signed data: changing a character of it afterwards breaks this
    // signature while the first still holds.
    std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
    global_message.insert(global_message.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), sk.data());
    return b64("untrusted comment: signature from tavlo test key\n" + b64(raw) + "\ntrusted comment: " + trusted +
               "\n" + b64(std::vector<std::uint8_t>(global.begin(), global.end())) + "\n");
  }
};

// Serves one release description and one download from memory.
class FakeHttp final : public HttpClient {
 public:
  long status = 200;
  std::string answer;
  std::string payload;
  std::int64_t announced = -2;  // -2: the payload's own length
  // Addresses from both get() and download(), in call order. An empty list therefore proves that
  // the updater refused before using the network.
  std::vector<std::string> asked;

  // A status such as 500 still comes back as a successful result, so judging the status is left to
  // the code under test. The size limit is ignored.
  Result<HttpAnswer> get(const std::string& url, std::size_t) override {
    asked.push_back(url);
    return HttpAnswer{status, answer};
  }
  Status download(const std::string& url, const DownloadDeadline&, const std::function<bool(std::int64_t)>& on_start,
                  const std::function<bool(const std::uint8_t*, std::size_t)>& on_chunk) override {
    asked.push_back(url);
    // The announced length is reported before the first piece, and a false answer ends the
    // download with no bytes delivered.
    if (!on_start(announced == -2 ? static_cast<std::int64_t>(payload.size()) : announced)) return failure("stopped");
    // Small pieces make the receiver join many chunks: a payload of 61 bytes arrives as eight
    // pieces of 7 and one of 5. An empty payload calls on_start but not on_chunk.
    for (std::size_t at = 0; at < payload.size(); at += 7) {
      std::size_t n = std::min<std::size_t>(7, payload.size() - at);
      if (!on_chunk(reinterpret_cast<const std::uint8_t*>(payload.data() + at), n)) return failure("stopped");
    }
    return {};
  }
};

// A release service on 127.0.0.1, one connection at a time on its own thread. `respond` gets the
// request path and writes the whole answer; `send` fails once the client has hung up.
class LoopbackService {
 public:
  using Respond = std::function<void(LoopbackService&, int fd, const std::string& path)>;

  explicit LoopbackService(Respond respond) : respond_(std::move(respond)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero, which lets the system choose a free one. getsockname then reads back
    // the choice, so parallel test runs do not collide on a fixed port.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening and the members the thread uses are
    // initialised. A client may connect as soon as the constructor returns, even before the thread
    // reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackService() {
    {
      // The flag is set under the lock so that a handler about to wait in pause() cannot miss both
      // the flag and the notification.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // By now the notification has ended a pause and the shutdown has made accept fail, so the
    // thread can finish. The socket is closed after the join, so its number cannot be reused while
    // the thread may still call accept on it.
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the service thread may be appending at the same
  // time.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  static bool send(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A partial write counts as failure too.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Paces a trickle; answers false when the service is being stopped.
  bool pause(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a stop that came earlier returns at once. On a
    // timeout it is still false, which gives true: carry on.
    return !wake_.wait_for(lock, interval, [this] { return stopping_; });
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // The normal way out of the loop, reached when the destructor shuts the listening socket
      // down.
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      // A request may arrive in several reads, so they are joined until the blank line that ends
      // the headers. If the client closes early, what has arrived is used.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // For "GET /r HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
      // With no space at all the path is empty.
      const auto first = request.find(' '), second = request.find(' ', first + 1);
      const std::string path = first == std::string::npos ? "" : request.substr(first + 1, second - first - 1);
      {
        // Recorded before the answer is sent, so a client that has its answer can rely on the path
        // being listed.
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      // Called without the lock, since pause() takes the same mutex and would otherwise deadlock.
      // The next connection waits until this handler returns.
      respond_(*this, fd, path);
      ::close(fd);
    }
  }

  Respond respond_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> paths_;
};

TEST(UpdateVersions, ComparesNumericallyAndPutsPreReleasesFirst) {
  struct Case { const char* a; const char* b; int sign; };
  // As text, 1.0.10 would sort before 1.0.9 and 10.0.0 before 2.0.0. The other rows fix that a
  // leading v is ignored, a missing last part equals zero, and a pre-release comes before its
  // release.
  const Case cases[] = {
      {"1.0.10", "1.0.9", 1}, {"1.0.1", "1.0.1", 0}, {"v1.2.0", "1.1.9", 1}, {"1.2", "1.2.0", 0},
      {"1.2.0-rc.1", "1.2.0", -1}, {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    int got = compare_versions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so compare_versions may return any positive or negative
    // number.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(UpdateUrls, HttpsOnlyWithLoopbackHttpOnlyForTheTestingProgram) {
  struct Case { const char* url; bool loopback; bool allowed; };
  // The same loopback address appears with the flag off and on, so the flag alone decides it. With
  // the flag on, another private address and a file address are still refused.
  const Case cases[] = {
      {"https://updates.tavlo.app/v1/x", false, true},
      {"http://updates.tavlo.app/v1/x", false, false},
      {"https://user@updates.tavlo.app/", false, false},
      {"https://updates.tavlo.app/a b", false, false},
      {"http://127.0.0.1:4000/release", false, false},
      {"http://127.0.0.1:4000/release", true, true},
      {"http://10.0.0.1:4000/release", true, false},
      {"file:///etc/passwd", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_update_url(c.url, c.loopback), c.allowed) << c.url;
}

TEST(UpdateAnswer, ReadsPlatformEntriesAndRefusesWhatItCannotUse) {
  const std::string good =
      R"({"version":"1.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",)"
      R"("platforms":{"linux-x86_64":{"url":"https://dl.tavlo.app/t.AppImage","signature":"c2ln"}}})";
  auto offer = parse_release_answer(good, "linux-x86_64", "1.0.1");
  ASSERT_TRUE(offer.ok()) << offer.error();
  // Two layers are checked: ok() says the answer was readable, has_value() says it offers
  // something newer.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.2.0");
  EXPECT_EQ((*offer)->url, "https://dl.tavlo.app/t.AppImage");
  EXPECT_EQ((*offer)->date, "2026-12-01T10:00:00Z");

  // An offer equal to the running version is a success without a value, not an error.
  auto same = parse_release_answer(good, "linux-x86_64", "1.2.0");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value());

  struct Bad { const char* body; const char* platform; };
  // In turn: not JSON, not an object, no version, no signature for the platform, and an entry for
  // a different platform only.
  const Bad bad[] = {
      {"<html>", "linux-x86_64"},
      {"[]", "linux-x86_64"},
      {R"({"notes":"x"})", "linux-x86_64"},
      {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/y"}}})", "linux-x86_64"},
      {R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})", "linux-x86_64"},
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_release_answer(b.body, b.platform, "1.0.1").ok()) << b.body;

  // Anything after the value, a NUL byte included, makes the answer unreadable.
  for (const std::string& tail : {std::string("\0 not json {{{", 14), std::string(" x")}) {
    // The tail with the NUL is built with an explicit length of 14, because a plain C string would
    // end at its first byte and the case would test nothing.
    auto trailing = parse_release_answer(good + tail, "linux-x86_64", "1.0.1");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error(), "The update service's answer could not be read.");
  }
}

TEST(UpdateCheck, FillsTheEndpointAndReadsNoContentAsNoUpdate) {
  FakeHttp http;
  UpdaterOptions options{"https://u.tavlo.app/v1/desktop/viewer/update/{{target}}/{{arch}}/{{current_version}}", "",
                         "1.0.1"};
  http.status = 204;
  auto none = check_for_release(http, options);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  // The three placeholders become linux, x86_64 and the running version, so the request itself
  // tells the service what is asking.
  EXPECT_EQ(http.asked.at(0), "https://u.tavlo.app/v1/desktop/viewer/update/linux/x86_64/1.0.1");

  http.status = 500;
  EXPECT_FALSE(check_for_release(http, options).ok());

  http.status = 200;
  // This answer has no platforms object: address and signature sit beside the version. The release
  // is newer, but its address is plain http.
  http.answer = R"({"version":"1.3.0","url":"http://dl.tavlo.app/t","signature":"s"})";
  auto plain_http = check_for_release(http, options);
  EXPECT_FALSE(plain_http.ok());

  options.endpoint = "http://updates.tavlo.app/{{current_version}}";
  EXPECT_FALSE(check_for_release(http, options).ok());
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder, key and fake
// network. A test that loops over cases has to reset what the previous case changed.
class UpdateInstall : public ::testing::Test {
 public:
  void SetUp() override {
    installed = dir / "Tavlo_Viewer.AppImage";
    tavlo::test::write_file(installed, "old program");
    ::chmod(installed.c_str(), 0755);
    options.public_key = signer.public_key();
    // Older than the 1.2.0 offered below, so the default offer counts as an update. The default
    // address also ends in the file name that sign() puts in its trusted comment; a test changing
    // one of these must keep the others in step.
    options.current_version = "1.0.1";
    offer.version = "1.2.0";
    offer.url = "https://dl.tavlo.app/releases/tavlo-1.2.0.AppImage";
  }
  // Collects event names in order and drops their numbers. The error text is empty when the
  // install succeeded, so it also serves as the result.
  std::vector<std::string> run(std::string* error = nullptr) {
    std::vector<std::string> events;
    auto done = download_and_install(http, options, offer, installed,
                                     [&](std::string_view e, std::int64_t) { events.emplace_back(e); });
    if (error) *error = done.ok() ? "" : done.error();
    return events;
  }
  void expect_untouched() {
    EXPECT_EQ(tavlo::test::read_file(installed), "old program");
    // The installed program is the one file in the folder, so a count of 1 shows that no partial
    // download remains. Names starting with a dot are counted too.
    EXPECT_EQ(tavlo::test::count_entries(dir.path()), 1) << "a temporary file was left behind";
  }

  ScratchDir dir;
  stdfs::path installed;
  TestSigner signer;
  FakeHttp http;
  UpdaterOptions options;
  ReleaseOffer offer;
};

TEST_F(UpdateInstall, AVerifiedDownloadReplacesTheProgramAndKeepsItExecutable) {
  for (bool prehashed : {true, false}) {
    // Puts the old content back for the second pass. Rewriting an existing file keeps its mode, so
    // the second pass also starts from what the first install left.
    tavlo::test::write_file(installed, "old program");
    // The payload differs between passes, so the content check cannot be met by the file the other
    // pass installed.
    http.payload = std::string("new program ") + (prehashed ? "ED" : "Ed") + std::string(100, 'x');
    offer.signature = signer.sign(http.payload, prehashed);
    std::string error;
    auto events = run(&error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(tavlo::test::read_file(installed), http.payload);
    EXPECT_EQ(tavlo::test::mode_of(installed), 0755u);
    EXPECT_EQ(tavlo::test::count_entries(dir.path()), 1);
    // An assertion that stops the test here, because the lines below index into the list.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events[1], "Progress");
    EXPECT_EQ(events.back(), "Finished");
  }
}

TEST_F(UpdateInstall, EveryRefusalLeavesTheInstalledProgramAsItWas) {
  struct Case {
    const char* name;
    // Runs after a valid payload, offer and signature are in place and spoils one thing, so the
    // refusal can be traced to that change.
    std::function<void(UpdateInstall&)> arrange;
  };
  const Case cases[] = {
      {"signature of other bytes", [](UpdateInstall& t) { t.offer.signature = t.signer.sign("something else"); }},
      {"signature by another key",
       [](UpdateInstall& t) {
         TestSigner other;
         // With equal ids the foreign signature cannot be turned away for naming another key; the
         // cryptographic check itself has to fail.
         other.id = t.signer.id;
         t.offer.signature = other.sign(t.http.payload);
       }},
      {"unreadable signature", [](UpdateInstall& t) { t.offer.signature = "bm90IGEgc2lnbmF0dXJl"; }},
      {"truncated download", [](UpdateInstall& t) { t.http.announced = static_cast<std::int64_t>(t.http.payload.size()) + 10; }},
      {"plain http download", [](UpdateInstall& t) { t.offer.url = "http://dl.tavlo.app/x"; }},
  };
  for (const auto& c : cases) {
    // Clears the announced length set by the truncated case, which promises 71 bytes and delivers
    // 61, so it does not reach the next one.
    http = FakeHttp();
    http.payload = "new program" + std::string(50, 'y');
    offer = ReleaseOffer{"1.2.0", "", "", "https://dl.tavlo.app/releases/tavlo-1.2.0.AppImage", signer.sign(http.payload)};
    c.arrange(*this);
    std::string error;
    run(&error);
    EXPECT_NE(error, "") << c.name;
    expect_untouched();
  }
}

TEST(UpdateSignedName, TheSignedFileNameMustCarryTheOfferedVersionAsAWholeToken) {
  struct Case { const char* name; const char* version; bool carries; };
  const Case cases[] = {
      {"tavlo-1.2.0.AppImage", "1.2.0", true},
      {"tavlo-1.2.0.AppImage", "v1.2.0", true},
      {"tavlo-v1.2.0.AppImage", "1.2.0", true},
      {"Tavlo Viewer_1.2.0_amd64.AppImage", "1.2.0", true},
      {"tavlo-1.2.0-rc.1.AppImage", "1.2.0-rc.1", true},
      {"tavlo-1.2.0", "1.2.0", true},
      {"tavlo-0.9.0.AppImage", "99.0.0", false},
      {"tavlo-0.9.0.AppImage", "0.9", false},
      {"tavlo-11.2.0.AppImage", "1.2.0", false},
      {"tavlo-1.2.0.1.AppImage", "1.2.0", false},
      {"tavlo-1.2.0-rc.1.AppImage", "1.2.0", false},
      {"tavlo-1.2.0+old.AppImage", "1.2.0", false},
      {"tavlo1.2.0.AppImage", "1.2.0", false},
      {"tavlo.AppImage", "1.2.0", false},
      {"tavlo-1.2.0.AppImage", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_carries_version(c.name, c.version), c.carries) << c.name << " / " << c.version;

  struct Comment { const char* trusted; const char* file; };
  // Fields are separated by tabs. Spaces belong to the file name, so a space before "file:" leaves
  // that text inside the timestamp field and no name is found.
  const Comment comments[] = {
      {"timestamp:1700000000\tfile:tavlo-1.2.0.AppImage", "tavlo-1.2.0.AppImage"},
      {"timestamp:1700000000\tfile:tavlo-1.2.0.AppImage\thashed", "tavlo-1.2.0.AppImage"},
      {"file:Tavlo Viewer_1.2.0_amd64.AppImage", "Tavlo Viewer_1.2.0_amd64.AppImage"},
      {"timestamp:1700000000", ""},
      {"timestamp:1700000000 file:tavlo-1.2.0.AppImage", ""},
  };
  for (const auto& c : comments) EXPECT_EQ(signed_file_name(c.trusted), c.file) << c.trusted;

  struct Url { const char* url; const char* file; };
  // The name is the decoded last part of the path. Query and fragment are cut off first, so a file
  // name that appears only in the query does not count.
  const Url urls[] = {
      {"https://dl.tavlo.app/r/tavlo-1.2.0.AppImage", "tavlo-1.2.0.AppImage"},
      {"https://dl.tavlo.app/r/Tavlo%20Viewer_1.2.0_amd64.AppImage?x=1#y", "Tavlo Viewer_1.2.0_amd64.AppImage"},
      {"https://dl.tavlo.app/r/", ""},
      {"https://dl.tavlo.app", ""},
      {"https://dl.tavlo.app?f=tavlo-1.2.0.AppImage", ""},
  };
  for (const auto& c : urls) EXPECT_EQ(url_file_name(c.url), c.file) << c.url;
}

// Whoever controls the update answer, without the key, must not get an older signed build
// installed by offering it under a newer version.
TEST_F(UpdateInstall, ASignedReleaseIsInstalledOnlyAsTheVersionAndFileItsSignatureNames) {
  struct Case {
    const char* name;
    const char* version;
    const char* url;
    const char* trusted;  // nullptr: the comment was edited after signing
  };
  // Three things must agree: the offered version, the file in the address and the file in the
  // signed comment. Early rows break one link at a time; the two rows for 1.0.0 and 1.0.1 agree
  // throughout and fail only because the running version is 1.0.1.
  const Case cases[] = {
      {"older release offered as newer", "99.0.0", "https://dl.tavlo.app/r/tavlo-0.9.0.AppImage",
       "timestamp:1600000000\tfile:tavlo-0.9.0.AppImage"},
      {"address renamed to the offered version", "99.0.0", "https://dl.tavlo.app/r/tavlo-99.0.0.AppImage",
       "timestamp:1600000000\tfile:tavlo-0.9.0.AppImage"},
      {"signed file is not the download's file", "1.2.0", "https://dl.tavlo.app/r/other-1.2.0.AppImage",
       "timestamp:1700000000\tfile:tavlo-1.2.0.AppImage"},
      {"signed and offered, but not newer", "1.0.0", "https://dl.tavlo.app/r/tavlo-1.0.0.AppImage",
       "timestamp:1600000000\tfile:tavlo-1.0.0.AppImage"},
      {"signed and offered, the running version", "1.0.1", "https://dl.tavlo.app/r/tavlo-1.0.1.AppImage",
       "timestamp:1600000000\tfile:tavlo-1.0.1.AppImage"},
      {"signature names no file", "1.2.0", "https://dl.tavlo.app/r/tavlo-1.2.0.AppImage", "timestamp:1700000000"},
      {"trusted comment edited after signing", "99.0.0", "https://dl.tavlo.app/r/tavlo-99.0.0.AppImage", nullptr},
  };
  for (const auto& c : cases) {
    http = FakeHttp();
    http.payload = "old signed program" + std::string(40, 'z');
    offer = ReleaseOffer{c.version, "", "", c.url, ""};
    if (c.trusted) {
      offer.signature = signer.sign(http.payload, true, c.trusted);
    } else {
      bool ok = false;
      // Undoes the outer base64 layer to reach the readable text, where the comment can be edited
      // without touching either signature.
      auto text_bytes = decode_base64(signer.sign(http.payload, true, "timestamp:1600000000\tfile:tavlo-0.9.0.AppImage"), ok);
      std::string text(text_bytes.begin(), text_bytes.end());
      // Replaces 11 characters with 12, so the comment now names the offered version and the
      // address. Only the signature over the comment can reveal the change.
      text.replace(text.find("tavlo-0.9.0"), 11, "tavlo-99.0.0");
      offer.signature = b64(text);
    }
    std::vector<std::string> events;
    auto done = download_and_install(http, options, offer, installed,
                                     [&](std::string_view e, std::int64_t) { events.emplace_back(e); });
    EXPECT_FALSE(done.ok()) << c.name;
    // The comment's signature does not cover the payload directly, so these refusals can be made
    // before the download starts.
    EXPECT_TRUE(http.asked.empty()) << c.name << ": nothing is fetched for a release that is not the one offered";
    EXPECT_TRUE(events.empty()) << c.name;
    expect_untouched();
  }

  // The same older release, offered as what it is, is still not newer than the running program.
  http = FakeHttp();
  http.payload = "old signed program";
  offer = ReleaseOffer{"0.9.0", "", "", "https://dl.tavlo.app/r/tavlo-0.9.0.AppImage",
                       signer.sign(http.payload, true, "timestamp:1600000000\tfile:tavlo-0.9.0.AppImage")};
  std::string error;
  run(&error);
  // The exact text shows which check refused: names and version agree here, so the comparison with
  // the running version is what is left.
  EXPECT_EQ(error, "The offered release is not newer than this version of Tavlo Viewer.");
  expect_untouched();

  // Signed under a name with spaces, fetched from its percent-encoded address: installed.
  http = FakeHttp();
  http.payload = "new program 1.2.0";
  // The signed name has a space where the address has %20, so they match only once the address is
  // decoded.
  offer = ReleaseOffer{"1.2.0", "", "", "https://dl.tavlo.app/r/Tavlo%20Viewer_1.2.0_amd64.AppImage",
                       signer.sign(http.payload, true, "timestamp:1700000000\tfile:Tavlo Viewer_1.2.0_amd64.AppImage")};
  run(&error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(tavlo::test::read_file(installed), http.payload);
}

// The real client against a loopback service: what a hostile or broken service sends reaches no
// file beside the program, and the download ends.
TEST_F(UpdateInstall, TheNetworkClientBoundsWhatAServiceCanMakeItDo) {
  // 18 characters of text and 3,000 of filler make 3,018 bytes. The service's handler refers to
  // this string from its own thread, so it is declared before the service and outlives it.
  const std::string release = "new program 1.2.0 " + std::string(3000, 'n');
  const std::string answer_headers = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
  LoopbackService service([&](LoopbackService& self, int fd, const std::string& path) {
    const std::string location = "HTTP/1.1 302 Found\r\nConnection: close\r\nContent-Length: 0\r\nLocation: ";
    if (path == "/moved/tavlo-1.2.0.AppImage") {
      LoopbackService::send(fd, location + self.base() + "/r/tavlo-1.2.0.AppImage\r\n\r\n");
    } else if (path == "/away/tavlo-1.2.0.AppImage") {
      // Still this machine, but not the one address the testing program may use over plain http.
      LoopbackService::send(fd, location + "http://localhost:" + std::to_string(self.port()) +
                                    "/r/tavlo-1.2.0.AppImage\r\n\r\n");
    } else if (path == "/r/tavlo-1.2.0.AppImage") {
      LoopbackService::send(fd, answer_headers + std::to_string(release.size()) + "\r\n\r\n" + release);
    } else if (path == "/huge/tavlo-1.2.0.AppImage") {
      // Announces 2 GiB, then sends as much as the client takes.
      if (!LoopbackService::send(fd, answer_headers + "2147483648\r\n\r\n")) return;
      const std::string block(64 * 1024, 'h');
      // At most 64 blocks of 64 KiB, 4 MiB in all. The loop ends sooner once the client has closed
      // the connection and a send fails.
      for (int i = 0; i < 64 && LoopbackService::send(fd, block); ++i) {
      }
    } else if (path == "/slow/tavlo-1.2.0.AppImage") {
      // Two bytes at a time, twice a second, for at most ten seconds.
      if (!LoopbackService::send(fd, answer_headers + std::to_string(release.size()) + "\r\n\r\n")) return;
      // With two bytes every half second, about three pieces arrive before the deadline of some
      // 1.2 seconds. Returning when pause() says stop keeps the destructor from waiting out the
      // full ten seconds.
      for (int i = 0; i < 20 && LoopbackService::send(fd, release.substr(2 * i, 2)); ++i)
        if (!self.pause(std::chrono::milliseconds(500))) return;
    } else if (path == "/unsized/tavlo-1.2.0.AppImage") {
      // No length announced: the body ends when the connection closes, if ever.
      if (!LoopbackService::send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
      for (int i = 0; i < 20 && LoopbackService::send(fd, release.substr(2 * i, 2)); ++i)
        if (!self.pause(std::chrono::milliseconds(500))) return;
    } else if (path == "/check/linux/x86_64/1.0.1") {
      LoopbackService::send(fd, location + "http://localhost:" + std::to_string(self.port()) + "/answer\r\n\r\n");
    } else {
      LoopbackService::send(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto client = make_curl_client("TavloViewer/test", true);
  options.allow_loopback_http = true;
  // 200 ms plus the 3,018 announced bytes at 3,000 bytes a second: about 1.2 seconds.
  options.deadline = DownloadDeadline{std::chrono::milliseconds(200), 3000};
  // One signature serves all the cases: it covers the bytes and the file name, not the folder or
  // host, and the paths below all end in that name.
  const std::string signature = signer.sign(release);

  struct Case {
    const char* path;
    const char* error;  // "" when the release installs
    bool silent;        // refused before any piece reached the page
  };
  const Case cases[] = {
      {"/moved/tavlo-1.2.0.AppImage", "", false},
      {"/away/tavlo-1.2.0.AppImage", "The update service redirected to an address that is not allowed.", true},
      {"/huge/tavlo-1.2.0.AppImage", "The update is larger than any release Tavlo Viewer accepts.", true},
      {"/slow/tavlo-1.2.0.AppImage", "The update download took too long and was stopped.", false},
      {"/unsized/tavlo-1.2.0.AppImage", "The update download took too long and was stopped.", false},
  };
  for (const auto& c : cases) {
    // The first case installs the release, so the old program has to be restored before the next
    // one can check that it was left alone.
    tavlo::test::write_file(installed, "old program");
    offer = ReleaseOffer{"1.2.0", "", "", service.base() + c.path, signature};
    std::vector<std::string> events;
    auto done = download_and_install(*client, options, offer, installed,
                                     [&](std::string_view e, std::int64_t) { events.emplace_back(e); });
    EXPECT_EQ(done.ok() ? "" : done.error(), std::string(c.error)) << c.path;
    const bool reported = std::find(events.begin(), events.end(), "Progress") != events.end();
    // Checked in one direction only: a case not marked silent may report progress or not, since
    // how much arrives before the deadline depends on timing.
    if (c.silent) {
      EXPECT_FALSE(reported) << c.path;
    }
    if (*c.error) {
      expect_untouched();
    } else {
      EXPECT_EQ(tavlo::test::read_file(installed), release);
      EXPECT_EQ(tavlo::test::count_entries(dir.path()), 1);
    }
  }
  // The check for a release holds its redirects to the same rule.
  options.endpoint = service.base() + "/check/{{target}}/{{arch}}/{{current_version}}";
  auto checked = check_for_release(*client, options);
  EXPECT_EQ(checked.ok() ? "" : checked.error(), "The update service redirected to an address that is not allowed.");

  // The refused redirects were never followed.
  const std::vector<std::string> asked{"/moved/tavlo-1.2.0.AppImage",   "/r/tavlo-1.2.0.AppImage",
                                       "/away/tavlo-1.2.0.AppImage",    "/huge/tavlo-1.2.0.AppImage",
                                       "/slow/tavlo-1.2.0.AppImage",    "/unsized/tavlo-1.2.0.AppImage",
                                       "/check/linux/x86_64/1.0.1"};
  // The order is exact because requests are served one at a time. /r/ appears once, from the
  // allowed redirect; following the one from /away/ would have added a second, and following the
  // check's would have added /answer.
  EXPECT_EQ(service.paths(), asked);
}

// A killed download leaves up to a whole release beside the program; the next start removes it
// once its writer is gone, and nothing that is not such a leftover.
TEST_F(UpdateInstall, PartialDownloadsOfAGoneWriterAreRemovedAtStart) {
  // A real id whose process has ended and been waited for, so looking it up finds no process.
  const std::string gone = std::to_string(tavlo::test::gone_pid());
  // The parent of the test process is still running and is not the process doing the cleanup, so
  // it stands for another live writer.
  const std::string alive = std::to_string(::getppid());
  struct Entry { std::string name; bool removed; };
  // A leftover is named with a dot, the program's name, the writer's id, a number and ".update",
  // with an optional counter. Rows marked false differ in one respect: a live writer, another
  // ending, another program, an extra part in the name, or no leading dot.
  const std::vector<Entry> entries = {
      {".Tavlo_Viewer.AppImage." + gone + ".1765500000123456789.update", true},
      {".Tavlo_Viewer.AppImage." + gone + ".1765500000123456789.update.2", true},
      {".Tavlo_Viewer.AppImage." + alive + ".1765500000123456789.update", false},
      {".Tavlo_Viewer.AppImage." + gone + ".1765500000123456789.tmp", false},
      {".Other.AppImage." + gone + ".1765500000123456789.update", false},
      {".Tavlo_Viewer.AppImage.x." + gone + ".1765500000123456789.update", false},
      {"Tavlo_Viewer.AppImage." + gone + ".1765500000123456789.update", false},
  };
  for (const auto& e : entries) tavlo::test::write_file(dir / e.name, "part of a release");
  // A folder whose name fits the pattern in full and whose writer is gone. It must stay, so the
  // name alone is not enough for removal.
  const std::string folder_name = ".Tavlo_Viewer.AppImage." + gone + ".1765500000123456789.update.3";
  stdfs::create_directory(dir / folder_name);
  // Started through a link, as a launcher may: the downloads sit beside the resolved program.
  ScratchDir elsewhere;
  // The link has another name and another folder than the program, so the cleanup finds the
  // leftovers only if it resolves the link first.
  stdfs::create_symlink(installed, elsewhere / "tavlo");

  // Matches the two entries marked as removed; the folder is not counted.
  EXPECT_EQ(remove_stale_downloads(elsewhere / "tavlo"), 2u);
  for (const auto& e : entries) EXPECT_EQ(!stdfs::exists(dir / e.name), e.removed) << e.name;
  EXPECT_TRUE(stdfs::is_directory(dir / folder_name));
  EXPECT_EQ(tavlo::test::read_file(installed), "old program");
  // An empty path means there is no installed AppImage, so nothing is searched and nothing
  // removed.
  EXPECT_EQ(remove_stale_downloads({}), 0u);
}

TEST_F(UpdateInstall, AProgramThatIsNotAnAppImageIsUpdatedOutsideTheProgram) {
  http.payload = "new";
  // The signature is valid and fits the default offer, so the refusal below comes from the empty
  // program path and not from an earlier check.
  offer.signature = signer.sign(http.payload);
  auto done = download_and_install(http, options, offer, {}, [](std::string_view, std::int64_t) {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Signed release found. This Linux package must be updated outside Tavlo Viewer.");
  // With nowhere to install to, the release is not downloaded at all.
  EXPECT_TRUE(http.asked.empty());
}

}  // namespace
}  // namespace tavlo::update
