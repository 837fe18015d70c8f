#include "core/settings.h"

#include <string>

#include "core/host_record.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace qdx {

namespace {

// Placed between the library's directory and a bare file name.
constexpr std::string_view dll_subdirectory = "";
constexpr std::size_t kMaxTempPath = 260;

// A bare name is taken to live next to the library; only the trace shows the result.
std::string resolved_file_name(std::string_view file) {
  if (!just_pathname(file).empty()) return std::string(file);
  std::string dir(just_pathname(module_file_path()).view());
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + std::string(dll_subdirectory) + std::string(file);
}

std::string call_text(std::string_view name, std::string_view file, std::string_view section,
                      std::string_view key, std::string_view last) {
  std::string t(name);
  t += '(';
  t += resolved_file_name(file);
  t += ',';
  t += section;
  t += ',';
  t += key;
  t += ',';
  t += last;
  t += ')';
  return t;
}

void report_ini_failure(const std::string& trace_text) {
  try {
    host_status_line(kIniErrorText);
    if (trace_enabled()) trace_line(trace_text);
  } catch (...) {
    // The report of a failed setting must not fail the caller in turn.
  }
}

bool leave_file_prompt(short_string& name, std::size_t name_max, short_string& folder,
                       std::size_t folder_max) {
  name = short_string(name.view().substr(0, name_max));
  folder = short_string(folder.view().substr(0, folder_max));
  return false;
}

}  // namespace

short_string GET_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                            std::string_view default_value) {
  try {
    return host_profile_get_string(file, section, key, default_value);
  } catch (...) {
    short_string value(default_value);
    report_ini_failure(call_text("GET_INI_STRING", file, section, key, default_value) + "=" +
                       value.str());
    return value;
  }
}

short_string GET_INI_SECRET(std::string_view file, std::string_view section, std::string_view key,
                            std::string_view default_value) {
  try {
    return host_profile_get_string(file, section, key, default_value);
  } catch (...) {
    report_ini_failure(call_text("GET_INI_STRING", file, section, key, ""));
    return short_string(default_value);
  }
}

void PUT_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                    std::string_view value) {
  try {
    host_profile_put_string(file, section, key, value);
  } catch (...) {
    report_ini_failure(call_text("PUT_INI_STRING", file, section, key, value));
  }
}

std::int32_t GET_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                             std::int32_t default_value) {
  try {
    return host_profile_get_integer(file, section, key, default_value);
  } catch (...) {
    std::string number = long_to_str(default_value).str();
    report_ini_failure(call_text("GET_INI_INTEGER", file, section, key, number) + "=" + number);
    return default_value;
  }
}

void PUT_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                     std::int32_t value) {
  try {
    host_profile_put_integer(file, section, key, value);
  } catch (...) {
    report_ini_failure(call_text("PUT_INI_INTEGER", file, section, key, long_to_str(value)));
  }
}

bool GET_INI_BOOLEAN(std::string_view file, std::string_view section, std::string_view key,
                     bool default_value) {
  return host_profile_get_boolean(file, section, key, default_value);
}

void PUT_INI_BOOLEAN(std::string_view file, std::string_view section, std::string_view key,
                     bool value) {
  host_profile_put_boolean(file, section, key, value);
}

module_path module_file_path() {
  return module_path(platform::library_file_path());
}

std::string temp_directory() {
  std::string dir = platform::private_temp_directory();
  // A cut path would name another directory; none is better.
  return dir.size() <= kMaxTempPath ? dir : std::string();
}

bool open_file_prompt(short_string& name, std::size_t name_max, std::string_view /*title*/,
                      std::int32_t /*option*/, short_string& folder, std::size_t folder_max,
                      std::int32_t /*reserved*/, std::string_view /*filter*/) {
  return leave_file_prompt(name, name_max, folder, folder_max);
}

bool save_file_prompt(short_string& name, std::size_t name_max, std::string_view /*title*/,
                      std::int32_t /*option*/, short_string& folder, std::size_t folder_max,
                      std::int32_t /*reserved*/, std::string_view /*filter*/) {
  return leave_file_prompt(name, name_max, folder, folder_max);
}

}  // namespace qdx
