// The current user's small store of values the user sets by hand: keys (named like registry
// keys) holding named integer and text values. Kept in one text file under the user's
// configuration directory:
//
//   [Software\Tarvosk\Parallel Port]
//   virtuallpt1=0x378
//
// Read only; a missing, unreadable or foreign file reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdx::platform {

// $XDG_CONFIG_HOME/qdxdsc/registry (an absolute path), else $HOME/.config/qdxdsc/registry.
std::string user_store_default_path();
// Tests point the store elsewhere; an empty path goes back to the default.
void set_user_store_path(std::string path);
std::string user_store_path();

// Key and value names are compared without regard to case. A file that another user owns or
// may write is not read: its values steer port I/O and where the library connects.
std::optional<std::uint32_t> user_store_integer(std::string_view key, std::string_view name);
std::optional<std::string> user_store_text(std::string_view key, std::string_view name);
// How many values the key holds.
std::int32_t user_store_value_count(std::string_view key);
// Every value of the key, name and text, in the file's order; a name given twice counts once
// (its first value). One read of the file.
std::vector<std::pair<std::string, std::string>> user_store_values(std::string_view key);

// The state is made on first use, so there is nothing to start; the fini drops it unless the
// embedding program chose a path, which stays for the next start.
void user_store_init();
void user_store_fini();

}  // namespace qdx::platform
