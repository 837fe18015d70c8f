#include "platform/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace qdx::platform;

class user_store_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qdx-store-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    set_user_store_path(path_);
  }
  void TearDown() override {
    set_user_store_path("");
    std::remove(path_.c_str());
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string path_;
};

constexpr const char* kStore =
    "; hand-kept\n"
    "[Software\\Tarvosk\\Parallel Port]\n"
    "virtuallpt1 = 0x378\n"
    "VIRTUALLPT2=632\n"
    "virtuallpt3=0x1FFFFFFFF\n"
    "virtuallpt4=12ab\n"
    "\n"
    "[Software\\Tarvosk\\Ethernet IP]\n"
    "virtualip1= 10.0.0.5 \n"
    "virtualip2=192.168.1.20\n"
    "virtualip1=10.0.0.6\n"
    "no equals sign\n";

TEST_F(user_store_test, ReadsKeysAndValuesWithoutRegardToCase) {
  write(kStore);
  const char* parallel = "software\\tarvosk\\parallel port";
  EXPECT_EQ(user_store_integer(parallel, "virtuallpt1"), 0x378u);
  EXPECT_EQ(user_store_integer(parallel, "virtuallpt2"), 632u);
  EXPECT_EQ(user_store_integer(parallel, "virtuallpt3"), std::nullopt);  // beyond 32 bits
  EXPECT_EQ(user_store_integer(parallel, "virtuallpt4"), std::nullopt);  // not a number
  EXPECT_EQ(user_store_integer(parallel, "virtuallpt5"), std::nullopt);
  const char* ip = "Software\\Tarvosk\\Ethernet IP";
  EXPECT_EQ(user_store_text(ip, "VirtualIP1"), "10.0.0.5");  // the first of a repeated name
  EXPECT_EQ(user_store_value_count(ip), 2);
  EXPECT_EQ(user_store_value_count(parallel), 4);
  EXPECT_EQ(user_store_value_count("Software\\Other"), 0);
}

TEST_F(user_store_test, MissingOrForeignWritableFileReadsEmpty) {
  write(kStore);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(user_store_value_count("Software\\Tarvosk\\Ethernet IP"), 0);
  std::remove(path_.c_str());
  EXPECT_EQ(user_store_text("Software\\Tarvosk\\Ethernet IP", "virtualip1"), std::nullopt);
}

TEST_F(user_store_test, DefaultPathUnderTheConfigurationDirectory) {
  set_user_store_path("");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(user_store_path(), "/cfg/qdxdsc/registry");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // only an absolute path counts
  ::setenv("HOME", ::getenv("HOME") ? ::getenv("HOME") : "/home/u", 1);
  EXPECT_EQ(user_store_path(), std::string(::getenv("HOME")) + "/.config/qdxdsc/registry");
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
