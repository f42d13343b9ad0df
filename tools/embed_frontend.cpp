// Build-time generator: compresses every file under frontend/ with Brotli, computes one SHA-256
// hash source per script, builds a perfect hash of the paths and writes it all as C++ tables.
//   embed_frontend <frontend dir> <output .cpp>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/path_hash.h"

namespace fs = std::filesystem;
using tavlo::config::path_hash;

namespace {

struct Entry {
  std::string path;  // "/core/app-core.js"
  std::string bytes;
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return out.str();
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

bool is_script(const std::string& path) {
  auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
  return ends(".js") || ends(".mjs");
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Hash and displace: every bucket gets the first seed that puts all its keys on free slots.
bool build_perfect_hash(const std::vector<Entry>& entries, std::vector<std::uint32_t>& displacements,
                        std::vector<std::uint32_t>& slots) {
  const std::size_t n = entries.size();
  const std::size_t buckets = std::max<std::size_t>(1, (n + 1) / 2);
  const std::size_t slot_count = std::max<std::size_t>(1, n + n / 4 + 1);
  std::vector<std::vector<std::uint32_t>> members(buckets);
  for (std::uint32_t i = 0; i < n; ++i) members[path_hash(entries[i].path, 0) % buckets].push_back(i);
  std::vector<std::uint32_t> order(buckets);
  for (std::uint32_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return members[a].size() > members[b].size(); });

  displacements.assign(buckets, 1);
  slots.assign(slot_count, UINT32_MAX);
  for (std::uint32_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t seed = 1; seed < 1000000 && !placed; ++seed) {
      std::vector<std::uint32_t> taken;
      bool ok = true;
      for (std::uint32_t i : members[b]) {
        std::uint32_t s = path_hash(entries[i].path, seed) % slot_count;
        if (slots[s] != UINT32_MAX || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < taken.size(); ++k) slots[taken[k]] = members[b][k];
      displacements[b] = seed;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_frontend <frontend dir> <output .cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const fs::path root = argv[1];
  std::vector<Entry> entries;
  try {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const auto name = it->path().filename().string();
      if (!name.empty() && name[0] == '.') {  // editor and VCS leftovers are not part of the page
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      Entry e;
      e.path = "/" + fs::relative(it->path(), root).generic_string();
      e.bytes = read_file(it->path());
      e.compressed = brotli(e.bytes);
      entries.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    std::cerr << "embed_frontend: " << e.what() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::vector<std::uint32_t> displacements, slots;
  if (!build_perfect_hash(entries, displacements, slots)) {
    std::cerr << "embed_frontend: no perfect hash found\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by tools/embed_frontend from frontend/. Do not edit.\n"
      << "#include \"config/embedded_files_data.h\"\n\nnamespace tavlo::config::generated {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].path << "\nconst unsigned char kData" << i << "[] = {";
    const auto& c = entries[i].compressed;
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(c[k])) << ",";
    }
    out << "};\n";
  }
  out << "}  // namespace\n\nconst EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << c_string(entries[i].path) << ", kData" << i << ", sizeof kData" << i << ", "
        << entries[i].bytes.size() << "u},\n";
  }
  if (entries.empty()) out << "    {\"\", nullptr, 0, 0},\n";
  out << "};\nconst std::size_t kFileCount = " << entries.size() << ";\n\n";
  out << "const std::uint32_t kDisplacements[] = {";
  for (auto d : displacements) out << d << "u,";
  out << "};\nconst std::size_t kBucketCount = " << displacements.size() << ";\n";
  out << "const std::uint32_t kSlots[] = {";
  for (auto s : slots) out << s << "u,";
  out << "};\nconst std::size_t kSlotCount = " << slots.size() << ";\n\n";
  std::size_t scripts = 0;
  out << "const char* const kScriptHashes[] = {\n";
  for (const auto& e : entries) {
    if (!is_script(e.path)) continue;
    out << "    " << c_string(hash_source(e.bytes)) << ",  // " << e.path << "\n";
    ++scripts;
  }
  if (scripts == 0) out << "    nullptr,\n";
  out << "};\nconst std::size_t kScriptHashCount = " << scripts << ";\n\n}  // namespace tavlo::config::generated\n";

  // Write only on change so an unchanged front end does not rebuild the program.
  const std::string text = out.str();
  std::error_code ec;
  if (fs::exists(argv[2], ec)) {
    if (read_file(argv[2]) == text) return 0;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << text;
  return file ? 0 : 1;
}
