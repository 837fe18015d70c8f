/*
 * Writes the debug database and the stored object records of the active context as text files, one
 * per kind of record. Each dump function creates a local file writer, which opens the file at once
 * and closes it when the function returns. The list walks keep their position in the active
 * context's dump cursors instead of in local variables, so two walks over the same kind of record
 * must not overlap, and the records must stay in place until a walk ends. The overloads without an
 * argument put the files in the directory of the running module.
 */
#include "debugdb/debug_dumps.h"

#include <span>
#include <string>

#include "core/settings.h"
#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/debug_context.h"
#include "debugdb/object_store.h"
#include "platform/diagnostic_file.h"
#include "platform/paths.h"

namespace qdx {

namespace {

constexpr std::size_t kBytesPerRow = 16;
constexpr int kLineNumberWidth = 5;

// A dump that cannot be made or written is told once on the status output; the load goes on.
class dump_file {
 public:
  dump_file(std::string_view directory, std::string_view name)
      : file_(platform::native_path(add_backslash(directory).str() + std::string(name))) {
    if (!file_.ok()) report();
  }
  void line(std::string_view text) {
    write(text);
    write("\r\n");
  }
  // Rows of up to 16 bytes as two hex digits each, every row after one blank.
  void byte_rows(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += kBytesPerRow) {
      std::string row = " ";
      // The first bound cuts the last row short: 20 bytes give a row of 16 from i = 0 and a row of
      // 4 from i = 16. An empty span gives no row at all.
      for (std::size_t k = i; k < bytes.size() && k < i + kBytesPerRow; ++k)
        row += hex_byte(bytes[k]).view();
      line(row);
    }
  }
  ~dump_file() {
    // Closing can fail too, and this is the last chance to tell it. After an earlier report the
    // explicit close is skipped, so one dump never gives two messages.
    if (!reported_ && !file_.close()) report();
  }
  dump_file(const dump_file&) = delete;
  dump_file& operator=(const dump_file&) = delete;

 private:
  void write(std::string_view text) {
    // Once a failure is reported, later writes do nothing, so the callers can finish their walks
    // without checking for errors.
    if (!reported_ && !file_.write(text)) report();
  }
  // Runs from the destructor as well, where an escaping exception would end the program, so
  // whatever the message raises is swallowed. The flag is set first and holds even if the message
  // fails.
  void report() noexcept {
    reported_ = true;
    try {
      status_line(file_.failure_text());
    } catch (...) {
    }
  }
  platform::diagnostic_file file_;
  bool reported_ = false;
};

std::string library_directory() {
  return std::string(just_pathname(module_file_path().view()).view());
}

}  // namespace

void dump_debug_files_to(std::string_view directory) {
  dump_file out(directory, "file.dat");
  std::uint32_t count = get_debug_file_count();
  // File numbers start at 1; 0 stands for no file and has no name.
  for (std::uint32_t n = 1; n <= count; ++n)
    out.line(" " + hex_long(n).str() + "  " + std::string(get_debug_file_name(n)));
}

void dump_debug_lines_to(std::string_view directory) {
  dump_file out(directory, "line.dat");
  for (set_line_dump_cursor(get_debug_line_list()); get_line_dump_cursor() != nullptr;
       set_line_dump_cursor(get_line_dump_cursor()->higher)) {
    const debug_line_record& r = *get_line_dump_cursor();
    std::string number = std::to_string(r.line_number);
    // Right-aligns the number: 42 gets three blanks in front. The test also keeps the unsigned
    // subtraction from wrapping for numbers of six digits or more, which are written in full.
    if (number.size() < kLineNumberWidth) number.insert(0, kLineNumberWidth - number.size(), ' ');
    out.line(hex_long(r.address).str() + " " + std::string(get_debug_file_name(r.file_number)) +
             "/" + number);
  }
}

void dump_debug_symbols_to(std::string_view directory) {
  dump_file out(directory, "symbol.dat");
  for (const debug_symbol_record* group = get_debug_symbol_list(); group != nullptr;
       group = get_symbol_group_cursor()) {
    // The next name is saved before the inner loop, which follows same_name through the records
    // sharing this name. Only the group's first record is used to reach the next group.
    set_symbol_group_cursor(group->higher);
    for (set_symbol_dump_cursor(group); get_symbol_dump_cursor() != nullptr;
         set_symbol_dump_cursor(get_symbol_dump_cursor()->same_name)) {
      const debug_symbol_record& s = *get_symbol_dump_cursor();
      out.line(hex_byte(s.attribute).str() + "-" + hex_word(s.type_number).str() + " " +
               hex_long(s.scope_start).str() + "..." + hex_long(s.scope_end).str() + " " +
               hex_long(s.address).str() + " " + s.name.str());
    }
  }
}

void dump_debug_addresses_to(std::string_view directory) {
  dump_file out(directory, "address.dat");
  for (set_address_dump_cursor(get_debug_address_list()); get_address_dump_cursor() != nullptr;
       set_address_dump_cursor(get_address_dump_cursor()->higher)) {
    const debug_address_record& r = *get_address_dump_cursor();
    std::string text = hex_long(r.address).str() + " ";
    // An address without a symbol still gets its line, holding just the address and a blank.
    if (r.symbol != nullptr) {
      text += hex_word(r.symbol->attribute).str() + "-" + hex_word(r.symbol->type_number).str() +
              " " + r.symbol->name.str();
    }
    out.line(text);
  }
}

void dump_debug_types_to(std::string_view directory) {
  dump_file out(directory, "type.dat");
  for (set_type_dump_cursor(get_debug_type_list()); get_type_dump_cursor() != nullptr;
       set_type_dump_cursor(get_type_dump_cursor()->next)) {
    const debug_type_record& t = *get_type_dump_cursor();
    out.line("T" + hex_word(static_cast<std::uint32_t>(t.type_number)).str() + "(" +
             hex_word(static_cast<std::uint32_t>(t.type_code)).str() + ") " + t.name.str());
    // The cursor points into the type record itself, so it is good only as long as that record. It
    // is not reset after the loop.
    set_more_dump_cursor(&t.more);
    out.byte_rows(get_more_dump_cursor()->bytes());
  }
}

void dump_object_records_to(std::string_view directory) {
  dump_file out(directory, "datalist.dat");
  // Both totals are the loader's counters, not a count made by the walk below.
  out.line("Total Records = " + std::to_string(get_object_record_count()));
  out.line("Total Bytes = " + std::to_string(get_object_byte_count()));
  out.line("");
  // Fetching the first record may sort the store, so a dump can change the order of the records it
  // lists.
  for (set_object_dump_cursor(ctx_first_object_record()); get_object_dump_cursor() != nullptr;
       set_object_dump_cursor(get_object_dump_cursor()->next)) {
    const object_record& r = *get_object_dump_cursor();
    out.line("Address $" + hex_long(static_cast<std::uint32_t>(r.address)).str() + "(length=" +
             hex_word(r.length).str() + ") :");
    out.byte_rows(r.data);
  }
}

void dump_debug_files() { dump_debug_files_to(library_directory()); }
void dump_debug_lines() { dump_debug_lines_to(library_directory()); }
void dump_debug_symbols() { dump_debug_symbols_to(library_directory()); }
void dump_debug_addresses() { dump_debug_addresses_to(library_directory()); }
void dump_debug_types() { dump_debug_types_to(library_directory()); }
void dump_object_records() { dump_object_records_to(library_directory()); }

}  // namespace qdx
