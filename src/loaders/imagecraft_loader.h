// Loader 4 "ImageCraft(v1.1)": ImageCraft text debug files of format version 1.1. The probe and
// the open check the header and version lines; the debug pass walks the records twice: the first
// walk gives every source file its number and its range of code addresses and defines the
// structures and unions of the files, the second stores functions, variables, the structures and
// unions of the functions, and line records. Type strings become type records as they are met
// (numbers from 1001 on, every array and pointer string a type of its own). No object records.
//
// A record the loader cannot read (a word that is no number, an array of no elements, a record
// before the first FILE) ends the debug pass there with a warning: what was stored stays and the
// load counts as done; a trace line names the record. A FUNC inside a function and a STRUCT or
// UNION inside a definition are read as the format's walks read them (each up to the first end
// keyword after it); walks that would read the file over more than a few times end the pass
// the same way.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

inline constexpr std::string_view kImageCraftLoaderName = "ImageCraft(v1.1)";
inline constexpr std::string_view kImageCraftHeader = "IMAGECRAFT DEBUG FORMAT";
inline constexpr std::string_view kImageCraftVersion = "VERSION 1.1";

inline constexpr std::uint8_t kImageCraftErrorNoFile = 1;
inline constexpr std::uint8_t kImageCraftErrorHeader = 2;
inline constexpr std::uint8_t kImageCraftErrorVersion = 3;
inline constexpr std::uint8_t kImageCraftErrorFileTable = 13;
// The debug pass found no text of the file to read.
inline constexpr std::uint8_t kImageCraftErrorUnreadable = 14;

// Type numbers the loader gives its own types start here; below are the built-in codes.
inline constexpr std::int32_t kImageCraftFirstTypeNumber = 1001;

void imagecraft_set_loader_name();
void imagecraft_probe_file();
void imagecraft_open();
void imagecraft_next_object_record();
void imagecraft_load_debug_information();
void imagecraft_close();
void imagecraft_error_text();

void imagecraft_loader_init();
void imagecraft_loader_fini();

}  // namespace qdx
