// The conversion's passes on two threads: a pass reads the DWARF on a thread of its own while
// the calling thread stores what it finds, so reading and filling the database overlap.
//
// Everything the work gives its output reaches `out` on the calling thread, in the order given:
// symbols with their address records, types, files and lines, status lines, command lines. The
// output the work sees answers at once: a symbol's handle is good only for the address record
// that follows it; a file's number (its place among the run's files) only for the lines given in
// the same run, which reach `out` with the number `out` gave the file; and a store counts as done
// unless the calling thread has already seen one refused. With `stop_at_refusal`, the first
// refused store drops every one after it, as a pass that ends at its first refusal would have
// left the database; otherwise every store is tried. A query (the pointer sizes, the
// pc-to-entry flag) is answered from what `out` said when the run began.
//
// The work runs alone on its thread, so it may use the DWARF readers' state; the calling
// thread touches only `out`. An exception of the work is thrown again here once everything
// given before it is stored; one of `out` stops the work at its next call and is thrown again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "loaders/loader_output.h"

namespace qdx {

struct pipeline_result {
  std::uint8_t code = 0;        // the work's own
  bool refused = false;         // a store the output refused
  bool refused_a_file = false;  // and the first one refused was a file
  // For the run's n-th file, the number `out` gave it at n - 1; 0 when refused or dropped.
  std::vector<std::uint32_t> file_numbers;
};

enum class refusal_rule : std::uint8_t { stop_at_refusal, try_every_store };

using pipelined_work = std::function<std::uint8_t(loader_output&)>;
// With ready_chunks, the work's thread, whenever it would wait for a spare batch, readies up to
// that many region chunks with their pages (ready_region_chunks) for the records the calling
// thread makes next: for a pass whose calling thread may be the longer side.
pipeline_result run_pipelined(loader_output& out, refusal_rule rule, const pipelined_work& work,
                              std::size_t ready_chunks = 0);

}  // namespace qdx
