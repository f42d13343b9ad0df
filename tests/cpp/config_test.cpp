// The compiled-in configuration and the embedded front end, checked against frontend/ itself.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/app_config.h"
#include "config/embedded_files.h"

namespace fs = std::filesystem;
using namespace tavlo::config;

namespace {

// __FILE__ names tests/cpp/config_test.cpp, so the three parent steps give tests/cpp, tests and
// the project folder. The tests therefore read the source tree at run time and need it at the path
// used for compiling.
fs::path frontend_dir() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "frontend"; }

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a script source as a content security policy writes it. The 32 digest bytes become 44
// Base64 characters with padding; with 'sha256- before and a quote after, that is 8 + 44 + 1 = 53,
// the length checked below.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace

TEST(EmbeddedFiles, EveryFrontEndFileIsEmbeddedAndDecompressesToItsBytes) {
  // sodium_init returns 0 the first time, 1 if already initialized and -1 on failure, so both
  // tests that need it can run in one process.
  ASSERT_EQ(sodium_init() >= 0, true);
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(frontend_dir())) {
    if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
    const std::string path = "/" + fs::relative(entry.path(), frontend_dir()).generic_string();
    const EmbeddedFile* file = find_embedded_file(path);
    ASSERT_NE(file, nullptr) << path << " is missing (rebuild after adding files)";
    auto bytes = decompress(*file);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_file(entry.path())) << path << " is stale";
    ++count;
  }
  // The loop proves that each counted file on disk has an entry; equal counts then mean the table
  // holds nothing besides, such as a file since deleted from frontend/. Dot files are not counted,
  // so they must not be embedded either.
  EXPECT_EQ(count, embedded_files().size());
  // The loop above would also pass if a font were gone from both sides, so the fonts are named
  // here.
  for (const char* font : {"/resources/fonts/Lato-Regular.ttf", "/resources/fonts/Lato-Bold.ttf",
                           "/resources/fonts/Lato-Black.ttf", "/resources/fonts/JetBrainsMono-Medium.ttf",
                           "/resources/fonts/JetBrainsMono-SemiBold.ttf"}) {
    EXPECT_NE(find_embedded_file(font), nullptr) << font;
  }
}

TEST(EmbeddedFiles, LookupIsExactAndServingFallsBackToThePage) {
  EXPECT_EQ(find_embedded_file("/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_embedded_file("index.html"), nullptr);
  EXPECT_EQ(find_embedded_file("/index.html/"), nullptr);
  EXPECT_EQ(find_embedded_file("/nothing-here.js"), nullptr);

  struct Case {
    std::string request;
    std::string served;
  };
  // Lookup alone refuses "index.html" and unknown names, while serving adds a slash or ".html"
  // and, when nothing fits, answers with the page. A request such as "/missing/page" therefore
  // yields /index.html and no error.
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},                    // ".html" appended
      {"index.html", "/index.html"},                // leading slash added
      {"/core/app-core.js", "/core/app-core.js"},
      {"/core", "/index.html"},                     // a folder without its own index.html
      {"/missing/page", "/index.html"},
      {"/../../etc/passwd", "/index.html"},         // a table, not a file system
      {"/resources/fonts/Lato-Regular.ttf", "/resources/fonts/Lato-Regular.ttf"},
  };
  for (const auto& c : cases) {
    auto served = serve_embedded_path(c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    // substr(1) drops the leading slash; joining a path that starts with one would replace
    // frontend_dir() instead of extending it.
    EXPECT_EQ(served->bytes, read_file(frontend_dir() / served->path.substr(1))) << c.request;
    EXPECT_EQ(served->is_html, c.served.ends_with(".html")) << c.request;
  }
}

TEST(EmbeddedFiles, MediaTypesFollowTheExtension) {
  // The last name in the path decides, without regard to case: "/i/x.SVG" is an SVG image, while
  // the dot in "/dir.d/file" belongs to a folder and gives no extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},      {"/styles.css", "text/css"},         {"/core/main.js", "text/javascript"},
      {"/m/host.mjs", "text/javascript"}, {"/a/b.json", "application/json"}, {"/i/x.SVG", "image/svg+xml"},
      {"/f/a.ttf", "font/ttf"},          {"/f/a.woff2", "font/woff2"},         {"/p.png", "image/png"},
      {"/LICENSE", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type_for(path), type) << path;
}

TEST(AppConfiguration, WindowAndIdentity) {
  const AppConfig config = build_app_config();
  EXPECT_EQ(config.product_name, "Tavlo Viewer");
  EXPECT_EQ(config.version, "1.0.1");
  EXPECT_EQ(config.identifier, "com.tavlo.viewer");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.page, "index.html");
  EXPECT_EQ(config.window.title, "Tavlo Viewer");
  EXPECT_EQ(config.window.width, 1024);
  EXPECT_EQ(config.window.height, 720);
  EXPECT_EQ(config.window.min_width, 1024);
  EXPECT_EQ(config.window.min_height, 720);
  EXPECT_FALSE(config.window.decorations);
  EXPECT_TRUE(config.window.resizable);
  EXPECT_FALSE(config.window.fullscreen);
  EXPECT_FALSE(config.window.maximized);
  EXPECT_EQ(window_icon_rgba().size(), static_cast<std::size_t>(kWindowIconSize * kWindowIconSize * 4));
}

