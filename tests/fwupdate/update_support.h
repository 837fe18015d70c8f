// What the update tests share: a private scratch folder, update images made by the image tool,
// the image loader's records as the flows walk them, and srec_cat's reading of an S-record file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/update_image_format.h"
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

// The terminating record a tool ends an S-record file with (S9, start address 0).
inline constexpr std::string_view kSrecTerminator = "S9030000FC\n";

// The image tool's image of exactly this text; empty when the tool failed.
inline std::string make_exact_image(const update_folder& folder, const std::string& name,
                                    const std::string& text, const std::string& tool_flags = "") {
  const std::string source = folder.write(name + ".s19", text);
  const std::string image = folder.file(name);
  const std::string command = quoted(QDX_UPDATE_IMAGE_TOOL) + " " + tool_flags + " " +
                              quoted(source) + " " + quoted(image) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  ::chmod(image.c_str(), 0644);
  return image;
}

// The image tool's image of the data records, ended by the terminating record as a tool writes
// an S-record file.
inline std::string make_image(const update_folder& folder, const std::string& name,
                              const std::string& srecords, const std::string& tool_flags = "") {
  return make_exact_image(folder, name, srecords + std::string(kSrecTerminator), tool_flags);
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

// A link made by another user of the machine (nobody, 65534), in a child that has become that
// user; false when it could not be made (the test does not run as root).
inline bool link_as_other_user(const std::string& target, const std::string& link) {
  constexpr uid_t kOtherUser = 65534;
  if (::geteuid() != 0) return false;
  child_process child([&](const child_channel& parent) {
    const bool made = ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 &&
                      ::symlink(target.c_str(), link.c_str()) == 0;
    parent.say(made ? 1 : 0);
  });
  return child.next() == 1u;
}

// ---- The update files every flow is tried with --------------------------------------------

enum class update_file_kind {
  good,
  header_only,
  random_bytes,
  empty_file,
  no_data,
  wrong_key,
  other_keying,
  plain_srecords,
  cut_at_line_end,
  cut_inside_line,
  cut_before_terminator,
  flipped_data_digit,
  flipped_checksum_digit,
  flipped_address_digit,
  other_range,
  over_large,
  link_by_user,
  link_to_text,
  link_by_other_user,
};

struct update_file_case {
  const char* name;
  update_file_kind kind;
};

inline constexpr update_file_case kUpdateFileCases[] = {
    {"a good image", update_file_kind::good},
    {"the header alone", update_file_kind::header_only},
    {"30 KB of random bytes", update_file_kind::random_bytes},
    {"an empty file", update_file_kind::empty_file},
    {"an image of closing records alone", update_file_kind::no_data},
    {"an image made with another key", update_file_kind::wrong_key},
    {"an image keyed for the other kind of flow", update_file_kind::other_keying},
    {"the S-record file itself", update_file_kind::plain_srecords},
    {"cut at the end of a line", update_file_kind::cut_at_line_end},
    {"cut inside a line", update_file_kind::cut_inside_line},
    {"cut before its terminating record", update_file_kind::cut_before_terminator},
    {"one bit of a data digit flipped", update_file_kind::flipped_data_digit},
    {"one bit of a checksum digit flipped", update_file_kind::flipped_checksum_digit},
    {"one bit of an address digit flipped", update_file_kind::flipped_address_digit},
    {"another device's range", update_file_kind::other_range},
    {"longer than any flow can use", update_file_kind::over_large},
    {"the user's link to the good image", update_file_kind::link_by_user},
    {"the user's link to a text file", update_file_kind::link_to_text},
    {"another user's link to the good image", update_file_kind::link_by_other_user},
};

// What a flow makes of a file: it updates from it, refuses it with its failure line and leaves
// the interface as it was, or never sees it (the search passes the file over).
enum class update_file_outcome { updated, refused, not_offered };
inline update_file_outcome expected_outcome(update_file_kind kind) {
  switch (kind) {
    case update_file_kind::good:
    case update_file_kind::link_by_user:
      return update_file_outcome::updated;
    case update_file_kind::link_by_other_user:
      return update_file_outcome::not_offered;
    default:
      return update_file_outcome::refused;
  }
}

// Why the reading does not use a case's file, as its line ends; empty for a file it reads.
inline std::string_view reading_refusal(update_file_kind kind) {
  switch (kind) {
    case update_file_kind::over_large:
      return "(it is longer than any update can use)";
    case update_file_kind::link_by_other_user:
      return "belongs to another user)";
    default:
      return {};
  }
}

// Whether the line says the file of this name was not used, and why.
inline bool says_not_used(std::string_view line, std::string_view name, std::string_view why) {
  return line.starts_with("Update file not used: ") &&
         line.find(std::string(name) + " (") != std::string_view::npos && line.ends_with(why);
}

// The flow's last line for a case's file it refuses: the reading's own line naming the file,
// or the flow's text for what the file holds.
inline void expect_refusal_line(const std::string& last, std::string_view name,
                                update_file_kind kind, std::string_view flow_text) {
  const std::string_view why = reading_refusal(kind);
  if (why.empty()) {
    EXPECT_EQ(last, flow_text);
  } else {
    EXPECT_TRUE(says_not_used(last, name, why)) << last;
  }
}

// A case's file the search passes over is told in one status line naming it.
inline void expect_passed_over_told(const std::vector<std::string>& status, std::string_view name,
                                    update_file_kind kind) {
  // A status line reaches the host as "U", the text and a line end.
  const std::size_t told = std::count_if(status.begin(), status.end(), [&](std::string_view l) {
    if (l.starts_with('U')) l.remove_prefix(1);
    while (l.ends_with('\n') || l.ends_with('\r')) l.remove_suffix(1);
    return says_not_used(l, name, reading_refusal(kind));
  });
  EXPECT_EQ(told, 1u);
}

// The S-record text with one bit of one decimal digit flipped (it stays a digit, so only the
// checksum tells): the first such digit, from the first line on, in the field that `field`
// picks out of a line (count, address and data positions, as the line's type gives them).
enum class srec_field { address, data, checksum };
inline std::string with_flipped_digit(std::string text, srec_field field) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t last = end == std::string::npos ? text.size() : end;
    const std::size_t address_digits = 2 * static_cast<std::size_t>(text[start + 1] - '0' + 1);
    std::size_t from = start + 4;
    std::size_t to = from + address_digits;
    if (field == srec_field::data) {
      from = to;
      to = last - 2;
    } else if (field == srec_field::checksum) {
      from = last - 2;
      to = last;
    }
    for (std::size_t i = from; i < to; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        text[i] = static_cast<char>(text[i] ^ 1);
        return text;
      }
    }
    start = last + 1;
  }
  ADD_FAILURE() << "no decimal digit to flip";
  return text;
}

