/*
 * Pins the verdict and exact error text of the snapshot rules, from a single workspace up to a
 * whole investigation that holds workspaces as embedded JSON text. Small helpers build maps,
 * lists, nested values and investigations of a chosen size, and tables pair each input with "ok"
 * or the one message expected. Since a message names a single fault, inputs with several faults
 * also fix the order in which the rules are applied. Changing a limit, a message or that order
 * means changing the tables here.
 */
#include <gtest/gtest.h>

#include "fs/file_safety.h"
#include "validation/snapshot_validation.h"

using namespace tavlo;

namespace {

// The running number keeps the keys distinct, so the parsed map really has n entries: map_of("n",
// 2) gives {"n0":1,"n1":1}.
std::string map_of(const std::string& prefix, int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\":1";
  return out + "}";
}

std::string list_of(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out + "]";
}

std::string nested_value(int depth) {  // a scalar at `depth` inside an object at depth 1
  std::string open = "{\"a\":", close = "}";
  // The object is level 1 and the scalar takes the last level, so depth - 2 arrays go between
  // them. nested_value(4) gives {"a":[[1]]}.
  for (int d = 2; d < depth; ++d) {
    open += "[";
    close = "]" + close;
  }
  return open + "1" + close;
}

// Folds success and failure into one string so that a table needs a single expected column.
std::string error_of(const std::string& snapshot) {
  auto r = validate_workspace_snapshot(snapshot);
  return r ? "ok" : r.error();
}

// The arguments are Json, not integers or lists, so that cases can pass wrong types such as an
// active id of "1". A braced argument like {workspace(1)} becomes a Json array with one element.
Json investigation(Json workspaces, Json active = 1) {
  return Json{{"appVersion", 4}, {"activeWorkspaceId", active}, {"workspaces", workspaces}};
}

// The default snapshot is a JSON string whose text is "{}", not an empty object. An object in its
// place is reported as a missing snapshot.
Json workspace(Json id, Json snapshot = "{}") { return Json{{"id", id}, {"title", "W"}, {"snapshot", snapshot}}; }

}  // namespace

TEST(ValidationWorkspaceSnapshot, ShapeAndLimits) {
  struct Case {
    // Entries of labels and hiddenNodes are added together: 150000 + 100000 meets the limit of
    // 250000 and one more breaks it. clusterLabels isn't counted, and datasets given as an object
    // isn't held to the list limit. The 200 nested arrays are reported as invalid JSON, not as too
    // deep, because the reader gives up at 128 levels before the limit of 64 is applied.
    std::string snapshot, error;
  } cases[] = {
      {"{}", "ok"},
      {"[]", "Workspace snapshot must contain a JSON object."},
      {"{} x", "Workspace snapshot is invalid JSON."},
      {"\"text\"", "Workspace snapshot must contain a JSON object."},
      {"{\"datasets\":" + list_of(500) + "}", "ok"},
      {"{\"datasets\":" + list_of(501) + "}", "Workspace snapshot contains too many datasets. Maximum is 500."},
      {"{\"customElements\":" + list_of(5001) + "}", "Workspace snapshot contains too many customElements. Maximum is 5000."},
      {"{\"datasets\":{\"x\":1}}", "ok"},
      {"{\"labels\":" + map_of("n", 150000) + ",\"hiddenNodes\":" + map_of("h", 100000) + "}", "ok"},
      {"{\"labels\":" + map_of("n", 150000) + ",\"hiddenNodes\":" + map_of("h", 100001) + "}",
       "Workspace snapshot metadata exceeds 250000 entries."},
      {"{\"clusterLabels\":" + map_of("c", 300000) + "}", "ok"},
      {nested_value(64), "ok"},
      {nested_value(65), "Imported JSON exceeds the maximum nesting depth of 64."},
      {std::string(200, '[') + std::string(200, ']'), "Workspace snapshot is invalid JSON."},
  };
  // Some inputs run to megabytes, so a failure prints only the start.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.snapshot), c.error) << c.snapshot.substr(0, 80);
}

