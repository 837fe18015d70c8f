// Settings through the host: every read and write of a setting goes to the host's profile
// functions, keyed by section and key (the file name only shows in the trace). Also the
// library's own path, its temporary directory and the file-name prompts, which never show a
// dialog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::string_view kIniErrorText = "Error reading from INI File";

// The string and integer forms catch every failure of the host call: a get then answers its
// default, and either form writes kIniErrorText as a status line. The Boolean forms let a
// failure pass to the caller.
short_string GET_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                            std::string_view default_value);
void PUT_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                    std::string_view value);
// As GET_INI_STRING, for a key or a signature: the trace line of a failed read names the
// setting, never its value or its default.
short_string GET_INI_SECRET(std::string_view file, std::string_view section, std::string_view key,
                            std::string_view default_value);
std::int32_t GET_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                             std::int32_t default_value);
void PUT_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                     std::int32_t value);
bool GET_INI_BOOLEAN(std::string_view file, std::string_view section, std::string_view key,
                     bool default_value);
void PUT_INI_BOOLEAN(std::string_view file, std::string_view section, std::string_view key,
                     bool value);

using module_path = bounded_string<200>;
// The library's own full file name.
module_path module_file_path();
// The library's private temporary directory with a trailing separator (at most 260
// characters); empty when none is available.
std::string temp_directory();

// The prompts of the macro, log and image-load commands: no dialog, no file chosen. Name and
// folder come back unchanged, cut to their maximum lengths.
bool open_file_prompt(short_string& name, std::size_t name_max, std::string_view title,
                      std::int32_t option, short_string& folder, std::size_t folder_max,
                      std::int32_t reserved, std::string_view filter);
bool save_file_prompt(short_string& name, std::size_t name_max, std::string_view title,
                      std::int32_t option, short_string& folder, std::size_t folder_max,
                      std::int32_t reserved, std::string_view filter);

}  // namespace qdx
