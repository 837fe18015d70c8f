#include "loaders/ieee695_loader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/short_string.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "loaders/ieee695_reader.h"
#include "loaders/text_file.h"

namespace qdx {

namespace {

using namespace ieee695;

constexpr std::string_view kDefaultExtension = "695";
constexpr std::size_t kHeaderPartPointers = 8;
constexpr std::size_t kAdExtensionPart = 0;
constexpr std::size_t kExternalPart = 3;
constexpr std::size_t kDebugPart = 4;
constexpr std::size_t kDataPart = 5;
constexpr std::uint16_t kObjectFormatAttribute = 38;
constexpr std::uint32_t kAbsoluteFormat = 1;

constexpr std::uint8_t kBlockLocalTypes = 1;
constexpr std::uint8_t kBlockGlobalTypes = 2;
constexpr std::uint8_t kBlockModule = 3;
constexpr std::uint8_t kBlockSourceFile = 5;
constexpr std::uint8_t kBlockAssemblerModule = 10;

constexpr std::uint16_t kAtnAutomatic = 1;
constexpr std::uint16_t kAtnRegister = 2;
constexpr std::uint16_t kAtnLineNumber = 7;
constexpr std::uint16_t kAtnScopeStart = 9;
constexpr std::uint16_t kAtnLockedRegister = 10;
constexpr std::uint16_t kAtnFirstMiscellaneous = 62;
constexpr std::uint16_t kAtnLastMiscellaneous = 64;
constexpr std::uint16_t kFirstAddressedAttribute = 3;
constexpr std::uint16_t kLastAddressedAttribute = 8;
constexpr std::uint16_t kStaticSymbolAttribute = 19;
constexpr std::uint16_t kGlobalAttribute = 8;

constexpr std::uint8_t kSymbolFlags = 1;
constexpr std::uint32_t kScopeEverywhere = 0xFFFFFFFF;
constexpr std::uint16_t kFrameInfoKind = 1;

// The data part on its way out: the chunk read last (a repetition gives it again) and how much
// of it is in records, and the run it belongs to (its bytes from the ASP record before it on).
struct data_run {
  std::array<std::uint8_t, kLoadDataRoom> chunk{};
  std::uint16_t chunk_length = 0;
  std::uint16_t chunk_taken = 0;
  // The chunk begins a run; the record before it, when one is open, ends there.
  bool chunk_begins_run = false;
  std::uint32_t run_address = 0;
  std::uint64_t run_offset = 0;
  // The data part ended (or failed) while a record was open: no more records follow it.
  bool ended = false;
};

struct ieee695_state {
  ieee695_reader reader;
  bool file_open = false;
  bool data_part_pending = false;
  bool record_ok = false;
  short_string tried_name;
  std::uint64_t repeated_bytes = 0;
  data_run data;
};

constinit unit_state<ieee695_state> state;

ieee695_reader& rd() {
  return state->reader;
}

bool is_miscellaneous(std::uint16_t attribute) {
  return attribute >= kAtnFirstMiscellaneous && attribute <= kAtnLastMiscellaneous;
}

// A failure code, unless the file ended on the way: a cut file says so whatever broke first.
void set_failure(std::uint8_t code) {
  set_loader_error_code(rd().ended() ? kIeee695ErrorEndOfFile : code);
}

bool fail(std::uint8_t code) {
  set_failure(code);
  return false;
}

// A reader's refusal that keeps the reader's code, unless the file ended.
bool refused() {
  if (rd().ended()) set_loader_error_code(kIeee695ErrorEndOfFile);
  return false;
}

// The header's own codes stand even where the file ends inside the header: such a file is no
// module of this format. From the parts on, a cut file says so.
void refuse_open(std::uint8_t code) {
  set_loader_error_code(code);
  rd().close();
}

void refuse_part(std::uint8_t code) {
  set_failure(code);
  rd().close();
}

// One level of the blocks nested in a module block: where it starts, the stack size of its
// header, and its symbols that wait for its end address.
struct block_level {
  std::uint32_t start = 0;
  std::uint16_t frame_size = 0;
  std::vector<const debug_symbol_record*> waiting;
};

class module_block_reader {
 public:
  bool run();

