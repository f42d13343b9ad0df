#include <gtest/gtest.h>

#include "validation/quick_snapshot_check.h"
#include "validation/json_reader.h"
#include "validation/snapshot_validation.h"

using namespace tavlo;

namespace {

std::string file_with(const std::string& workspace_snapshot, const std::string& extra = "") {
  return R"({"appVersion":4,"activeWorkspaceId":1)" + extra + R"(,"workspaces":[{"id":1,"title":"W","snapshot":)" +
         Json(workspace_snapshot).dump() + "}]}";
}

}  // namespace

// The fast path may only confirm: whatever it accepts, the full rules must accept too.
TEST(ValidationQuickCheck, NeverMoreLenientThanTheFullRules) {
  struct Case {
    std::string text;
    bool quick_expected;
  } cases[] = {
      {file_with("{}"), true},
      {file_with(R"({"transactions":[{"id":"t1","valueExact":"1.50","time":1700000000000,"x":-1.5e3}],"labels":{"Binance API key":"x"}})"), true},
      {file_with(R"({"projectName":"a\ud800b","n":"\u00e9\ud83d\ude00"})"), true},
      {file_with("{}", R"(,"shared":{"labels":{"apikey":"x"},"attributionEvidence":{"versions":{}}})"), true},
      // Everything below must be refused by the fast path (the full rules then decide).
      {file_with(R"({"apiKey":1})"), false},
      {file_with(R"({"nodeStyleOverrides":{"n":{"myApiToken":1}}})"), false},
      {file_with("[]"), false},
      {file_with("{} x"), false},
      {file_with(R"({"a":1e400})"), false},
      {file_with(R"({"a":01})"), false},
      {file_with(R"({"a":"\x"})"), false},
      {file_with(R"({"attributionEvidencePackage":{"versions":{}}})"), false},
      {file_with(R"({"labels":{},"labels":{}})"), false},
      {file_with(std::string(64, '[') + std::string(64, ']')), false},
      {file_with("{}", R"(,"activeWorkspaceId":2)"), false},
      {R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"snapshot":"{}"},{"id":1,"snapshot":"{}"}]})", false},
      {R"({"activeWorkspaceId":1,"workspaces":[{"id":1.0,"snapshot":"{}"}]})", false},
      {R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"id":2,"snapshot":"{}"}]})", false},
      {R"({"activeWorkspaceId":0,"workspaces":[{"id":1,"snapshot":"{}"}]})", false},
      {R"({"activeWorkspaceId":-0,"workspaces":[{"id":1,"snapshot":"{}"}]})", false},
      {R"({"activeWorkspaceId":1,"workspaces":[]})", false},
      {R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"snapshot":"{}"}]} )" "\x01", false},
      {"{\"activeWorkspaceId\":1,\"workspaces\":[{\"id\":1,\"snapshot\":\"{}\",\"t\":\"\x01\"}]}", false},
      {"{\"activeWorkspaceId\":1,\"workspaces\":[{\"id\":1,\"snapshot\":\"{}\",\"t\":\"\xc3\"}]}", false},
      {"\xEF\xBB\xBF" + file_with("{}"), false},
  };
  for (const auto& c : cases) {
    const bool quick = quick_investigation_snapshot_ok(c.text);
    EXPECT_EQ(quick, c.quick_expected) << c.text;
    if (quick) {
      EXPECT_TRUE(validate_investigation_snapshot_fully(c.text)) << c.text;
    }
    // Both paths give the same verdict through the public entry point.
    EXPECT_EQ(validate_investigation_snapshot(c.text).ok(), validate_investigation_snapshot_fully(c.text).ok()) << c.text;
  }
}

// The workspace text is decoded sixteen bytes at a time; escapes and ends of text at every offset
// of a chunk must decode exactly as the full reader reads them.
TEST(ValidationQuickCheck, DecodesWorkspaceTextAtEveryChunkOffset) {
  for (int n = 0; n < 40; ++n) {
    const std::string pad(static_cast<std::size_t>(n), 'x');
    for (const std::string& snapshot :
         {"{\"k\":\"" + pad + "\"}", "{\"k\":\"" + pad + "\\\"\\n\\u00e9\u00e9\\ud83d\\ude00\"}",
          "{\"" + pad + "\":[\"" + pad + "\\ud800\"]}"}) {
      const std::string text = file_with(snapshot);
      EXPECT_TRUE(quick_investigation_snapshot_ok(text)) << text;
      EXPECT_TRUE(validate_investigation_snapshot_fully(text)) << text;
    }
    // A credential field name spelled with an escape is still seen after decoding.
    const std::string hidden = file_with("{\"" + pad + "\":1,\"api\\u004bey\":1}");
    EXPECT_FALSE(quick_investigation_snapshot_ok(hidden)) << hidden;
    EXPECT_EQ(validate_investigation_snapshot(hidden).error(),
              "Imported state contains a protected credential or account field: apiKey.");
  }
}

