// The library's private temporary directory. Files the library leaves there (firmware images
// among them) must not be readable or replaceable by other users, so the directory is the
// user's runtime directory or one made for this user alone.
#pragma once

#include <string>

namespace qdx::platform {

// With a trailing '/'; empty when no directory that only this user can reach is available.
// $XDG_RUNTIME_DIR when it is such a directory, else "qdxdsc-<uid>" under $TMPDIR (an absolute
// path) or /tmp, made with mode 0700 when missing. An existing one must be a real directory
// owned by the user; wider permissions on it are narrowed to 0700. A name another user holds
// is told to the foreign-object observer (platform/named_shm).
std::string private_temp_directory();

}  // namespace qdx::platform
