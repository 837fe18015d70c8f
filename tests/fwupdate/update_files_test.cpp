// Update-file names: the wildcard rules of the patterns, the version of an extension, and the
// first of equal versions in name order.
#include "fwupdate/update_files.h"

#include <gtest/gtest.h>

#include "update_support.h"

namespace qdx {
namespace {

TEST(update_files, patterns_match_as_a_windows_directory_search_does) {
  struct row {
    const char* pattern;
    const char* name;
    bool matches;
  } rows[] = {
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvqs.815", true},
      {"usbqmfs20dscvqs.???", "USBQMFS20DSCVQS.815", true},
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvqs.81", true},
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvqs.", true},
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvqs", true},
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvqs.8150", false},
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvqs.8.1", false},
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvqsx.815", false},
      {"usbqmfs20dscvqs.???", "usbqmfs20dscvq.815", false},
      {"usbqmfstfdscvqs.????", "usbqmfstfdscvqs.1002", true},
      {"usbqmfstfdscvqs.????", "usbqmfstfdscvqs.10020", false},
      {"osbdmvqs_dsc.*", "osbdmvqs_dsc.103", true},
      {"osbdmvqs_dsc.*", "osbdmvqs_dsc", true},
      {"osbdmvqs_dsc.*", "osbdmvqs_dsc.1.2", true},
      {"osbdmvqs_dsc.*", "osbdmvqs_dscx.103", false},
      {"UNUSED.UUU", "unused.uuu", true},
      {"UNUSED.UUU", "UNUSED.815", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(update_pattern_matches(r.pattern, r.name), r.matches) << r.pattern << " " << r.name;
  }
}

TEST(update_files, the_version_is_the_extension_as_a_decimal_number) {
  struct row {
    const char* name;
    bool number;
    std::uint16_t version;
  } rows[] = {
      {"vortenoprovqs.815", true, 815},
      {"vortenoprovqs.0815", true, 815},
      {"usbqmfstfdscvqs.1002", true, 1002},
      {"name.v.007", true, 7},
      {"vortenoprovqs.8a5", false, 0},
      {"vortenoprovqs.", false, 0},
      {"vortenoprovqs", false, 0},
      {"name.+815", false, 0},
      {"name.99999", false, 0},
  };
  for (const row& r : rows) {
    std::uint16_t v = 1;
    EXPECT_EQ(update_file_version(r.name, v), r.number) << r.name;
    EXPECT_EQ(v, r.version) << r.name;
  }
}

TEST(update_files, of_equal_versions_the_first_in_name_order_wins) {
  test::update_folder folder;
  folder.write("usbqmfstfdscvqs.815", "a");
  folder.write("usbqmfstfdscvqs.0815", "b");
  folder.write("usbqmfstfdscvqs.0814", "c");
  update_file_choice c = newest_update_file(folder.path() + "\\usbqmfstfdscvqs.????");
  EXPECT_EQ(c.version, 815);
  EXPECT_EQ(c.file.view(), folder.path() + "\\usbqmfstfdscvqs.0815");
  EXPECT_EQ(newest_update_file(folder.path() + "\\nothing.????").version, 0);
  EXPECT_EQ(newest_update_file(folder.file("missing") + "\\usbqmfstfdscvqs.????").version, 0);
}

}  // namespace
}  // namespace qdx