// The room for the decoded workspace text is kept between checks: what one check decoded must
// never be seen by the next, whatever their sizes.
TEST(ValidationQuickCheck, ChecksInARowDoNotSeeEachOther) {
  const auto padded = [](std::size_t size, const std::string& tail) {
    return file_with("{\"pad\":\"" + std::string(size, 'x') + "\"" + tail + "}");
  };
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"large", padded(std::size_t{1} << 20, ""), true},
      {"large with a credential at its end", padded(std::size_t{1} << 20, ",\"apiKey\":1"), false},
      {"short", padded(10, ""), true},
      {"short, cut where the large one went on", file_with("{\"pad\":\"xx"), false},
      {"short with a credential", padded(10, ",\"password\":1"), false},
      {"larger than the room kept", padded(std::size_t{33} << 20, ""), true},
      {"larger than the room kept, with a credential", padded(std::size_t{33} << 20, ",\"apiKey\":1"), false},
      {"short again", padded(3, ""), true},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(quick_investigation_snapshot_ok(c.text), c.ok) << c.what << ", round " << round;
  }
}

TEST(ValidationQuickCheck, ListAndMapLimits) {
  std::string five_hundred = "[", five_hundred_one;
  for (int i = 0; i < 500; ++i) five_hundred += i ? ",1" : "1";
  five_hundred_one = five_hundred + ",1]";
  five_hundred += "]";
  EXPECT_TRUE(quick_workspace_snapshot_ok("{\"datasets\":" + five_hundred + "}"));
  EXPECT_FALSE(quick_workspace_snapshot_ok("{\"datasets\":" + five_hundred_one + "}"));
  std::string map = "{";
  for (int i = 0; i < 250001; ++i) map += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  map += "}";
  EXPECT_FALSE(quick_workspace_snapshot_ok("{\"labels\":" + map + "}"));
  EXPECT_TRUE(quick_workspace_snapshot_ok("{\"clusterLabels\":" + map + "}"));
}

// The recovery journal's check: any value the strict reader takes, with no protected field name.
// Again the fast path may only confirm what the full check accepts.
TEST(ValidationQuickCheck, ProtectedValueNeverMoreLenientThanTheReader) {
  const auto full = [](const std::string& text) {
    auto value = read_json_strict(text);
    return value && validate_protected_snapshot_value(*value, "", "Recovery data").ok();
  };
  struct Case {
    std::string text;
    bool quick_expected;
  } cases[] = {
      {R"({"transactions":[{"id":"t1","x":-1.5e3,"n":null,"b":[true,false]}],"labels":{"Binance API key":"x"}})", true},
      {" [1, \"a\\ud800b\", {\"k\": {}}]\n", true},
      {R"("text")", true},
      {"18446744073709551616", true},
      {R"({"k":1,"k":2})", true},
      // Everything below must be refused by the fast path (the full check then decides).
      {R"({"apiKey":1})", false},
      {R"({"workspaces":[{"nested":{"password":"x"}}]})", false},
      {R"({"nodeStyleOverrides":{"n":{"myApiToken":1}}})", false},
      {R"({"k":{"a":1,"apiKey":1},"k":{}})", false},
      {"", false},
      {"{} x", false},
      {R"({"a":1e400})", false},
      {R"({"a":01})", false},
      {R"({"a":"\x"})", false},
      {"{\"a\":\"\xc3\"}", false},
      {"{\"a\":\"\x01\"}", false},
      {"\xEF\xBB\xBF{}", false},
      {std::string(65, '[') + std::string(65, ']'), false},
      {std::string(129, '[') + std::string(129, ']'), false},
  };
  for (const auto& c : cases) {
    const bool quick = quick_protected_value_ok(c.text);
    EXPECT_EQ(quick, c.quick_expected) << c.text;
    if (quick) {
      EXPECT_TRUE(full(c.text)) << c.text;
    }
  }
}
