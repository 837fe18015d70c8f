// Units talk down: the C face sits on top, and the firmware update over the link and the
// loaders, so no unit below either reaches up into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

struct layer_case {
  const char* upper;                  // the folder under src/ that lower units never include
  std::set<std::string> may_include;  // the folders whose units may include it
};

TEST(layers, NoUnitIncludesALayerAboveIt) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(QDX_SOURCE_DIR) / "src";
  const layer_case cases[] = {
      {"api", {"api"}},
      {"fwupdate", {"api", "fwupdate"}},
  };
  for (const layer_case& c : cases) {
    SCOPED_TRACE(c.upper);
    const std::string include = std::string("#include \"") + c.upper + "/";
    int files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), src);
      if (c.may_include.count(relative.begin()->string()) != 0) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line))
        EXPECT_EQ(line.find(include), std::string::npos) << relative << ": " << line;
    }
    EXPECT_GT(files, 0);
  }
}

}  // namespace
