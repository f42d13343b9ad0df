#pragma once
// The front-end files compiled into the program, Brotli-compressed, found by a perfect hash of
// their path ("/index.html", "/core/app-core.js", ...).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::config {

struct EmbeddedFile {
  const char* path;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;
};

// Exact lookup; nullptr when the path is not in the table.
const EmbeddedFile* find_embedded_file(std::string_view path);

// Every embedded file, in path order.
std::vector<const EmbeddedFile*> embedded_files();

// One SHA-256 hash source per embedded script, computed at build time.
std::vector<std::string> embedded_script_hashes();

struct ServedFile {
  std::string path;        // the table path that answered
  std::string media_type;  // by extension
  std::string bytes;       // decompressed
  bool is_html = false;
};

// Serves a request path with the fallbacks: "" and "/" mean index.html; a miss tries the path with
// ".html", then the path followed by "/index.html", then index.html itself. nullopt only when not
// even index.html is embedded or its data is corrupt.
std::optional<ServedFile> serve_embedded_path(std::string_view request_path);

std::string media_type_for(std::string_view path);

// Decompresses one table entry; nullopt when the data is corrupt.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace tavlo::config