TEST(ValidationWorkspaceSnapshot, SizeLimitInUtf8Bytes) {
  // The 8 bytes taken off are the wrapper: six for {"a":" and two for the closing quote and brace.
  std::string at_limit = "{\"a\":\"" + std::string(kSnapshotLimit - 8, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kSnapshotLimit);
  EXPECT_EQ(error_of(at_limit), "ok");
  // Position 6 is just inside the string value, so the text stays valid JSON and only its size is
  // at fault.
  at_limit.insert(6, "y");
  // Both figures read 100.0 MB because a single extra byte vanishes when rounded to one decimal.
  EXPECT_EQ(error_of(at_limit), "Workspace snapshot is too large (100.0 MB). Maximum supported size is 100.0 MB.");
}

TEST(ValidationProtectedKeys, FieldNamesRefusedUserDataKeysAllowed) {
  struct Case {
    // Matches ignore case and separators and may be part of a longer name, as in Tronscan_API_Key.
    // The message gives the path to the field, with dots for keys and brackets for list positions.
    // In the last case "Password" is named first because capitals sort before small letters.
    std::string snapshot, error;
  } cases[] = {
      {R"({"settings":{"Tronscan_API_Key":"x"}})",
       "Imported state contains a protected credential or account field: settings.Tronscan_API_Key."},
      {R"({"myApiToken":1})", "Imported state contains a protected credential or account field: myApiToken."},
      {R"({"a":[{"b":{"Password":1}}]})", "Imported state contains a protected credential or account field: a[0].b.Password."},
      {R"({"gnome-keyring-id":1})", "Imported state contains a protected credential or account field: gnome-keyring-id."},
      {R"({"x":{"account_email":1}})", "Imported state contains a protected credential or account field: x.account_email."},
      {R"({"tokenPalette":{"USDT":"#ffffff"}})", "ok"},
      {R"({"authorization":"x"})", "ok"},  // only the page refuses this one
      // Keys of user-data maps are not field names.
      {R"({"labels":{"Binance API key":"hot wallet"}})", "ok"},
      {R"({"nodeNotes":{"ethereum:0xabc password":"x"}})", "ok"},
      {R"({"tokenPalette":{"MYAPIKEY":"#000000"},"datasets":[{"tokenCounts":{"APIKEY":3}}]})", "ok"},
      {R"({"hiddenNodes":{"credential-holder":{"reason":""}}})", "ok"},
      // But the records inside such maps still have field names.
      {R"({"nodeStyleOverrides":{"n1":{"apiKey":"x"}}})",
       "Imported state contains a protected credential or account field: nodeStyleOverrides.n1.apiKey."},
      // Sorted order decides which key is named.
      {R"({"passphrase":1,"Password":1})", "Imported state contains a protected credential or account field: Password."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.snapshot), c.error) << c.snapshot;

  // The third argument opens the message in place of "Imported state".
  EXPECT_EQ(validate_protected_snapshot_value(Json::parse(R"({"x":[{"lifi_api_key":1}]})"), "", "Recovery data").error(),
            "Recovery data contains a protected credential or account field: x[0].lifi_api_key.");
  // The shared part of an investigation file: label keys and evidence ids are data.
  Json shared = Json::parse(R"({"shared":{"labels":{"API key":"x"},"attributionEvidence":{"versions":{"apikey":{"evidenceId":"apikey"}}}}})");
  // The label "API key" and the evidence id "apikey" would be refused as field names, but here
  // they are keys of data maps.
  EXPECT_TRUE(validate_protected_snapshot_value(shared, "", "Recovery data"));
}

TEST(ValidationAttribution, References) {
  // This fragment has no outer braces, so each case can add more members to the package or close
  // it and go on with attributionState.
  const std::string ok_versions = R"("versions":{"ev1":{"evidenceId":"ev1"}})";
  struct Case {
    // Each key in versions must equal the evidenceId inside it, so ev1 holding ev2 is
    // inconsistent. References are looked up among those keys, both within the package and in
    // attributionState, and an empty id in a history list is passed over.
    std::string snapshot, error;
  } cases[] = {
      {R"({"attributionState":{"x":{"currentEvidenceId":"nope"}}})", "ok"},  // no package: not searched
      {R"({"attributionEvidencePackage":{}})", "Workspace attribution evidence is invalid."},
      {R"({"attributionEvidencePackage":{"versions":[]}})", "Workspace attribution evidence is invalid."},
      {R"({"attributionEvidencePackage":{"versions":{"ev1":{"evidenceId":"ev2"}}}})",
       "Workspace attribution evidence identity is inconsistent."},
      {"{\"attributionEvidencePackage\":{" + ok_versions + R"(,"subjects":{"s":{"currentEvidenceId":"ev1","historyEvidenceIds":["ev1",""]}}}})", "ok"},
      {"{\"attributionEvidencePackage\":{" + ok_versions + R"(,"subjects":{"s":{"candidateEvidenceIds":["ev9"]}}}})",
       "Workspace attribution state references missing evidence."},
      {"{\"attributionEvidencePackage\":{" + ok_versions + R"(},"attributionState":{"subjects":{"s":{"selectedEvidenceId":"ev3"}}}})",
       "Workspace attribution state references missing evidence."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.snapshot), c.error) << c.snapshot;
}

TEST(ValidationInvestigationSnapshot, WorkspaceListTable) {
  // The ids 1 to 101 are all valid and distinct, so only the count can be at fault.
  Json hundred_and_one = Json::array();
  for (int i = 1; i <= 101; ++i) hundred_and_one.push_back(workspace(i));
  struct Case {
    // An identity must be a positive integer: 1.0 is refused although it equals 1. An active id of
    // 0 has an acceptable type but matches no workspace, so it is unknown, while -1 and "1" are
    // invalid. The largest 64-bit id is accepted as an identity; that case fails only because the
    // active id 1 isn't in the list.
    std::string text, error;
  } cases[] = {
      {investigation({workspace(1)}).dump(), "ok"},
      {investigation({workspace(1), workspace(2)}, 2).dump(), "ok"},
      {"[1]", "Investigation file must contain a JSON object."},
      {"{", "Investigation file contains invalid JSON."},
      {R"({"workspaces":{}})", "Investigation file does not contain a Workspace list."},
      {investigation(Json::array()).dump(), "Investigation file must contain between 1 and 100 Workspaces."},
      {investigation(hundred_and_one).dump(), "Investigation file must contain between 1 and 100 Workspaces."},
      {investigation({workspace(1), workspace(1)}).dump(), "Investigation file contains duplicate Workspace identities."},
      {investigation({workspace(0)}).dump(), "Investigation file contains an invalid Workspace identity."},
      {investigation({workspace(1.0)}).dump(), "Investigation file contains an invalid Workspace identity."},
      {investigation({workspace(-1)}).dump(), "Investigation file contains an invalid Workspace identity."},
      {investigation({workspace("1")}).dump(), "Investigation file contains an invalid Workspace identity."},
      {investigation({Json{{"snapshot", "{}"}}}).dump(), "Investigation file contains an invalid Workspace identity."},
      {investigation({workspace(1, Json::object())}).dump(), "Investigation file contains a missing Workspace snapshot."},
      {investigation({workspace(1, "[]")}).dump(), "Workspace snapshot must contain a JSON object."},
      {investigation({workspace(1)}, 7).dump(), "Investigation file references an unknown active Workspace."},
      {investigation({workspace(1)}, 0).dump(), "Investigation file references an unknown active Workspace."},
      {investigation({workspace(1)}, "1").dump(), "Investigation file contains an invalid active Workspace."},
      {investigation({workspace(1)}, -1).dump(), "Investigation file contains an invalid active Workspace."},
      {R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"snapshot":"{}"}],"shared":{"etherscanApiKey":"x"}})",
       "Imported state contains a protected credential or account field: shared.etherscanApiKey."},
      {R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"snapshot":"{}"}],"shared":{"labels":{"Binance API key":"x"}}})", "ok"},
      {R"({"activeWorkspaceId":1,"workspaces":[{"id":18446744073709551615,"snapshot":"{}"}]})",
       "Investigation file references an unknown active Workspace."},
  };
  for (const auto& c : cases) {
    auto st = validate_investigation_snapshot(c.text);
    EXPECT_EQ(st ? "ok" : st.error(), c.error) << c.text.substr(0, 120);
  }
}

TEST(ValidationInvestigationSnapshot, LoneSurrogateInWorkspaceSnapshotDoesNotBlockSaving) {
  // The page's JSON writer emits a lone surrogate as an escape inside the escaped snapshot text.
  const std::string text = R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"snapshot":"{\"projectName\":\"a\\ud800\"}"}]})";
  EXPECT_TRUE(validate_investigation_snapshot(text));
  // Here the lone half is in the title, so the outer read alone has to cope with it.
  const std::string direct = R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"title":"\udc01","snapshot":"{}"}]})";
  EXPECT_TRUE(validate_investigation_snapshot(direct));
}
