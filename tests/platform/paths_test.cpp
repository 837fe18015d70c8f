#include "platform/paths.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace qdx::platform