TEST(AppConfiguration, PolicyCarriesThirteenDirectivesAndOneHashPerScript) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const AppConfig config = build_app_config();
  const std::string policy = content_security_policy(config);
  // The loop below names twelve directives, so the thirteenth is covered by this count alone.
  EXPECT_EQ(config.csp.size(), 13u);
  for (const char* directive : {"base-uri 'none'", "default-src 'self'", "font-src 'self' data:", "form-action 'none'",
                                "frame-ancestors 'none'", "frame-src 'self'", "img-src 'self' data: blob:",
                                "object-src 'none'", "style-src 'self'", "style-src-attr 'unsafe-inline'",
                                "worker-src 'self'", "script-src 'self' 'sha256-"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // style-src-attr does carry 'unsafe-inline', so the search includes the start of script-src and
  // not the bare word.
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);

  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(frontend_dir())) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".js" || ext == ".mjs")) expected.insert(sha256_source(read_file(entry.path())));
  }
  // Two empty sets would compare equal, so finding no scripts has to fail here.
  ASSERT_FALSE(expected.empty());
  std::multiset<std::string> listed(config.script_hashes.begin(), config.script_hashes.end());
  // Scripts with identical bytes give the same hash, so repeats are dropped before comparing with
  // the set built from disk.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  for (const auto& hash : config.script_hashes) {
    EXPECT_EQ(hash.size(), 53u) << hash;
    EXPECT_NE(policy.find(" " + hash), std::string::npos) << hash;
  }
}

TEST(AppConfiguration, HostCommandPermissions) {
  const AppConfig config = build_app_config();
  // Permission goes by exact name: window.toggle_maximize is allowed while window.maximize is
  // refused, "Window.minimize" fails on its capital, and a bridge command such as
  // tavlo_finish_close is not a host command.
  for (const char* allowed : {"window.minimize", "window.close", "window.toggle_maximize", "window.start_resize_dragging",
                              "window.start_dragging", "window.is_maximized", "app.version", "app.bundle_type",
                              "opener.open_url", "updater.check"}) {
    EXPECT_TRUE(is_host_command_allowed(config, allowed)) << allowed;
  }
  for (const char* refused : {"window.set_size", "window.maximize", "window.unmaximize", "window.set_title",
                              "window.set_position", "Window.minimize", "tavlo_finish_close", "shell.execute", ""}) {
    EXPECT_FALSE(is_host_command_allowed(config, refused)) << refused;
  }
}

TEST(AppConfiguration, OpenerAcceptsOnlyWebMailAndPhoneAddresses) {
  for (const char* ok : {"https://example.org/a b", "http://example.org", "HTTPS://example.org", "mailto:a@b.c",
                         "tel:+123"}) {
    EXPECT_TRUE(is_opener_url_allowed(ok)) << ok;
  }
  // Several rows are near misses of accepted forms: https needs "//" after the colon, mailto needs
  // an address, and a tab is refused although the space in a path above is accepted.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "tavlo://localhost/index.html", "data:text/html,x",
                          "https:example.org", "mailto:", "", "ftp://example.org", "https://exa\tmple.org",
                          "/relative"}) {
    EXPECT_FALSE(is_opener_url_allowed(bad)) << bad;
  }
}

TEST(AppConfiguration, UpdaterSettings) {
  const AppConfig config = build_app_config();
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  const std::string& endpoint = config.updater.endpoints[0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/v1/desktop/viewer/update/{{target}}/{{arch}}/{{current_version}}"));

  // The key is Base64 of "untrusted comment: ...\n" and a key line carrying "Ed", an 8-byte id and 32 key bytes.
  const std::string& key = config.updater.public_key;
  EXPECT_EQ(key.size(), 152u);
  // Base64 shrinks when decoded, to at most 114 bytes from 152 characters, so a buffer of the
  // key's own length is large enough; it is cut to the real length afterwards.
  std::string text(key.size(), '\0');
  std::size_t text_len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), key.data(), key.size(), nullptr,
                              &text_len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  text.resize(text_len);
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(text.rfind("untrusted comment:", 0), 0u);
  std::string line = text.substr(newline + 1);
  unsigned char blob[64];
  std::size_t blob_len = 0;
  // No ignored characters and no end pointer are passed, so libsodium refuses anything left over;
  // even a newline after the key line would fail.
  ASSERT_EQ(sodium_base642bin(blob, sizeof blob, line.data(), line.size(), nullptr, &blob_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // 2 bytes of "Ed", 8 of id and 32 of key make 42.
  EXPECT_EQ(blob_len, 42u);
  EXPECT_EQ(blob[0], 'E');
  EXPECT_EQ(blob[1], 'd');
}