 private:
  bool nested_block();
  void block_end();
  void attribute_record();

  std::vector<block_level> levels_;  // levels_[d - 1] is depth d
  std::uint32_t block_scope_start_ = 0;
  std::uint16_t frame_size_ = 0;
};

// The frame size of a block as extra information: its bytes, least significant first.
struct frame_info {
  explicit frame_info(std::uint16_t frame_size)
      : bytes{static_cast<std::uint8_t>(frame_size & 0xFF), static_cast<std::uint8_t>(frame_size >> 8)},
        info{kFrameInfoKind, bytes} {}
  frame_info(const frame_info&) = delete;
  frame_info& operator=(const frame_info&) = delete;
  std::array<std::uint8_t, 2> bytes;
  extra_info_data info;
};

void module_block_reader::attribute_record() {
  ieee695_reader& r = rd();
  ieee695_state& s = *state;
  const bool atn = r.get_atn(true);
  const std::size_t depth = levels_.size();
  bool store = false;
  if (atn && depth > 0) {
    switch (r.atn_attribute) {
      case kAtnAutomatic:
      case kAtnRegister:
      case kAtnLockedRegister:
        r.symbol_value = r.ATN_X[1];
        store = true;
        break;
      case kAtnScopeStart:
        if (r.atn_index == 0) {
          const debug_symbol_record* newest = get_new_debug_symbol();
          if (newest != nullptr)
            ctx_set_debug_symbol_scope(newest, newest->scope_start + r.ATN_X[1],
                                       newest->scope_end);
        } else {
          store = true;
        }
        break;
      default:
        if (is_miscellaneous(r.atn_attribute)) r.SKIP_MISCELLANEOUS_RECORDS(r.misc_record_count);
        break;
    }
  } else if (is_miscellaneous(r.atn_attribute)) {
    r.SKIP_MISCELLANEOUS_RECORDS(r.misc_record_count);
  } else if (!r.ended() && r.data_byte == AS) {
    s.record_ok = r.GET_ASN(true);
    store = s.record_ok;
  }
  if (!store) return;
  const std::uint16_t attribute = r.atn_attribute;
  // Automatic variables carry the frame size of their block.
  const frame_info frame(frame_size_);
  if (!ctx_put_debug_symbol(static_cast<std::uint8_t>(attribute), kSymbolFlags, r.atn_type,
                            nullptr, block_scope_start_, kScopeEverywhere, r.symbol_value, {},
                            r.Name_Str, attribute == kAtnAutomatic ? &frame.info : nullptr)) {
    s.record_ok = false;
    return;
  }
  const debug_symbol_record* symbol = get_new_debug_symbol();
  const bool addressed = (attribute >= kFirstAddressedAttribute &&
                          attribute <= kLastAddressedAttribute) ||
                         attribute == kStaticSymbolAttribute;
  if (addressed && !ctx_put_debug_address(r.symbol_value, symbol)) s.record_ok = false;
  if (depth > 0) levels_.back().waiting.push_back(symbol);
}

bool module_block_reader::nested_block() {
  ieee695_reader& r = rd();
  ieee695_state& s = *state;
  s.record_ok = r.GET_BB() && r.Get_HexNumber();
  const std::uint16_t stack_size = lo16(r.hexnumber);
  r.next_byte();
  if (s.record_ok) {
    s.record_ok = r.Get_HexNumber();
    r.atn_type = lo16(r.hexnumber);
    r.next_byte();
  }
  if (s.record_ok) {
    s.record_ok = r.Get_HexNumber();
    r.symbol_value = r.hexnumber;
    r.next_byte();
  }
  if (s.record_ok) r.skip_numbers();
  if (levels_.size() >= kIeee695MaxBlockDepth) return fail(kIeee695ErrorNoSpace);
  if (!s.record_ok) return true;
  frame_size_ = stack_size;
  levels_.push_back({r.symbol_value, stack_size, {}});
  const frame_info frame(frame_size_);
  if (!ctx_put_debug_symbol(r.block_type, kSymbolFlags, r.atn_type, nullptr, block_scope_start_,
                            kScopeEverywhere, r.symbol_value, {}, r.block_name, &frame.info)) {
    s.record_ok = false;
    return true;
  }
  const debug_symbol_record* symbol = get_new_debug_symbol();
  if (!ctx_put_debug_address(r.symbol_value, symbol)) s.record_ok = false;
  // A function at the first level is global; one nested deeper lives as long as its parent.
  if (levels_.size() > 1) levels_[levels_.size() - 2].waiting.push_back(symbol);
  block_scope_start_ = r.symbol_value;
  return true;
}

void module_block_reader::block_end() {
  ieee695_reader& r = rd();
  r.GET_BE();
  r.Get_HexNumber();
  const std::uint32_t end = r.hexnumber;
  r.next_byte();
  for (const debug_symbol_record* symbol : levels_.back().waiting)
    ctx_set_debug_symbol_scope(symbol, symbol->scope_start, end);
  levels_.pop_back();
  // The variables after a nested block belong to the enclosing one again, with its frame.
  block_scope_start_ = levels_.empty() ? 0 : levels_.back().start;
  frame_size_ = levels_.empty() ? 0 : levels_.back().frame_size;
}

bool module_block_reader::run() {
  ieee695_reader& r = rd();
  ieee695_state& s = *state;
  r.keep_reading = true;
  while (r.keep_reading) {
    if (r.ended()) return fail(kIeee695ErrorEndOfFile);
    const std::size_t at = r.current_offset();
    switch (r.data_byte) {
      case AS:
      case AT:
        attribute_record();
        break;
      case NN:
        s.record_ok = r.GET_NN();
        break;
      case BB:
        if (!nested_block()) return false;
        break;
      case BE:
        if (levels_.empty())
          r.keep_reading = false;
        else
          block_end();
        break;
      default:
        s.record_ok = false;
        break;
    }
    if (!s.record_ok) return fail(kIeee695ErrorDebugBlock);
    // A record that moves the reader on by nothing would be met again for ever.
    if (r.keep_reading && !r.ended() && r.current_offset() == at)
      return fail(kIeee695ErrorDebugBlock);
  }
  return true;
}

bool line_number_block() {
  ieee695_reader& r = rd();
  ieee695_state& s = *state;
  std::vector<std::uint32_t> level_files;
  std::uint32_t current_file = 0;
  const std::uint8_t kept = r.data_byte;
  // The first turn takes the block's own header, read already by the caller.
  r.data_byte = BB;
  r.keep_reading = true;
  while (r.keep_reading) {
    if (r.ended()) return fail(kIeee695ErrorEndOfFile);
    switch (r.data_byte) {
      case BB:
        if (level_files.empty())
          r.data_byte = kept;
        else
          s.record_ok = r.GET_BB();
        r.skip_numbers();
        if (level_files.size() >= kIeee695MaxBlockDepth || !ctx_add_debug_file(r.block_name))
          return fail(kIeee695ErrorNoSpace);
        current_file = get_debug_file_count();
        level_files.push_back(current_file);
        break;
      case AT:
        s.record_ok = r.get_atn(true);
        if (s.record_ok && is_miscellaneous(r.atn_attribute))
          s.record_ok = r.SKIP_MISCELLANEOUS_RECORDS(r.misc_record_count);
        break;
      case AS:
        s.record_ok = r.GET_ASN(true) && r.atn_attribute == kAtnLineNumber && r.atn_count >= 2;
        if (s.record_ok && !ctx_put_debug_line(r.symbol_value, current_file, r.ATN_X[1]))
          s.record_ok = false;
        break;
      case NN:
        s.record_ok = r.GET_NN();
        break;
      case BE:
        s.record_ok = r.GET_BE();
        level_files.pop_back();
        if (level_files.empty())
          r.keep_reading = false;
        else
          current_file = level_files.back();
        break;
      default:
        s.record_ok = false;
        break;
    }
    if (!s.record_ok) return fail(kIeee695ErrorDebugBlock);
  }
  return true;
}

bool type_block() {
  ieee695_reader& r = rd();
  while (r.ended() || r.data_byte != BE) {
    if (r.ended()) return fail(kIeee695ErrorEndOfFile);
    if (!r.GET_NN() || !r.GET_TY()) return fail(kIeee695ErrorDebugBlock);
    if (!ctx_put_debug_type(r.Name_Str, r.ty_index, r.ty_code, r.ty_more_length, r.more_bytes()))
      return fail(kIeee695ErrorNoSpace);
  }
  r.next_byte();
  return true;
}

// Up to the block end that matches the block's begin; nested blocks are counted.
void skip_block_by_nesting() {
  ieee695_reader& r = rd();
  std::uint64_t open_blocks = 1;
  while (!r.ended()) {
    if (r.data_byte == BB) ++open_blocks;
    if (r.data_byte == BE) --open_blocks;
    r.next_byte();
    if (open_blocks == 0) return;
  }
}

bool DEBUG_READ_DEBUG_SECTION() {
  ieee695_state& s = *state;
  ieee695_reader& r = rd();
  set_loader_error_code(0);
  if (!s.file_open) return false;
  s.record_ok = true;
  r.seek_and_read(r.WVAR[kDebugPart]);
  // File offsets are 32 bits: two lengths that add up to 2^32 lead back to where the part began.
  std::uint32_t next_block = r.WVAR[kDebugPart];
  for (;;) {
    const bool begins_block = !r.ended() && r.data_byte == BB;
    if (!r.GET_BB()) {
      // The debug part ends at the first byte that begins no block, never at the file's end. A
      // block begin whose fields are refused is a damaged part, not its end: the blocks after it
      // were never read, so the reader's code stands.
      if (r.ended()) return fail(kIeee695ErrorEndOfFile);
      if (!begins_block) return true;
      return get_loader_error_code() != 0 ? false : fail(kIeee695ErrorDebugBlock);
    }
    next_block += r.block_length;
    switch (r.block_type) {
      case kBlockLocalTypes:
      case kBlockGlobalTypes:
        if (!type_block()) return false;
        break;
      case kBlockModule: {
        module_block_reader module;
        if (!module.run()) return false;
        r.next_byte();
        break;
      }
      case kBlockSourceFile:
        if (!line_number_block()) return false;
        break;
      case kBlockAssemblerModule:
        if (r.block_length == 0) {
          skip_block_by_nesting();
          break;
        }
        // A length that leads back (to this block's header or before it) would have the blocks
        // read again for ever: the reader only ever moves on.
        if (next_block < r.current_offset()) return fail(kIeee695ErrorDebugBlock);
        r.seek_and_read(next_block);
        break;
      default:
        return fail(kIeee695ErrorDebugBlock);
    }
  }
}

bool is_part_start(std::size_t offset) {
  for (std::uint32_t w : rd().WVAR)
    if (w == offset) return true;
  return false;
}

void store_external_symbol() {
  ieee695_reader& r = rd();
  if (!ctx_put_debug_symbol(static_cast<std::uint8_t>(r.ati_attribute), kSymbolFlags, r.ati_type,
                            nullptr, 0, kScopeEverywhere, r.symbol_value, {}, r.Name_Str,
                            nullptr))
    return;
  if (r.ati_attribute == kGlobalAttribute || r.ati_attribute == kStaticSymbolAttribute)
    ctx_put_debug_address(r.symbol_value, get_new_debug_symbol());
}

bool ieee695_read_externals() {
  ieee695_state& s = *state;
  ieee695_reader& r = rd();
  if (!s.file_open) return false;
  r.seek_and_read(r.WVAR[kExternalPart]);
  bool pending = false;
  for (;;) {
    if (r.ended()) return fail(kIeee695ErrorEndOfFile);
    switch (r.data_byte) {
      case AS:
      case AT: {
        const std::uint8_t code = r.data_byte;
        r.next_byte();
        if (r.ended()) return fail(kIeee695ErrorEndOfFile);
        const std::uint8_t kind = r.data_byte;
        bool value_record = false;
        if (code == AT && kind == letter('I')) {
          r.get_ati(false);
          value_record = true;
        } else if (code == AT && kind == letter('N')) {
          if (r.get_atn(false) && is_miscellaneous(r.atn_attribute) &&
              !r.SKIP_MISCELLANEOUS_RECORDS(r.misc_record_count))
            return true;
        } else if (code == AT && kind == letter('X')) {
          r.next_byte();
          r.skip_numbers();
        } else if (code == AS && kind == letter('I')) {
          r.GET_ASI();
          value_record = true;
        } else if (code == AS && kind == letter('N')) {
          r.GET_ASN(false);
        } else {
          return true;
        }
        // A name, its attribute and its value, the last two in either order, make one symbol.
        if (pending) {
          pending = false;
          store_external_symbol();
        } else if (value_record) {
          pending = true;
        }
        break;
      }
      case NI:
        r.GET_NI();
        pending = false;
        break;
      case NX:
        r.next_byte();
        if (!r.Get_HexNumber()) return refused();
        r.next_byte();
        if (!r.Get_str()) return refused();
        r.next_byte();
        break;
      case NN:
        r.GET_NN();
        break;
      case WX:
        r.next_byte();
        r.skip_numbers();
        break;
      default:
        if (is_part_start(r.current_offset())) return true;
        status_line("External Section Error - Unknown Character Detected($" +
                    hex_byte(r.data_byte).str() + ").");
        return false;
    }
  }
}

// What the data part gives next: a chunk of load data (in the loader's chunk), its end, or a
// failure (its code set).
enum class data_item : std::uint8_t { chunk, end, failed };

// The chunk SEND_LOAD left in the loader state becomes the loader's; after an ASP record it
// begins a run at that address. A chunk of no bytes ends the data part.
data_item take_chunk() {
  data_run& d = state->data;
  ieee695_reader& r = rd();
  d.chunk_length = get_debug_dll_load_length();
  d.chunk_taken = 0;
  get_debug_dll_load_data(d.chunk);
  if (r.load_address_set) {
    r.load_address_set = false;
    d.chunk_begins_run = true;
    d.run_address = get_debug_dll_load_address();
    d.run_offset = 0;
  }
  return d.chunk_length == 0 ? data_item::end : data_item::chunk;
}

data_item next_load_chunk() {
  ieee695_state& s = *state;
  ieee695_reader& r = rd();
  if (s.data_part_pending) {
    r.Repeat_load = 0;
    s.data_part_pending = false;
    r.seek_and_read(r.WVAR[kDataPart]);
  }
  auto stop = [](std::uint8_t code) {
    set_failure(code);
    return data_item::failed;
  };
  if (r.Repeat_load > 0) {
    // The chunk read last comes again right after itself, as often as the count says; the
    // repetitions' bytes are bounded before the first goes out.
    const std::uint16_t length = s.data.chunk_length;
    if (s.repeated_bytes + std::uint64_t{r.Repeat_load} * length > kIeee695MaxRepeatedBytes)
      return stop(kIeee695ErrorRepeatTooLarge);
    --r.Repeat_load;
    s.repeated_bytes += length;
    s.data.chunk_taken = 0;
    return data_item::chunk;
  }
  if (r.load_continue) {
    const load_chunk chunk = r.SEND_LOAD();
    if (chunk == load_chunk::delivered) return take_chunk();
    if (chunk == load_chunk::cut) return stop(kIeee695ErrorEndOfFile);
  }
  r.keep_reading = true;
  while (r.keep_reading) {
    // The data part ends with a record (the module end at the latest), never with the file.
    if (r.ended()) return stop(kIeee695ErrorEndOfFile);
    bool ok = true;
    switch (r.data_byte) {
      case AS: ok = r.GET_AS(); break;
      case SB: ok = r.GET_SB(); break;
      case RE: ok = r.GET_RE(); break;
      case LD:
        if (!r.GET_LD()) return stop(kIeee695ErrorEndOfFile);
        // A count of 0x80 or above ends the data part.
        return r.load_continue ? take_chunk() : data_item::end;
      default: r.keep_reading = false; break;
    }
    if (!ok) return stop(kIeee695ErrorSectionAddress);
  }
  return data_item::end;
}

}  // namespace

void ieee695_loader_name() {
  store_loader_name(kIeee695LoaderName);
}

void DEBUG_DLL_OPEN_695() {
  ieee695_state& s = *state;
  ieee695_reader& r = rd();
  s.file_open = false;
  s.data_part_pending = false;
  s.repeated_bytes = 0;
  s.data = {};
  set_loader_error_code(0);
  // Nothing of an earlier file, nor of a load that ended half-way, survives into this one.
  r.close();
  r.reset();
  const short_string name = get_load_file_name();
  s.tried_name = name;
  if (!file_exists_no_wildcards(name.view())) {
    s.tried_name = with_extension(name.view(), kDefaultExtension);
    if (!file_exists_no_wildcards(s.tried_name.view())) {
      set_loader_error_code(kIeee695ErrorNoFile);
      return;
    }
  }
  file_bytes bytes = read_whole_file(s.tried_name.view());
  if (!bytes)
    throw std::runtime_error("ERROR - Load file " + s.tried_name.str() + " can not be read.");
  r.open(std::move(bytes));
  r.next_byte();
  if (!r.Get_mb()) return refuse_open(kIeee695ErrorNoModuleBegin);
  if (!r.GET_AD()) return refuse_open(kIeee695ErrorNoAddressDescriptor);
  for (std::size_t i = 0; i < kHeaderPartPointers; ++i)
    if (!r.GET_AS()) return refuse_open(kIeee695ErrorPartPointer);
  if (r.WVAR[kAdExtensionPart] == 0 || r.WVAR[kDataPart] == 0)
    return refuse_open(kIeee695ErrorNullPart);
  r.seek_and_read(r.WVAR[kAdExtensionPart]);
  r.keep_reading = true;
  while (!r.ended() && r.keep_reading) {
    bool ok = false;
    switch (r.data_byte) {
      case AS: ok = r.GET_AS(); break;
      case NN: ok = r.GET_NN(); break;
      case AT:
        ok = r.GET_AT();
        if (r.as_index == kObjectFormatAttribute) r.keep_reading = false;
        break;
      default: break;
    }
    if (!ok) return refuse_part(kIeee695ErrorNullPart);
  }
  // The object format must have been read, not the end of the file reached.
  if (r.keep_reading) return refuse_part(kIeee695ErrorEndOfFile);
  if (r.hexnumber != kAbsoluteFormat) return refuse_open(kIeee695ErrorNotAbsolute);
  try {
    r.allocate_more_bytes();
  } catch (const std::bad_alloc&) {
    return refuse_open(kIeee695ErrorNoMemory);
  }
  r.load_continue = false;
  s.data_part_pending = true;
  s.file_open = true;
}

void DEBUG_DLL_LOAD_695() {
  ieee695_state& s = *state;
  data_run& d = s.data;
  set_loader_error_code(0);
  set_debug_dll_load_length(0);
  if (!s.file_open || d.ended) return;
  const std::uint32_t unit = bytes_per_address(get_object_address_unit());
  std::array<std::uint8_t, kLoadDataRoom> record{};
  std::uint16_t length = 0;
  std::uint32_t address = 0;
  for (;;) {
    if (d.chunk_taken == d.chunk_length && next_load_chunk() != data_item::chunk) {
      d.ended = true;
      break;
    }
    if (d.chunk_begins_run) {
      if (length > 0) break;
      d.chunk_begins_run = false;
    }
    if (length == 0) address = d.run_address + static_cast<std::uint32_t>(d.run_offset / unit);
    const auto n = static_cast<std::uint16_t>(
        std::min<std::size_t>(d.chunk_length - d.chunk_taken, record.size() - length));
    std::copy_n(d.chunk.begin() + d.chunk_taken, n, record.begin() + length);
    length = static_cast<std::uint16_t>(length + n);
    d.chunk_taken = static_cast<std::uint16_t>(d.chunk_taken + n);
    d.run_offset += n;
    // A record ends with its chunk, as long as its bytes fill whole addresses; else it takes the
    // run's next bytes too, so that the next record begins at an address of its own. Only a
    // run's last record may end inside a target word.
    if (length == record.size() || (d.chunk_taken == d.chunk_length && length % unit == 0)) break;
  }
  set_debug_dll_load_address(address);
  set_debug_dll_load_length(length);
  set_debug_dll_load_data(record);
}

void DEBUG_DLL_DEBUG_695() {
  const bool debug_part_read = DEBUG_READ_DEBUG_SECTION();
  const std::uint8_t debug_code = get_loader_error_code();
  ieee695_read_externals();
  // The externals' readers clear a code on their way (an ATI record of an attribute other than
  // 8 and 19), also one that a reader left beside a debug part read to its end. A debug part that
  // stopped at its error did not load, and no later record makes it so.
  if (!debug_part_read && debug_code != 0) set_loader_error_code(debug_code);
}

void DEBUG_DLL_CLOSE_695() {
  ieee695_state& s = *state;
  if (s.file_open) rd().close();
  s.file_open = false;
}

void ieee695_error_text() {
  switch (get_loader_error_code()) {
    case kIeee695ErrorNoFile:
      set_loader_error_message("ERROR - Load file " + state->tried_name.str() +
                               " does not exist.");
      break;
    case kIeee695ErrorString: set_loader_error_message("ERROR - Invalid string in 695 file."); break;
    case kIeee695ErrorNumber:
      set_loader_error_message("ERROR - Invalid count/number in 695 file.");
      break;
    case kIeee695ErrorNoModuleBegin:
      set_loader_error_message("ERROR - Invalid 695 header, no Module Beginning.");
      break;
    case kIeee695ErrorNoAddressDescriptor:
      set_loader_error_message("ERROR - Invalid 695 header, no Address Descriptor.");
      break;
    case kIeee695ErrorPartPointer:
      set_loader_error_message("ERROR - Invalid 695 header, missing File Part Pointer.");
      break;
    case kIeee695ErrorNullPart:
      set_loader_error_message("ERROR - Invalid 695 header, null Expansion or Data File Part.");
      break;
    case kIeee695ErrorExpansionPart:
      set_loader_error_message("ERROR - Invalid 695 header, Invalid Expansion File Part.");
      break;
    case kIeee695ErrorNotAbsolute:
      set_loader_error_message("ERROR - Not an ABSOLUTE 695 file, can not be loaded.");
      break;
    case kIeee695ErrorSectionAddress:
      set_loader_error_message("ERROR - Invalid 695 file Section Address.");
      break;
    case kIeee695ErrorDebugBlock:
      set_loader_error_message("ERROR - Invalid 695 file debug block.");
      break;
    case kIeee695ErrorNoSpace:
      set_loader_error_message("ERROR - Insufficient space to load 695 debug info.");
      break;
    case kIeee695ErrorNoMemory:
      set_loader_error_message("ERROR - Not enough memory to allocate data structures.");
      break;
    case kIeee695ErrorNumberTooLarge:
      set_loader_error_message("ERROR - Number too larger in IEEE695 value.");
      break;
    case kIeee695ErrorEndOfFile:
      set_loader_error_message("ERROR - Unexpected end of 695 file.");
      break;
    case kIeee695ErrorRepeatTooLarge:
      set_loader_error_message("ERROR - Repeated load data in 695 file exceeds 1 MByte.");
      break;
    default: set_loader_error_message("ERROR - Unknown"); break;
  }
}

void ieee695_loader_init() {
  state.create();
}

void ieee695_loader_fini() {
  state.release();
}

}  // namespace qdx
