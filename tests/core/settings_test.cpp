#include "core/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fresh_library.h"
#include "host_double.h"

namespace {

using qdx::short_string;

class settings_test : public fresh_library {
 protected:
  host_double host;
};

enum class kind { string, integer, boolean };

struct read_case {
  const char* name;
  kind type;
  std::optional<std::string> stored;  // unset: the host has no such key
  std::string default_text;           // the default, as text for the integer and Boolean forms
  std::string expected;
};

std::string read_setting(kind type, const std::string& default_text) {
  switch (type) {
    case kind::string:
      return qdx::GET_INI_STRING("DSCsetup.dsk", "SEC", "KEY", default_text).str();
    case kind::integer:
      return std::to_string(
          qdx::GET_INI_INTEGER("DSCsetup.dsk", "SEC", "KEY", std::stoi(default_text)));
    case kind::boolean:
      return qdx::GET_INI_BOOLEAN("DSCsetup.dsk", "SEC", "KEY", default_text == "1") ? "1" : "0";
  }
  return {};
}

TEST_F(settings_test, ReadsWithDefaultsAndBadValues) {
  const read_case cases[] = {
      {"string stored", kind::string, "COM1", "LPT1", "COM1"},
      {"string missing", kind::string, std::nullopt, "LPT1", "LPT1"},
      {"string empty answer gives the untrimmed default", kind::string, "", "  LPT1 ", "  LPT1 "},
      {"integer stored", kind::integer, "42", "7", "42"},
      {"integer negative", kind::integer, "-5", "7", "-5"},
      {"integer not a number", kind::integer, "abc", "7", "7"},
      {"integer empty", kind::integer, "", "7", "7"},
      {"integer missing", kind::integer, std::nullopt, "-3", "-3"},
      {"boolean 2 is true", kind::boolean, "2", "0", "1"},
      {"boolean 0 is false", kind::boolean, "0", "1", "0"},
      {"boolean empty gives the default", kind::boolean, "", "1", "1"},
      {"boolean not a number", kind::boolean, "yes", "0", "0"},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    host.profile.clear();
    if (c.stored) host.profile[{"SEC", "KEY"}] = *c.stored;
    host.install();
    EXPECT_EQ(read_setting(c.type, c.default_text), c.expected);
  }
}

TEST_F(settings_test, WithoutAHostReadsGiveDefaultsAndWritesVanish) {
  EXPECT_EQ(qdx::GET_INI_STRING("f", "S", "K", "d").str(), "d");
  EXPECT_EQ(qdx::GET_INI_INTEGER("f", "S", "K", 9), 9);
  EXPECT_TRUE(qdx::GET_INI_BOOLEAN("f", "S", "K", true));
  qdx::PUT_INI_STRING("f", "S", "K", "v");
  EXPECT_TRUE(host.profile.empty());
}

TEST_F(settings_test, HostSeesTrimmedNamesAndDefaultInA249ByteOffer) {
  host.install();
  qdx::GET_INI_STRING("f", " \tSEC ", " KEY\r\n", "  dflt  ");
  qdx::GET_INI_INTEGER("f", "SEC", "KEY", -12);
  qdx::GET_INI_BOOLEAN("f", "SEC", "KEY", true);
  ASSERT_EQ(host.get_calls.size(), 3u);
  EXPECT_EQ(host.get_calls[0].section, "SEC");
  EXPECT_EQ(host.get_calls[0].key, "KEY");
  EXPECT_EQ(host.get_calls[0].buffer_in, "dflt");
  EXPECT_EQ(host.get_calls[0].size, 249);
  EXPECT_EQ(host.get_calls[1].buffer_in, "-12");
  EXPECT_EQ(host.get_calls[2].buffer_in, "1");
}

TEST_F(settings_test, WritesAsTextTrimmedAndKeyedBySectionAndKeyAlone) {
  host.install();
  qdx::PUT_INI_BOOLEAN("DSCsetup.dsk", "SEC", "B", true);
  qdx::PUT_INI_BOOLEAN("DSCsetup.dsk", "SEC", "F", false);
  qdx::PUT_INI_INTEGER("DSCsetup.dsk", "SEC", "I", -12);
  qdx::PUT_INI_STRING("DSCsetup.dsk", " SEC ", " S ", "  text  ");
  qdx::PUT_INI_STRING("test.bad", "SEC", "SAME", "first");
  EXPECT_EQ((host.profile[{"SEC", "B"}]), "1");
  EXPECT_EQ((host.profile[{"SEC", "F"}]), "0");
  EXPECT_EQ((host.profile[{"SEC", "I"}]), "-12");
  EXPECT_EQ((host.profile[{"SEC", "S"}]), "text");
  EXPECT_EQ(qdx::GET_INI_STRING("DSCsetup.dsk", "SEC", "SAME", "x").str(), "first");
}

TEST_F(settings_test, AHostThatFillsTheWholeBufferIsCutAt255) {
  host.raw_get_answer = std::string(256, 'v');
  host.install();
  EXPECT_EQ(qdx::GET_INI_STRING("f", "S", "K", "d").str(), std::string(255, 'v'));
}

TEST_F(settings_test, FailingHostGivesDefaultsAndOneErrorLineForStringAndIntegerForms) {
  host.install();
  host.fail_profile = true;
  EXPECT_EQ(qdx::GET_INI_STRING("f", "S", "K", "d").str(), "d");
  EXPECT_EQ(qdx::GET_INI_INTEGER("f", "S", "K", 5), 5);
  qdx::PUT_INI_STRING("f", "S", "K", "v");
  qdx::PUT_INI_INTEGER("f", "S", "K", 1);
  const std::string line = "U" + std::string(qdx::kIniErrorText) + "\n";
  EXPECT_EQ(host.log, (std::vector<std::string>(4, line)));

  host.log.clear();
  EXPECT_THROW(qdx::GET_INI_BOOLEAN("f", "S", "K", true), host_profile_failure);
  EXPECT_THROW(qdx::PUT_INI_BOOLEAN("f", "S", "K", true), host_profile_failure);
  EXPECT_TRUE(host.log.empty());
}

TEST_F(settings_test, FilePromptsChooseNothingAndHandNamesBackCut) {
  short_string name("macro.mac");
  short_string folder("/home/user/projects");
  EXPECT_FALSE(qdx::open_file_prompt(name, 5, "Open", 0, folder, 255, 0, "*.mac"));
  EXPECT_EQ(name.str(), "macro");
  EXPECT_EQ(folder.str(), "/home/user/projects");
  EXPECT_FALSE(qdx::save_file_prompt(name, 255, "Save", 0, folder, 5, 0, "*.log"));
  EXPECT_EQ(name.str(), "macro");
  EXPECT_EQ(folder.str(), "/home");
}

TEST_F(settings_test, ModulePathNamesThisProgram) {
  std::string path = qdx::module_file_path().str();
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  std::string temp = qdx::temp_directory();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), '/');
}

}  // namespace
