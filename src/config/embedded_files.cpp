/*
 * Turns a request path into decompressed bytes plus a media type, using the constant tables
 * generated at build time. serve_embedded_path drives the work: it normalizes the path, probes the
 * hash table with find_embedded_file until a candidate matches, then passes the entry to
 * decompress and its table path to media_type_for. Nothing is cached, so each request decompresses
 * its file again into a string the caller owns. The EmbeddedFile pointers handed out refer to the
 * static table and must not be freed.
 */
#include "config/embedded_files.h"

#include <brotli/decode.h>

#include "config/embedded_files_data.h"
#include "config/path_hash.h"

namespace tavlo::config {

const EmbeddedFile* find_embedded_file(std::string_view path) {
  using namespace generated;
  // Both counts are used as divisors below, so an empty table has to leave before the modulo.
  if (kFileCount == 0 || kSlotCount == 0 || kBucketCount == 0) return nullptr;
  std::uint32_t bucket = path_hash(path, 0) % kBucketCount;
  std::uint32_t slot = path_hash(path, kDisplacements[bucket]) % kSlotCount;
  std::uint32_t index = kSlots[slot];
  // An empty slot holds UINT32_MAX, which this bound also rejects before kFiles is indexed.
  if (index >= kFileCount) return nullptr;
  const EmbeddedFile& file = kFiles[index];
  // An unknown path still hashes to some slot, often an occupied one, so the full comparison
  // decides whether it is a hit.
  return path == file.path ? &file : nullptr;
}

std::vector<const EmbeddedFile*> embedded_files() {
  std::vector<const EmbeddedFile*> out;
  for (std::size_t i = 0; i < generated::kFileCount; ++i) out.push_back(&generated::kFiles[i]);
  return out;
}

std::vector<std::string> embedded_script_hashes() {
  return {generated::kScriptHashes, generated::kScriptHashes + generated::kScriptHashCount};
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(file.compressed_size, file.compressed, &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // The decoder takes the buffer capacity in `decoded` and returns the bytes written there. With
  // size 100, a stream of 120 bytes fails for lack of room, and one of 80 succeeds but is caught
  // by the length check.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

std::string media_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},       {".txt", "text/plain"},
      {".md", "text/markdown"},      {".wasm", "application/wasm"},  {".map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot in a directory name is no extension: "/v1.2/readme" has its last dot before its last
  // slash and gets the default type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot));
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const auto& entry : kTypes) {
      if (entry.extension == extension) return std::string(entry.type);
    }
  }
  return "application/octet-stream";
}

std::optional<ServedFile> serve_embedded_path(std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  const EmbeddedFile* file = find_embedded_file(path);
  if (!file) file = find_embedded_file(path + ".html");
  // "docs" reaches this step as "/docs" and tries "/docs/index.html"; "docs/" gives the same
  // candidate without a doubled slash.
  if (!file) file = find_embedded_file(path.back() == '/' ? path + "index.html" : path + "/index.html");
  if (!file) file = find_embedded_file("/index.html");
  if (!file) return std::nullopt;

  auto bytes = decompress(*file);
  if (!bytes) return std::nullopt;
  ServedFile served;
  served.path = file->path;
  // The type follows the entry that answered, not the request: a missing "/x.js" that falls back
  // to "/index.html" is served as text/html.
  served.media_type = media_type_for(served.path);
  served.bytes = std::move(*bytes);
  served.is_html = served.media_type == "text/html";
  return served;
}

}  // namespace tavlo::config
