/*
 * Feeds archive entry paths to three functions: one brings a name to its canonical form or refuses
 * it, one chooses a target kind from the path, one folds case for comparison. Table rows are
 * independent of each other, so a new rule is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "exchange/workspace_manifest.h"

using namespace tavlo;

TEST(ZipEntryName, CanonicalFormOrRefusal) {
  const std::string invalid = "error: Workspace package contains an invalid file path.";
  const std::string unsafe = "error: Workspace package contains an unsafe file path.";
  std::string sixteen = "a", seventeen;
  // Fifteen rounds on top of the first "a" give sixteen segments, the deepest path accepted here;
  // one segment more is refused as unsafe.
  for (int i = 1; i < 16; ++i) sixteen += "/a";
  seventeen = sixteen + "/a";
  struct Case {
    std::string name, result;
  } cases[] = {
      {"files/assets/images/a.png", "files/assets/images/a.png"},
      {"files\\assets\\a.png", "files/assets/a.png"},
      {"Ünïcode名/ok", "Ünïcode名/ok"},
      {"a..b/.hidden", "a..b/.hidden"},
      {"", invalid},
      {" a", invalid},
      {"a\u00A0", invalid},  // no-break space counts as white space
      {"a\tb", invalid},
      {"a\x7f", invalid},
      {"a\u0085b", invalid},
      {std::string("a\0b", 3), invalid},
      {"bad\xff", invalid},
      {std::string(512, 'n'), std::string(512, 'n')},
      {std::string(513, 'n'), invalid},
      {"/etc/passwd", unsafe},
      {"\\etc\\passwd", unsafe},
      {"C:/x", unsafe},
      {"a/../b", unsafe},
      {"..\\b", unsafe},
      {"a/./b", unsafe},
      {"a//b", unsafe},
      {"a/", unsafe},
      {sixteen, sixteen},
      {seventeen, unsafe},
  };
  for (const auto& c : cases) {
    auto r = normalize_zip_entry_name(c.name);
    // Success and refusal are folded into one string, so a row can state either with the same
    // field.
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.result) << c.name;
  }
}

TEST(ZipEntryName, TargetKindsAndCaseFolding) {
  // The start of the path decides, and case counts: "assets/imagesX" is still an image, while
  // "Assets/images" falls back to attachment.
  struct Case {
    const char* path;
    const char* kind;
  } kinds[] = {{"assets/images/a.png", "image"},      {" assets\\images\\a.png ", "image"},
               {"assets/imagesX/a.png", "image"},     {"sources/csv/t.csv", "source-csv"},
               {"sources/json/t.json", "source-json"}, {"notes/a.txt", "attachment"},
               {"Assets/images/a.png", "attachment"}, {"", "attachment"}};
  for (const auto& c : kinds) EXPECT_EQ(workspace_archive_target_kind(c.path), c.kind) << c.path;

  EXPECT_EQ(fold_entry_name_case("Files/ASSETS/Ä-Ω.PNG"), "files/assets/ä-ω.png");
  EXPECT_EQ(fold_entry_name_case("manifest.json"), fold_entry_name_case("Manifest.JSON"));
}