// The files of the cases for one flow, made from a good image's data records (for another
// device's range, from `other_records`), keyed for a keyed flow; the good image is made once.
class update_file_maker {
 public:
  update_file_maker(const update_folder& scratch, std::string records, std::string other_records,
                    bool keyed)
      : scratch_(scratch),
        text_(std::move(records) + std::string(kSrecTerminator)),
        other_text_(std::move(other_records) + std::string(kSrecTerminator)),
        flags_(keyed ? "--keyed" : ""),
        keyed_(keyed) {}

  // The case's file, named `name`, in the firmware folder. Another user makes a link in a
  // sticky folder of the scratch folder, which then moves into the firmware folder as it is,
  // its owner kept. False when the case needs another user and the test does not run as root;
  // a file that could not be made fails the test.
  bool put(const std::string& firmware, const std::string& name, update_file_kind kind) {
    using k = update_file_kind;
    const std::string target = firmware + "/" + name;
    std::string bytes;
    std::string made;  // an image in the scratch folder, copied or linked
    switch (kind) {
      case k::good:
      case k::over_large:
      case k::link_by_user:
      case k::link_by_other_user:
        made = good();
        break;
      case k::cut_at_line_end:
      case k::cut_inside_line:
      case k::cut_before_terminator:
        bytes = read_file(good()).substr(0, update_image::kHeaderBytes + cut_length(kind));
        break;
      case k::header_only:
        made = image("", flags_);
        break;
      case k::no_data:
        made = image("S0030000FC\n" + std::string(kSrecTerminator), flags_);
        break;
      case k::wrong_key:
        made = image(text_, flags_ + " --key 'another key'");
        break;
      case k::other_keying:
        made = image(text_, keyed_ ? "" : "--keyed");
        break;
      case k::flipped_data_digit:
      case k::flipped_checksum_digit:
      case k::flipped_address_digit:
        made = image(damaged_text(kind), flags_);
        break;
      case k::other_range:
        made = image(other_text_, flags_);
        break;
      case k::random_bytes: {
        std::mt19937 random(47);
        for (int i = 0; i < 30 * 1024; ++i) bytes += static_cast<char>(random() & 0xFF);
        break;
      }
      case k::plain_srecords:
        bytes = text_;
        break;
      case k::link_to_text:
        made = scratch_.write("notes.txt", "Release notes: this is no firmware.\n");
        break;
      case k::empty_file:
        break;
    }
    if (kind == k::link_by_user || kind == k::link_to_text) {
      EXPECT_EQ(::symlink(made.c_str(), target.c_str()), 0);
      return true;
    }
    if (kind == k::link_by_other_user) {
      if (::geteuid() != 0) return false;
      const std::string shared = scratch_.file("shared");
      ::mkdir(shared.c_str(), 0700);
      ::chmod(shared.c_str(), 01777);
      ::chmod(scratch_.path().c_str(), 0755);
      const std::string link = shared + "/" + name;
      EXPECT_TRUE(link_as_other_user(made, link) && ::rename(link.c_str(), target.c_str()) == 0);
      return true;
    }
    std::error_code ec;
    if (!made.empty()) {
      std::filesystem::copy_file(made, target, std::filesystem::copy_options::overwrite_existing,
                                 ec);
    } else {
      std::ofstream(target, std::ios::binary | std::ios::trunc) << bytes;
    }
    if (kind == k::over_large) std::filesystem::resize_file(target, kLongestImageFile + 1, ec);
    ::chmod(target.c_str(), 0644);
    EXPECT_FALSE(ec) << ec.message();
    return true;
  }

