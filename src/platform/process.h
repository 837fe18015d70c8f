// Process and thread facts the library needs from its platform.
#pragma once

#include <cstdint>
#include <string>

namespace qdx::platform {

void sleep_ms(std::uint32_t milliseconds);
// Absolute path of the shared object (or executable) this code was linked into.
std::string library_file_path();
// Directory of library_file_path(), with its trailing "/" (as the path rule keeps it).
std::string library_directory();
// A small number naming the calling thread, as a trace shows it.
std::uint32_t current_thread_id();
// The login name of a user id, or the id in decimal when the system knows no name for it.
std::string user_name(std::uint32_t uid);

}  // namespace qdx::platform
