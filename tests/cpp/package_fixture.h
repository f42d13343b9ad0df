/*
 * Turns a list of members into the bytes of a ZIP archive, and builds the members of a package
 * whose parts agree with each other. package_members prepares the files plus a manifest and a
 * snapshot that refer to them; a test may alter a member before build_zip lays it out. There a set
 * optional overrides the value otherwise worked out from the content, so one field can be wrong
 * while the rest stay consistent.
 */
#pragma once
// Workspace packages built byte by byte, so a test can set every field a hostile archive could
// lie about: names, methods, flags, sizes, CRCs, offsets, attributes and the end record.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlo::test {

// Negative window bits make zlib write a bare deflate stream with no zlib header or checksum,
// which is the form ZIP method 8 holds.
inline std::string raw_deflate(const std::string& data, int level = 9) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream; its upper bound gives one Z_FINISH call room for
  // everything, and total_out then cuts the spare bytes off.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// An empty optional means the field is derived when the archive is built. package_members uses
// designated initialisers, so name, data and method must keep this order.
struct FixtureMember {
  std::string name;
  std::string data;              // the uncompressed content
  std::uint16_t method = 0;      // 0 stores, 8 deflates; anything else stores the data as is
  std::uint16_t flags = 0x0800;  // UTF-8 names
  std::uint8_t host = 0;
  std::uint32_t external = 0x81A40000;
  std::optional<std::uint32_t> crc{}, compressed_size{}, uncompressed_size{};
  std::optional<std::string> payload{};  // replaces the compressed bytes written
  std::optional<std::string> local_name{};
  std::optional<std::uint32_t> local_offset{};  // central directory's pointer, when it lies
  bool central_only = false;                  // no local record of its own (points elsewhere)
};

// Values for the end record: unset disk numbers become 0 and unset entry counts become the number
// of members.
struct FixtureLayout {
  std::optional<std::uint16_t> this_disk{}, cd_disk{}, entries_here{}, entries_total{};
  std::string comment{};
  std::string trailing{};
};

// ZIP numbers are little-endian: 0x0800 goes out as 00 08. Bits above the low 16 are dropped.
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string build_zip(const std::vector<FixtureMember>& members, const FixtureLayout& layout = {}) {
  std::string out, central;
  for (const auto& m : members) {
    const std::string payload = m.payload ? *m.payload : (m.method == 8 ? raw_deflate(m.data) : m.data);
    // The checksum covers the uncompressed data even when payload is replaced, whereas csize
    // follows the bytes to be written.
    const std::uint32_t crc = m.crc.value_or(crc_of(m.data));
    const std::uint32_t csize = m.compressed_size.value_or(static_cast<std::uint32_t>(payload.size()));
    const std::uint32_t usize = m.uncompressed_size.value_or(static_cast<std::uint32_t>(m.data.size()));
    // Read before this member's local record is appended, so it is where that record starts. A
    // central_only member writes no record here, so local_offset is what points it at another one.
    const std::uint32_t offset = m.local_offset.value_or(static_cast<std::uint32_t>(out.size()));
    // From "version needed" to the uncompressed size, both records carry the same fields.
    auto shared_fields = [&](std::string& s, bool sizes) {
      put16(s, 20);
      put16(s, m.flags);
      put16(s, m.method);
      put16(s, 0);
      put16(s, 0x21);
      // Zero in the local record when a descriptor follows; the central record passes true and
      // keeps the real numbers.
      put32(s, sizes ? crc : 0);
      put32(s, sizes ? csize : 0);
      put32(s, sizes ? usize : 0);
    };
    // Flag bit 3: a streaming writer leaves the local sizes at 0 and puts them after the data.
    const bool descriptor = (m.flags & 0x0008) != 0;
    if (!m.central_only) {
      const std::string local_name = m.local_name.value_or(m.name);
      put32(out, 0x04034B50);
      shared_fields(out, !descriptor);
      put16(out, static_cast<std::uint32_t>(local_name.size()));
      put16(out, 0);
      out += local_name;
      out += payload;
      if (descriptor) {
        put32(out, 0x08074B50);
        put32(out, crc);
        put32(out, csize);
        put32(out, usize);
      }
    }
    put32(central, 0x02014B50);
    // The high byte is the host system and the low byte the version: host 3 gives 0x0314.
    put16(central, (static_cast<std::uint32_t>(m.host) << 8) | 20);
    shared_fields(central, true);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, m.external);
    put32(central, offset);
    central += m.name;
  }
  // Must be taken after the last local record and before the directory is appended.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  const auto count = static_cast<std::uint16_t>(members.size());
  put32(out, 0x06054B50);
  put16(out, layout.this_disk.value_or(0));
  put16(out, layout.cd_disk.value_or(0));
  put16(out, layout.entries_here.value_or(count));
  put16(out, layout.entries_total.value_or(count));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  // The length counts the comment alone; trailing lands past the end record as undeclared bytes.
  put16(out, static_cast<std::uint32_t>(layout.comment.size()));
  out += layout.comment;
  out += layout.trailing;
  return out;
}

struct FixtureRow {
  std::string original_path;
  std::string data;
};

inline nlohmann::ordered_json manifest_json(const std::vector<FixtureRow>& rows, const std::string& title = "Case files") {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    // rfind with position 0 is a prefix test. The row assets/images/logo.png gives kind image,
    // archivePath files/assets/images/logo.png and fileName logo.png; a path without a slash is
    // its own file name, as npos + 1 wraps to 0.
    const std::string kind = row.original_path.rfind("assets/images", 0) == 0 ? "image"
                             : row.original_path.rfind("sources/csv", 0) == 0  ? "source-csv"
                             : row.original_path.rfind("sources/json", 0) == 0 ? "source-json"
                                                                                : "attachment";
    files.push_back({{"originalPath", row.original_path},
                     {"archivePath", "files/" + row.original_path},
                     {"targetKind", kind},
                     {"fileName", row.original_path.substr(row.original_path.rfind('/') + 1)}});
  }
  return {{"packageType", "tavlo-workspace"}, {"version", 1}, {"title", title}, {"workspaceFile", "workspace.tavlo"},
          {"files", files}};
}

// A snapshot that points one custom element and one dataset at each row of the given kinds.
inline std::string snapshot_for(const std::vector<FixtureRow>& rows) {
  nlohmann::ordered_json elements = nlohmann::ordered_json::array(), datasets = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    // Each row gets one reference: an element for images, a dataset for the rest, attachments
    // included.
    if (row.original_path.rfind("assets/images", 0) == 0)
      elements.push_back({{"type", "image"}, {"imagePath", row.original_path}, {"imageSrc", "data:image/png;base64,AA=="}});
    else
      datasets.push_back({{"name", "d"}, {"sourcePath", row.original_path}});
  }
  return nlohmann::ordered_json{{"projectName", "p"}, {"customElements", elements}, {"datasets", datasets}}.dump(2);
}

// The members of a sound package for these rows: files, then manifest and snapshot.
inline std::vector<FixtureMember> package_members(const std::vector<FixtureRow>& rows, std::uint16_t method = 0) {
  std::vector<FixtureMember> members;
  // The files/ prefix has to match archivePath in manifest_json, and workspace.tavlo its
  // workspaceFile, or the package would contradict itself.
  for (const auto& row : rows) members.push_back({.name = "files/" + row.original_path, .data = row.data, .method = method});
  members.push_back({.name = "manifest.json", .data = manifest_json(rows).dump(2), .method = method});
  members.push_back({.name = "workspace.tavlo", .data = snapshot_for(rows), .method = method});
  return members;
}

}  // namespace tavlo::test
