#pragma once
// Reads back the archives the writer makes, field by field, without trusting the writer: the end
// record, every central-directory header and the local header it points at.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlo::test {

inline std::uint32_t le(const std::string& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b.at(at + i));
  return v;
}

struct ZipMember {
  std::string name, data;
  std::uint32_t crc = 0, external = 0, local_offset = 0;
  std::uint16_t made_by = 0, flags = 0, method = 0, time = 0, date = 0;
};

// Parses `bytes` strictly as the writer's subset; any deviation is a test failure.
inline std::vector<ZipMember> read_zip(const std::string& bytes) {
  std::vector<ZipMember> out;
  EXPECT_GE(bytes.size(), 22u);
  if (bytes.size() < 22) return out;
  const std::size_t end = bytes.size() - 22;
  EXPECT_EQ(le(bytes, end, 4), 0x06054B50u) << "end record is not the last 22 bytes";
  const std::uint32_t count = le(bytes, end + 8, 2), dir_size = le(bytes, end + 12, 4), dir_at = le(bytes, end + 16, 4);
  EXPECT_EQ(le(bytes, end + 10, 2), count);
  EXPECT_EQ(le(bytes, end + 20, 2), 0u);
  EXPECT_EQ(std::size_t{dir_at} + dir_size, end) << "end record does not bracket the central directory";
  std::size_t at = dir_at, expected_local = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    ZipMember m;
    EXPECT_EQ(le(bytes, at, 4), 0x02014B50u);
    m.made_by = le(bytes, at + 4, 2);
    EXPECT_EQ(le(bytes, at + 6, 2), 20u);
    m.flags = le(bytes, at + 8, 2);
    m.method = le(bytes, at + 10, 2);
    m.time = le(bytes, at + 12, 2);
    m.date = le(bytes, at + 14, 2);
    m.crc = le(bytes, at + 16, 4);
    const std::uint32_t size = le(bytes, at + 20, 4);
    EXPECT_EQ(le(bytes, at + 24, 4), size);
    const std::uint32_t name_len = le(bytes, at + 28, 2);
    EXPECT_EQ(le(bytes, at + 30, 2) + le(bytes, at + 32, 2) + le(bytes, at + 34, 2) + le(bytes, at + 36, 2), 0u);
    m.external = le(bytes, at + 38, 4);
    m.local_offset = le(bytes, at + 42, 4);
    m.name = bytes.substr(at + 46, name_len);
    at += 46 + name_len;

    // Members follow one another in central-directory order with nothing in between.
    EXPECT_EQ(m.local_offset, expected_local) << m.name;
    const std::size_t l = m.local_offset;
    EXPECT_EQ(le(bytes, l, 4), 0x04034B50u) << m.name;
    EXPECT_EQ(le(bytes, l + 4, 2), 20u);
    EXPECT_EQ(le(bytes, l + 6, 2), m.flags);
    EXPECT_EQ(le(bytes, l + 8, 2), m.method);
    EXPECT_EQ(le(bytes, l + 10, 2), m.time);
    EXPECT_EQ(le(bytes, l + 12, 2), m.date);
    EXPECT_EQ(le(bytes, l + 14, 4), m.crc) << m.name;
    EXPECT_EQ(le(bytes, l + 18, 4), size);
    EXPECT_EQ(le(bytes, l + 22, 4), size);
    EXPECT_EQ(le(bytes, l + 26, 2), name_len);
    EXPECT_EQ(le(bytes, l + 28, 2), 0u);
    EXPECT_EQ(bytes.substr(l + 30, name_len), m.name);
    m.data = bytes.substr(l + 30 + name_len, size);
    expected_local = l + 30 + name_len + size;
    out.push_back(std::move(m));
  }
  EXPECT_EQ(expected_local, dir_at) << "bytes between the last member and the central directory";
  EXPECT_EQ(at, end);
  return out;
}

inline std::vector<std::string> names_of(const std::vector<ZipMember>& members) {
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  return names;
}

// Whether each of the common tools accepts the archive: Info-ZIP's unzip, Python's zipfile and
// libarchive's bsdtar. Empty when all do, else the names of those that refused.
inline std::string interop_refusals(const std::string& path) {
  std::string refused;
  const std::string quoted = "'" + path + "'";
  if (std::system(("unzip -tqq " + quoted + " >/dev/null 2>&1").c_str()) != 0) refused += " unzip";
  // The system interpreter starts in a fraction of the time of a version-manager shim.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (std::system((python + " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                   "sys.exit(0 if z.testzip() is None else 1)' " + quoted + " >/dev/null 2>&1")
                      .c_str()) != 0)
    refused += " python-zipfile";
  if (std::system(("bsdtar -tf " + quoted + " >/dev/null 2>&1").c_str()) != 0) refused += " bsdtar";
  return refused;
}

}  // namespace tavlo::test
