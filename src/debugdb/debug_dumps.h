// Dumps of the active context's debug database for diagnosing a loader: six text files, one
// record a line, lines ended by CR LF, made anew in the library's directory while the context's
// trace-files flag is on (the load driver calls them). A file that cannot be made or written is
// told on the status output, and the load goes on.
#pragma once

#include <string_view>

namespace qdx {

void dump_debug_files();      // "file.dat"
void dump_debug_lines();      // "line.dat"
void dump_debug_symbols();    // "symbol.dat"
void dump_debug_addresses();  // "address.dat"
void dump_debug_types();      // "type.dat"
void dump_object_records();   // "datalist.dat"

// The same into another directory (a "\" is put after it when missing).
void dump_debug_files_to(std::string_view directory);
void dump_debug_lines_to(std::string_view directory);
void dump_debug_symbols_to(std::string_view directory);
void dump_debug_addresses_to(std::string_view directory);
void dump_debug_types_to(std::string_view directory);
void dump_object_records_to(std::string_view directory);

}  // namespace qdx
