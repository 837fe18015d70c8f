// What the update tests share: a private scratch folder, update images made by the image tool,
// the image loader's records as the flows walk them, and srec_cat's reading of an S-record file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fwupdate/image_loader.h"
#include "srec_reference.h"

namespace qdx::test {

// A folder of the test's own (mode 0700), removed with everything in it.
class update_folder {
 public:
  update_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdxupdate.XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~update_folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  update_folder(const update_folder&) = delete;
  update_folder& operator=(const update_folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), 0644);
    return p;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// The image tool's image of the S-record text; empty when the tool failed.
inline std::string make_image(const update_folder& folder, const std::string& name,
                              const std::string& srecords, const std::string& tool_flags = "") {
  const std::string source = folder.write(name + ".s19", srecords);
  const std::string image = folder.file(name);
  const std::string command = quoted(QDX_UPDATE_IMAGE_TOOL) + " " + tool_flags + " " +
                              quoted(source) + " " + quoted(image) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  ::chmod(image.c_str(), 0644);
  return image;
}

struct image_record {
  std::uint32_t address;
  std::uint16_t length;
  bool operator==(const image_record&) const = default;
};

struct walked_image {
  std::vector<image_record> records;
  std::map<std::uint64_t, std::uint8_t> bytes;
};

// The records in the order next_image_block hands them out.
inline walked_image walk_image() {
  walked_image w;
  TSort_Binary_Object_Class& loader = image_loader();
  loader.begin_image_blocks();
  std::uint32_t address = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, kLoadDataRoom> data{};
  while (loader.next_image_block(address, length, data)) {
    w.records.push_back({address, length});
    for (std::uint16_t i = 0; i < length; ++i) w.bytes[std::uint64_t{address} + i] = data[i];
  }
  return w;
}

}  // namespace qdx::test