  // The S-record text itself with the damage of a case that cuts or flips (a flow that takes
  // plain object files meets it so); empty for the other cases.
  std::string damaged_text(update_file_kind kind) const {
    using k = update_file_kind;
    switch (kind) {
      case k::cut_at_line_end:
      case k::cut_inside_line:
      case k::cut_before_terminator:
        return text_.substr(0, cut_length(kind));
      case k::flipped_data_digit:
        return with_flipped_digit(text_, srec_field::data);
      case k::flipped_checksum_digit:
        return with_flipped_digit(text_, srec_field::checksum);
      case k::flipped_address_digit:
        return with_flipped_digit(text_, srec_field::address);
      default:
        return {};
    }
  }

 private:
  // Where a cut case cuts the text: after its first line, inside its second, or before its
  // terminating record.
  std::size_t cut_length(update_file_kind kind) const {
    const std::size_t first_line_end = text_.find('\n') + 1;
    if (kind == update_file_kind::cut_at_line_end) return first_line_end;
    if (kind == update_file_kind::cut_inside_line) return first_line_end + 5;
    return text_.size() - kSrecTerminator.size();
  }
  std::string image(const std::string& text, const std::string& flags) {
    const std::string made = make_exact_image(scratch_, "case.img", text, flags);
    EXPECT_FALSE(made.empty());
    return made;
  }
  const std::string& good() {
    if (good_.empty()) good_ = make_exact_image(scratch_, "good.img", text_, flags_);
    EXPECT_FALSE(good_.empty());
    return good_;
  }

  const update_folder& scratch_;
  std::string text_;
  std::string other_text_;
  std::string flags_;
  bool keyed_;
  std::string good_;
};

// A good image file cut short or with one bit flipped, at positions spread over the whole file
// (the header, the first records and the last ones included): what a flow must refuse with
// nothing erased, or take as the very image.
struct damaged_image {
  std::string name;
  std::string bytes;
};
inline std::vector<damaged_image> damaged_samples(const std::string& good_file,
                                                  std::size_t samples = 8) {
  std::ifstream in(good_file, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<damaged_image> out;
  if (good.size() < 2) return out;
  for (std::size_t k = 0; k < samples; ++k) {
    const std::size_t at = good.size() * k / samples + k;
    out.push_back({"cut to " + std::to_string(at) + " bytes", good.substr(0, at)});
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (k % 8)));
    out.push_back({"bit " + std::to_string(k % 8) + " of byte " + std::to_string(at) + " flipped",
                   flipped});
  }
  out.push_back({"its last byte cut", good.substr(0, good.size() - 1)});
  return out;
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
