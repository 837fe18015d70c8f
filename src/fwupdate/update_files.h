// Update files on disk: which names an update-file pattern matches (the wildcard rules of the
// Windows directory search the patterns were written for), the version an update file's
// extension states, the newest file of a pattern, whether a file may be used at all, and its
// bytes, read from the one open of the file that was judged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/short_string.h"
#include "loaders/load_file_cache.h"

namespace qdx {

// The name against the pattern, letter case aside. '?' matches one character, or none at a
// period or at the end of the name (so "???" takes an extension of up to three characters);
// '*' matches any run of characters; a '.' followed by '?' or '*', or last, matches a period,
// or nothing at the end of the name; any other character matches itself.
bool update_pattern_matches(std::string_view pattern, std::string_view name);

// The text after the name's last '.', trimmed, read as a decimal number of at most 16 bits;
// false when that text is no such number.
bool update_file_version(std::string_view name, std::uint16_t& version);

struct update_file_choice {
  std::uint16_t version = 0;  // 0: no file
  short_string file;          // the pattern's directory text, its separator and the name
};

// Of the regular files in the pattern's directory (the text up to its last '\' or '/') whose
// names match, the one of the highest version; of equal versions the first in name order (the
// order a Windows directory listing gives). Files update_file_trusted refuses are passed over;
// each that would have been taken is told in a status line naming it and why (once within an
// update_file_scope).
update_file_choice newest_update_file(std::string_view pattern);

// Whether the file may be used as an update image, by the rule of platform::judge_file (the
// user's or root's, writable by no one else, the folders and links on the way too). A refusal
// writes a trace line saying why.
bool update_file_trusted(std::string_view system_path);

// The file's bytes, read from one open of it: the name is walked as update_file_trusted walks
// it (a file longer than size_limit is refused there, unopened), the file the walk ends at is
// opened without following a link, without waiting on a FIFO or a device and without passing
// the descriptor on, and the open file itself must be a regular file the rule trusts, at most
// size_limit bytes long, the one the walk judged (the same device, inode and change time), and
// read whole at the size it had when opened. Empty (false) when any of that fails; a trace line
// says why. Within an update_file_scope the first read of a name answers every later one.
file_bytes read_update_file(std::string_view system_path, std::uint64_t size_limit);

// When the latest read was of this name and the file was there but not used, the line that
// says so, naming the file and why ("Update file not used: NAME (it is no regular file)");
// empty when that read got the bytes or found nothing under the name.
std::string update_file_refusal(std::string_view system_path);
// The line for a load of the name that failed: that refusal, else `otherwise`.
std::string update_file_refusal_or(std::string_view system_path, std::string_view otherwise);

// While one lives (the update check keeps one for its length), each update file is opened and
// read once: a later read of the same name gets what the first got, bytes or refusal, so what a
// flow judged before its first erase is what it writes. Scopes may nest.
class update_file_scope {
 public:
  update_file_scope();
  ~update_file_scope();
  update_file_scope(const update_file_scope&) = delete;
  update_file_scope& operator=(const update_file_scope&) = delete;
};

// Tests: called with the name between the walk that judged the file and its open; empty for
// none.
void set_update_file_judged_hook(std::function<void(std::string_view)> hook);

void update_files_init();
void update_files_fini();

}  // namespace qdx
