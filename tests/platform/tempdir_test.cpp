#include "platform/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Points XDG_RUNTIME_DIR and TMPDIR at a scratch folder for one test and puts them back after.
class tempdir_test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_xdg_ = from_env("XDG_RUNTIME_DIR");
    saved_tmp_ = from_env("TMPDIR");
    std::string pattern = (fs::temp_directory_path() / "qdx-tempdir-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", scratch_.c_str(), 1);
    own_ = scratch_ + "/qdxdsc-" + std::to_string(geteuid());
  }
  void TearDown() override {
    restore("XDG_RUNTIME_DIR", saved_xdg_);
    restore("TMPDIR", saved_tmp_);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  static mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  std::string scratch_;
  std::string own_;

 private:
  static std::optional<std::string> from_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> saved_xdg_, saved_tmp_;
};

TEST_F(tempdir_test, RuntimeDirectoryIsUsedWhenPrivate) {
  std::string runtime = scratch_ + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(qdx::platform::private_temp_directory(), runtime + "/");
}

TEST_F(tempdir_test, OpenRuntimeDirectoryOrRelativePathFallsBackToOwnDirectory) {
  std::string runtime = scratch_ + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
  for (const std::string& value : {runtime, std::string("relative/dir"), std::string()}) {
    SCOPED_TRACE(value);
    setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    EXPECT_EQ(qdx::platform::private_temp_directory(), own_ + "/");
  }
}

TEST_F(tempdir_test, OwnDirectoryIsMadePrivate) {
  EXPECT_EQ(qdx::platform::private_temp_directory(), own_ + "/");
  EXPECT_EQ(mode_of(own_), 0700u);
  // A second call accepts the directory it made.
  EXPECT_EQ(qdx::platform::private_temp_directory(), own_ + "/");
}

TEST_F(tempdir_test, ExistingOwnDirectoryWithWiderModeIsNarrowed) {
  ASSERT_EQ(mkdir(own_.c_str(), 0700), 0);
  ASSERT_EQ(chmod(own_.c_str(), 0777), 0);
  EXPECT_EQ(qdx::platform::private_temp_directory(), own_ + "/");
  EXPECT_EQ(mode_of(own_), 0700u);
}

TEST_F(tempdir_test, SomethingElseInItsPlaceIsRefused) {
  std::string target = scratch_ + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), own_.c_str()), 0);
  EXPECT_EQ(qdx::platform::private_temp_directory(), "");

  ASSERT_EQ(unlink(own_.c_str()), 0);
  {
    std::FILE* f = std::fopen(own_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_EQ(qdx::platform::private_temp_directory(), "");
}

TEST_F(tempdir_test, DirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand a directory to another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(mkdir(own_.c_str(), 0700), 0);
  ASSERT_EQ(chown(own_.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(qdx::platform::private_temp_directory(), "");
  EXPECT_EQ(mode_of(own_), 0700u);
}

}  // namespace
