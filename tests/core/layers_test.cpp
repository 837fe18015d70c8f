// The C face sits on top: no unit below src/api may reach up into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(layers, NoUnitBelowTheCFaceIncludesIt) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(QDX_SOURCE_DIR) / "src";
  int files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    if (*relative.begin() == "api") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line))
      EXPECT_EQ(line.find("#include \"api/"), std::string::npos) << relative << ": " << line;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
