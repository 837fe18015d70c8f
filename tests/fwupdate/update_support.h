// What the update tests share: a private scratch folder, update images made by the image tool,
// the image loader's records as the flows walk them, and srec_cat's reading of an S-record file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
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

// One S-record line (type 1, 2 or 3) with its checksum.
inline std::string srec_line(int type, std::uint32_t address,
                             const std::vector<std::uint8_t>& data) {
  const int address_bytes = type + 1;
  std::vector<std::uint8_t> bytes;
  bytes.push_back(static_cast<std::uint8_t>(address_bytes + data.size() + 1));
  for (int i = address_bytes - 1; i >= 0; --i)
    bytes.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  bytes.push_back(static_cast<std::uint8_t>(~sum));
  std::string line = "S" + std::to_string(type);
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  return line + "\n";
}

// Lines of at most 32 bytes for a run of bytes from an address.
inline std::string srec_lines(int type, std::uint32_t address,
                              const std::vector<std::uint8_t>& data) {
  constexpr std::size_t kLine = 32;
  std::string text;
  for (std::size_t at = 0; at < data.size(); at += kLine) {
    const std::size_t n = std::min(kLine, data.size() - at);
    text += srec_line(type, address + static_cast<std::uint32_t>(at),
                      std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                data.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  return text;
}

// What the update dialog was sent (Hostwire request 7): the progress lines, and the last result.
struct dialog_record {
  std::vector<std::string> lines;
  bool result_seen = false;
  bool succeeded = false;
  std::size_t starts = 0;
};
inline dialog_record dialog_of(const std::vector<std::vector<std::uint8_t>>& requests) {
  constexpr std::size_t kPayload = 23;
  dialog_record d;
  for (const auto& r : requests) {
    if (r.size() < kPayload + 6 || r[kPayload] != 0 || r[kPayload + 1] != 7) continue;
    const std::uint8_t kind = r[kPayload + 4];
    if (kind == 0) {
      ++d.starts;
    } else if (kind == 1) {
      const std::size_t n = r[kPayload + 5];
      d.lines.emplace_back(r.begin() + kPayload + 6, r.begin() + kPayload + 6 + n);
    } else if (kind == 2) {
      d.result_seen = true;
      d.succeeded = r[kPayload + 5] != 0;
    }
  }
  return d;
}
inline std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
// Whether the lines hold these, in this order (others between them).
inline bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// The version the identification announced ("detected - Flash Version M.mm") in the host's log;
// empty when none was.
inline std::string announced_version(const std::vector<std::string>& log) {
  constexpr std::string_view kAnnouncement = "detected - Flash Version ";
  for (const std::string& l : log) {
    const std::size_t at = l.find(kAnnouncement);
    if (at == std::string::npos) continue;
    const std::size_t from = at + kAnnouncement.size();
    return l.substr(from, l.find_first_of(" \r\n", from) - from);
  }
  return {};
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

// The image tool's image of the S-record text, put into a firmware folder under its name (mode
// 0644, as the update wants it); false when the tool failed.
inline bool install_update_file(const update_folder& scratch, const std::string& firmware_folder,
                                const std::string& name, const std::string& srecords,
                                const std::string& tool_flags = "") {
  const std::string image = make_image(scratch, name, srecords, tool_flags);
  if (image.empty()) return false;
  const std::string target = firmware_folder + "/" + name;
  std::error_code ec;
  std::filesystem::copy_file(image, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::filesystem::permissions(target, std::filesystem::perms(0644), ec);
  return !ec;
}

struct image_record {
  std::uint32_t address;
  std::uint16_t length;
  bool operator==(const image_record&) const = default;
};

inline void PrintTo(const image_record& r, std::ostream* os) {
  *os << "$" << std::hex << r.address << std::dec << " (" << r.length << " bytes)";
}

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
