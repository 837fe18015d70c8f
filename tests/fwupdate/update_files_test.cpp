// Update-file names: the wildcard rules of the patterns, the version of an extension, the first
// of equal versions in name order, the owners and modes of a file and its folders, and the links
// on the way to a file judged like the file.
#include "fwupdate/update_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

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

TEST(update_files, a_file_or_folder_another_user_may_write_is_never_trusted) {
  // Judged as the user, who owns the row's file and folder. Root's own folders are the system's,
  // trusted even when all may write them (sticky), so under root each row is judged in a child
  // that has become another user (nobody), the row's owner.
  test::update_folder scratch;
  ::chmod(scratch.path().c_str(), 0755);  // the child passes through
  constexpr uid_t kNobody = 65534;
  const bool in_child = ::geteuid() == 0;
  const uid_t user = in_child ? kNobody : ::geteuid();
  const gid_t group = in_child ? kNobody : ::getegid();
  struct row {
    const char* name;
    mode_t folder_mode;
    bool roots_folder;
    mode_t file_mode;
    bool trusted;
  };
  const row rows[] = {
      {"a file only the user may write", 0755, false, 0644, true},
      {"a file the user's group may write", 0755, false, 0664, false},
      {"a file all may write", 0755, false, 0646, false},
      {"a folder the user's group may write", 0775, false, 0644, false},
      // Others cannot replace the user's names there, but may add their own beside them.
      {"a sticky folder of the user's that all may write", 01777, false, 0644, false},
      {"a sticky folder of root's that all may write", 01777, true, 0644, true},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    if (r.roots_folder && !in_child) {
      std::printf("skipped without root: %s\n", r.name);
      continue;
    }
    const std::string folder = scratch.file(std::to_string(i));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/usbqmfs20dscvqs.815";
    std::ofstream(file) << "image";
    ASSERT_EQ(::chown(file.c_str(), user, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), r.file_mode), 0);
    if (!r.roots_folder) {
      ASSERT_EQ(::chown(folder.c_str(), user, group), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), r.folder_mode), 0);
    if (!in_child) {
      EXPECT_EQ(update_file_trusted(file), r.trusted);
      continue;
    }
    constexpr std::uint64_t kNotBecome = 2;
    child_process child([&](const child_channel& parent) {
      if (::setgid(group) != 0 || ::setuid(user) != 0) {
        parent.say(kNotBecome);
        return;
      }
      parent.say(update_file_trusted(file) ? 1 : 0);
    });
    EXPECT_EQ(child.next(), std::optional<std::uint64_t>(r.trusted ? 1 : 0));
  }
}

// The system builds the temporary folder's names with "\\": the line that refuses a file names
// it as the file system does, so that the user can find it.
TEST(update_files, a_refused_file_is_named_as_the_file_system_names_it) {
  test::update_folder scratch;
  const std::string folder = scratch.file("tarvosk");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::ofstream(folder + "/usbqmdsc20_vqs.420") << "longer than the limit";
  const std::string system_name = folder + "\\usbqmdsc20_vqs.420";
  const update_file_scope scope;
  EXPECT_FALSE(read_update_file(system_name, 4));
  EXPECT_EQ(update_file_refusal(system_name), "Update file not used: " + folder +
                                                  "/usbqmdsc20_vqs.420 (it is longer than any update can use)");
}

TEST(update_files, a_link_is_used_only_when_its_owner_its_folder_and_its_file_are_trusted) {
  // Folders of the user's (below root's sticky temporary folder): the images, the user's links;
  // one all may write; one of root's, sticky, that all may write.
  test::update_folder scratch;
  ::chmod(scratch.path().c_str(), 0755);  // the other user passes through
  const auto folder = [&](const std::string& name, mode_t mode) {
    const std::string path = scratch.file(name);
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string images = folder("images", 0755);
  const std::string links = folder("links", 0700);
  const std::string open = folder("open", 0777);
  const std::string shared = folder("shared", 01777);
  const std::string good = images + "/good.img";
  std::ofstream(good) << "image";
  ::chmod(good.c_str(), 0644);
  const std::string writable = images + "/writable.img";
  std::ofstream(writable) << "image";
  ::chmod(writable.c_str(), 0666);
  const std::string in_open = open + "/file.img";
  std::ofstream(in_open) << "image";
  ::chmod(in_open.c_str(), 0644);

  enum class by { user, other_user };
  struct row {
    const char* name;
    std::string link;  // made by `maker`, naming `target`
    std::string target;
    by maker;
    std::string used;  // the name given to the check
    bool trusted;
  };
  const row rows[] = {
      {"the user's link to a trusted file", links + "/a", good, by::user, links + "/a", true},
      {"a relative link", links + "/b", "../images/good.img", by::user, links + "/b", true},
      {"a link to a file others may write", links + "/c", writable, by::user, links + "/c", false},
      {"a link to a file in a folder all may write", links + "/d", in_open, by::user, links + "/d",
       false},
      {"the user's link in root's sticky folder", shared + "/e", good, by::user, shared + "/e",
       true},
      {"another user's link in root's sticky folder", shared + "/f", good, by::other_user,
       shared + "/f", false},
      {"another user's link in a folder all may write", open + "/g", good, by::other_user,
       open + "/g", false},
      {"the user's link to a link in a folder all may write", links + "/h", open + "/i", by::user,
       links + "/h", false},
      {"a folder on the way that is a link in a folder all may write", open + "/j", images,
       by::user, open + "/j/good.img", false},
      {"a link to itself", links + "/k", links + "/k", by::user, links + "/k", false},
  };
  ASSERT_EQ(::symlink(good.c_str(), (open + "/i").c_str()), 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.maker == by::other_user) {
      if (::geteuid() != 0) {
        std::printf("skipped without another user: %s\n", r.name);
        continue;
      }
      ASSERT_TRUE(test::link_as_other_user(r.target, r.link));
    } else {
      ASSERT_EQ(::symlink(r.target.c_str(), r.link.c_str()), 0);
    }
    EXPECT_EQ(update_file_trusted(r.used), r.trusted);
  }
  // The name as the Windows-minded patterns write it.
  EXPECT_TRUE(update_file_trusted(links + "\\a"));
}

}  // namespace
}  // namespace qdx
