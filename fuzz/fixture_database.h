// The library started once over the evaluation tests' database (structures, arrays, pointers,
// variable bounds and looping types) and their word-addressed memory behind the read hooks.
#pragma once

#include "debugdb/evaluation_fixtures.h"
#include "fuzz_library.h"

namespace qdx::fuzzing {

inline void start_with_fixture_database_once() {
  start_library_once();
  static bool built = [] {
    testing::use_fake_memory();
    testing::elf::build();
    return true;
  }();
  (void)built;
}

}  // namespace qdx::fuzzing
