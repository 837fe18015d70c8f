#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qdx::platform {
namespace {

namespace fs = std::filesystem;

class paths_test : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qdx_paths_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Src" / "Module1");
    std::ofstream(root_ / "Src" / "Module1" / "Main.C") << "x";
    fs::create_directories(root_ / "both");
    fs::create_directories(root_ / "Both");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The root as a system text, with "\" separators.
  std::string system_root() const {
    std::string t = root_.string();
    for (char& c : t)
      if (c == '/') c = '\\';
    return t;
  }

  fs::path root_;
};

TEST_F(paths_test, backslashes_become_slashes_and_case_is_matched_loosely) {
  struct {
    const char* name;
    std::string system_text;
    fs::path want;
  } cases[] = {
      {"exact name", system_root() + "\\Src\\Module1\\Main.C", root_ / "Src/Module1/Main.C"},
      {"letter case differs", system_root() + "\\SRC\\module1\\main.c",
       root_ / "Src/Module1/Main.C"},
      {"mixed separators and runs of them", system_root() + "\\src//MODULE1\\\\main.c",
       root_ / "Src/Module1/Main.C"},
      {"the exact name wins over a loose one", system_root() + "\\both", root_ / "both"},
      {"missing file kept as written", system_root() + "\\src\\New.dat", root_ / "Src/New.dat"},
      {"nothing matched below a missing directory", system_root() + "\\Gone\\src\\x",
       root_ / "Gone/src/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_path(c.system_text), c.want.string()) << c.name;
}

TEST_F(paths_test, relative_texts_and_the_root) {
  EXPECT_EQ(native_path("a\\b.txt"), "a/b.txt");
  EXPECT_EQ(native_path("\\"), "/");
  EXPECT_EQ(native_path(""), "");
}

// The uncached answer: the name native_path gives, asked of the file system.
bool fresh_file_exists(std::string_view system_path) {
  struct stat info {};
  return ::stat(native_path(system_path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

TEST_F(paths_test, the_directory_cache_answers_as_a_fresh_read) {
  fs::create_directories(root_ / "Src" / "Dir.c");
  std::ofstream(root_ / "both" / "x.c") << "x";
  // A link that leads nowhere beside a real file of other letter case: the real one is taken.
  std::ofstream(root_ / "Src" / "UTIL.C") << "x";
  fs::create_symlink(root_ / "gone.c", root_ / "Src" / "util.c");
  fs::create_symlink(root_ / "Src" / "Module1", root_ / "Src" / "linked");
  const std::string r = system_root();
  struct {
    const char* name;
    std::string system_text;
    bool want;
  } cases[] = {
      {"exact name", r + "\\Src\\Module1\\Main.C", true},
      {"every component in other letters", r + "\\SRC\\MODULE1\\MAIN.C", true},
      {"mixed separators", r + "/src\\module1//main.c", true},
      {"a missing file", r + "\\SRC\\MODULE1\\OTHER.C", false},
      {"below a missing directory", r + "\\GONE\\MAIN.C", false},
      {"a directory is no file", r + "\\SRC\\DIR.C", false},
      {"below a file", r + "\\SRC\\MODULE1\\MAIN.C\\X", false},
      {"the first name in name order of two", r + "\\BOTH\\X.C", false},
      {"the exact one of two", r + "\\both\\X.C", true},
      {"a link to nowhere gives way to a real name", r + "\\Src\\util.c", true},
      {"through a linked directory", r + "\\SRC\\LINKED\\MAIN.C", true},
      {"parent components", r + "\\SRC\\..\\SRC\\.\\MODULE1\\MAIN.C", true},
      {"a name ending in a parent", r + "\\SRC\\MODULE1\\..", false},
      {"the root", "\\", false},
      {"nothing", "", false},
  };
  directory_cache cache;
  // Twice over one cache: the second pass answers from what the first read.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pass == 0 ? "" : ", from the cache"));
      EXPECT_EQ(cache.native_path(c.system_text), native_path(c.system_text));
      EXPECT_EQ(fresh_file_exists(c.system_text), c.want);
      EXPECT_EQ(cache.file_exists(c.system_text), c.want);
    }
  }
}

TEST_F(paths_test, the_directory_cache_sees_a_removal_and_after_clear_a_creation) {
  const std::string main_c = system_root() + "\\SRC\\MODULE1\\MAIN.C";
  const std::string new_c = system_root() + "\\SRC\\MODULE1\\NEW.C";
  directory_cache cache;
  EXPECT_TRUE(cache.file_exists(main_c));
  EXPECT_FALSE(cache.file_exists(new_c));
  fs::remove(root_ / "Src" / "Module1" / "Main.C");
  std::ofstream(root_ / "Src" / "Module1" / "New.c") << "x";
  EXPECT_FALSE(cache.file_exists(main_c));
  EXPECT_FALSE(cache.file_exists(new_c));
  cache.clear();
  EXPECT_TRUE(cache.file_exists(new_c));

  // A relative name is read under the current directory's full name.
  const fs::path was = fs::current_path();
  fs::current_path(root_ / "Src");
  EXPECT_EQ(cache.native_path("MODULE1\\NEW.C"), (root_ / "Src/Module1/New.c").string());
  EXPECT_TRUE(cache.file_exists("MODULE1\\NEW.C"));
  fs::current_path(root_);
  EXPECT_FALSE(cache.file_exists("MODULE1\\NEW.C"));
  EXPECT_TRUE(cache.file_exists("SRC\\MODULE1\\NEW.C"));
  fs::current_path(was);
}

}  // namespace
}  // namespace qdx::platform
