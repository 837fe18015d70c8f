// The file-system boundary for path texts. The system builds and shows paths with "\" between
// directories; only the name handed to the file system here uses "/".
#pragma once

#include <string>
#include <string_view>

namespace qdx::platform {

// The file-system name of a system path text: "\" and "/" both separate, runs of them count as
// one. When the exact name does not exist, each component that is missing is matched against
// its directory's entries without regard to letter case (the first in name order wins); a
// component with no match is kept as written, so a file can still be created under it.
std::string native_path(std::string_view system_path);

}  // namespace qdx::platform
