#include "loaders/conversion_pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/record_region.h"

namespace qdx {

namespace {

// A batch is handed over when it holds this many jobs or bytes; a few batches circulate, so the
// reader runs at most that far ahead. Their room is made by the calling thread, each batch's
// once: memory the reader's thread takes stays with that thread's allocator, where the database
// cannot use it.
constexpr std::size_t kJobsPerBatch = 1024;
constexpr std::size_t kBytesPerBatch = 64 * 1024;
constexpr std::size_t kBatches = 8;
// A run starts with this many; the rest are made as the calling thread takes the full ones, so
// a small file's pass makes no room it never uses.
constexpr std::size_t kFirstBatches = 2;
// Readied between two looks for a spare batch (ready_region_chunks).
constexpr std::size_t kChunksReadiedAtOnce = 2;

enum class job_kind : std::uint8_t {
  symbol,
  address,
  type,
  last_type,
  status,
  command,
  compiler_kind,
  line,
  file,
  formal_parameter,
};

// One call of the work. What the fields hold depends on the kind:
//   symbol: a = its place in the batch's list of symbols
//   type: a = its place in the batch's list of types
//   address: a = the address
//   status, command, file: a = where its text begins, b = its size, c = a file's search flag
//   formal_parameter: a = where the function's name begins, b = its size, c = the size of the
//                     parameter's name, which follows it
//   line: a = address, b = file, c = line
//   compiler_kind: a = the kind
struct job {
  job_kind kind = job_kind::status;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};

// The draft as given, its views on the batch's bytes; its two lists are the batch's, viewed
// when it is applied, since those lists may move while the batch fills.
struct symbol_job {
  symbol_job(const symbol_draft& draft, std::size_t extras, std::size_t locations)
      : fields(draft),
        extra_at(static_cast<std::uint32_t>(extras)),
        extra_count(static_cast<std::uint32_t>(draft.extra_info.size())),
        locations_at(static_cast<std::uint32_t>(locations)),
        locations_count(static_cast<std::uint32_t>(draft.location_list.size())) {
    fields.extra_info = {};
    fields.location_list = {};
  }

  symbol_draft fields;  // its lists empty
  std::uint32_t extra_at;
  std::uint32_t extra_count;
  std::uint32_t locations_at;
  std::uint32_t locations_count;
};

// The n bytes (at least the word's size, at most twice) as two words, which overlap when fewer.
template <class Word>
void copy_two_words(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  Word first = 0;
  Word last = 0;
  std::memcpy(&first, from, sizeof(Word));
  std::memcpy(&last, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &first, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &last, sizeof(Word));
}

// Copies the bytes; the few of a name or a location in fixed-size moves, which need no call.
void copy_bytes(std::uint8_t* to, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* from = bytes.data();
  const std::size_t n = bytes.size();
  if (n > 2 * sizeof(std::uint64_t)) {
    std::memcpy(to, from, n);
  } else if (n >= sizeof(std::uint64_t)) {
    copy_two_words<std::uint64_t>(to, from, n);
  } else if (n >= sizeof(std::uint32_t)) {
    copy_two_words<std::uint32_t>(to, from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// The bytes a batch views. They never move while the batch holds a view on them: what does not
// fit goes to the next batch, and only an empty batch grows.
class byte_store {
 public:
  explicit byte_store(std::size_t capacity) : data_(new std::uint8_t[capacity]), capacity_(capacity) {}

  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  void clear() { size_ = 0; }
  void grow(std::size_t room) {
    const std::size_t capacity = std::max(size_ + room, capacity_ * 2);
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[capacity]);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  // Room for the bytes was made before.
  std::span<const std::uint8_t> keep(std::span<const std::uint8_t> bytes) {
    std::uint8_t* at = data_.get() + size_;
    copy_bytes(at, bytes);
    size_ += bytes.size();
    return {at, bytes.size()};
  }
  std::string_view keep(std::string_view text) {
    const std::span<const std::uint8_t> kept =
        keep(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return {reinterpret_cast<const char*>(kept.data()), kept.size()};
  }
  const std::uint8_t* at(std::uint32_t offset) const { return data_.get() + offset; }
  std::string_view text(std::uint32_t at, std::uint32_t size) const {
    return {reinterpret_cast<const char*>(data_.get()) + at, size};
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct batch {
  // A name and a few bytes of location per symbol mostly; a batch is handed over once past
  // kBytesPerBatch, so a text of up to the rest fits without starting a new one.
  batch() : jobs(new job[kJobsPerBatch]), bytes(kBytesPerBatch + 1024) {
    symbols.reserve(kJobsPerBatch);
    extras.reserve(kJobsPerBatch);
    locations.reserve(kJobsPerBatch);
  }

  std::unique_ptr<job[]> jobs;  // every call is one job, so a batch holds kJobsPerBatch at most
  std::size_t job_count = 0;
  std::vector<symbol_job> symbols;
  std::vector<extra_info_data> extras;
  std::vector<location_list_type> locations;
  // Kept across rounds, so that a type copied in reuses the room of the one before it.
  std::vector<debug_type_draft> types;
  std::size_t type_count = 0;
  byte_store bytes;

  bool empty() const { return job_count == 0; }
  // A symbol's location entries count as bytes too: static and register entries view none, and
  // symbols of a thousand such entries each would otherwise fill a batch only by their number.
  bool full() const {
    return job_count >= kJobsPerBatch || bytes.size() + locations.size() * sizeof(location_list_type) >= kBytesPerBatch;
  }
  // Emptied for the next round, keeping its room.
  void clear() {
    job_count = 0;
    symbols.clear();
    extras.clear();
    locations.clear();
    type_count = 0;
    bytes.clear();
  }
  std::span<const job> given_jobs() const { return {jobs.get(), job_count}; }
};

// Thrown inside the work when the calling thread has stopped taking its batches.
struct pipeline_stopped {};

// What both threads share, under the mutex.
struct channel {
  std::mutex m;
  std::condition_variable changed;
  std::deque<std::unique_ptr<batch>> given;  // to the calling thread, in order
  std::vector<std::unique_ptr<batch>> spare;  // back to the work
  bool work_done = false;
  // Written under the mutex, so a wait cannot miss them; the work reads them at every store.
  std::atomic<bool> stopped{false};  // the calling thread takes no more
  std::atomic<bool> refused{false};  // seen by the calling thread
};

// The output the work sees.
class queued_output final : public loader_output {
 public:
  queued_output(channel& c, refusal_rule rule, loader_output& out, std::size_t ready_chunks)
      : c_(c),
        rule_(rule),
        ready_chunks_(ready_chunks),
        pc_to_entry_(out.pc_to_entry_after_load()),
        small_pointer_(out.small_pointer_size()),
        large_pointer_(out.large_pointer_size()) {}

  void status_line(std::string_view text) override { add_text(job_kind::status, text); }
  void execute_command_line(std::string_view line) override { add_text(job_kind::command, line); }
  std::uint32_t put_debug_file(std::string_view path, bool search) override {
    if (refused_now()) return 0;
    add_text(job_kind::file, path, search ? 1 : 0);
    return ++files_given_;
  }
  bool put_debug_line(std::uint32_t address, std::uint32_t file, std::uint32_t line) override {
    if (refused_now()) return false;
    add(current(), {job_kind::line, address, file, line});
    return true;
  }
  bool put_debug_type(const debug_type_draft& type) override {
    if (refused_now()) return false;
    batch& b = current();
    if (b.type_count < b.types.size())
      b.types[b.type_count] = type;
    else {
      room_for_one_more(b.types);
      b.types.push_back(type);
    }
    add(b, {job_kind::type, static_cast<std::uint32_t>(b.type_count++)});
    return true;
  }
  void last_type_stored() override { add(current(), {job_kind::last_type}); }
  const debug_symbol_record* put_debug_symbol(const symbol_draft& symbol) override {
    if (refused_now()) return nullptr;
    std::size_t size = symbol.name.size() + (symbol.more ? symbol.more->bytes.size() : 0);
    for (const extra_info_data& e : symbol.extra_info) size += e.data.size();
    for (const location_list_type& l : symbol.location_list) size += l.expression.size() + l.frame_base_expression.size();
    batch& b = room_for(size);
    symbol_job& s = b.symbols.emplace_back(symbol, b.extras.size(), b.locations.size());
    s.fields.name = b.bytes.keep(symbol.name);
    if (symbol.more) s.fields.more->bytes = b.bytes.keep(symbol.more->bytes);
    for (const extra_info_data& e : symbol.extra_info) b.extras.push_back({e.kind, b.bytes.keep(e.data)});
    for (const location_list_type& l : symbol.location_list) {
      location_list_type& entry = b.locations.emplace_back(l);
      entry.expression = b.bytes.keep(l.expression);
      entry.frame_base_expression = b.bytes.keep(l.frame_base_expression);
    }
    add(b, {job_kind::symbol, static_cast<std::uint32_t>(b.symbols.size() - 1)});
    return &handle_;
  }
  bool put_debug_address(std::uint32_t address, const debug_symbol_record* symbol) override {
    if (refused_now()) return false;
    // Only the handle of the symbol given last names a record the calling thread knows.
    if (symbol != &handle_) return false;
    add(current(), {job_kind::address, address});
    return true;
  }
  // Kept by the calling thread too, so that what stays after the passes is not made here.
  void put_formal_parameter(std::string_view function_name, std::string_view parameter_name) override {
    batch& b = room_for(function_name.size() + parameter_name.size());
    const std::uint32_t at = static_cast<std::uint32_t>(b.bytes.size());
    b.bytes.keep(function_name);
    b.bytes.keep(parameter_name);
    add(b, {job_kind::formal_parameter, at, static_cast<std::uint32_t>(function_name.size()),
            static_cast<std::uint32_t>(parameter_name.size())});
  }
  void set_compiler_kind(std::uint8_t kind) override { add(current(), {job_kind::compiler_kind, kind}); }
  bool pc_to_entry_after_load() override { return pc_to_entry_; }
  std::uint8_t small_pointer_size() override { return small_pointer_; }
  std::uint8_t large_pointer_size() override { return large_pointer_; }

  // Hands over what is left; with nothing to hand over, nothing happens. Out of line, like
  // take_spare.
  [[gnu::noinline]] void hand_over() {
    if (current_ == nullptr || current_->empty()) return;
    std::unique_lock lock(c_.m);
    if (c_.stopped) throw pipeline_stopped{};
    c_.given.push_back(std::move(current_));
    c_.changed.notify_all();
  }

 private:
  bool refused_now() const { return rule_ == refusal_rule::stop_at_refusal && c_.refused.load(); }
  batch& current() {
    if (current_ == nullptr) take_spare();
    return *current_;
  }
  // Once a batch: out of the stores' way, so that they stay small.
  [[gnu::noinline]] void take_spare() {
    std::unique_lock lock(c_.m);
    // Ahead of the calling thread, the work readies the pages its records take next instead of
    // waiting, a few chunks at a time, so that it looks again soon.
    while (ready_chunks_ != 0 && c_.spare.empty() && !c_.stopped) {
      lock.unlock();
      const bool made = ready_region_chunks(ready_chunks_, kChunksReadiedAtOnce);
      lock.lock();
      if (!made) break;
    }
    c_.changed.wait(lock, [&] { return !c_.spare.empty() || c_.stopped; });
    if (c_.stopped) throw pipeline_stopped{};
    current_ = std::move(c_.spare.back());
    c_.spare.pop_back();
  }
  // The batch with room for a job's bytes: what is viewed already stays where it is.
  batch& room_for(std::size_t size) {
    batch* b = &current();
    if (size > b->bytes.room()) {
      if (!b->empty()) {
        hand_over();
        b = &current();
      }
      if (size > b->bytes.room()) b->bytes.grow(size);
    }
    return *b;
  }
  void add(batch& b, const job& j) {
    b.jobs[b.job_count++] = j;
    if (b.full()) hand_over();
  }
  void add_text(job_kind kind, std::string_view text, std::uint32_t flag = 0) {
    batch& b = room_for(text.size());
    const std::uint32_t at = static_cast<std::uint32_t>(b.bytes.size());
    b.bytes.keep(text);
    add(b, {kind, at, static_cast<std::uint32_t>(text.size()), flag});
  }

  channel& c_;
  refusal_rule rule_;
  std::size_t ready_chunks_;
  bool pc_to_entry_;
  std::uint8_t small_pointer_;
  std::uint8_t large_pointer_;
  std::unique_ptr<batch> current_;
  debug_symbol_record handle_;
  std::uint32_t files_given_ = 0;
};

// The calling thread's side: applies one batch to the output, in order.
class batch_applier {
 public:
  batch_applier(channel& c, refusal_rule rule, loader_output& out) : c_(c), rule_(rule), out_(out) {}

  void apply(batch& b) {
    const std::span<const job> jobs = b.given_jobs();
    look_ahead(b, jobs, 0);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (i % kLookAhead == 0) look_ahead(b, jobs, i + kLookAhead);
      const job& j = jobs[i];
      if (!dropping_)
        apply(b, j);
      else
        drop(j);
    }
    put_lines();
  }

  bool refused_a_file() const { return refused_a_file_; }
  std::vector<std::uint32_t> take_file_numbers() { return std::move(file_numbers_); }

 private:
  // The jobs and what they view were written on the other core, and a symbol's store begins
  // with a random read of the name table, a miss on a large program. Before a group of jobs is
  // applied, the next group's symbol names are hashed and their slots read (plain loads, which
  // miss together), its texts are fetched, and the jobs of the group after it.
  static constexpr std::size_t kLookAhead = 64;
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kJobsPerLine = kLine / sizeof(job);
  void look_ahead(batch& b, std::span<const job> jobs, std::size_t from) {
    const std::size_t next = from + kLookAhead;
    for (std::size_t k = next; k < std::min(next + kLookAhead, jobs.size()); k += kJobsPerLine)
      __builtin_prefetch(&jobs[k]);
    if (dropping_ || from >= jobs.size()) return;
    std::array<std::uint32_t, kLookAhead> tags;
    std::size_t count = 0;
    for (const job& j : jobs.subspan(from, std::min(kLookAhead, jobs.size() - from))) {
      switch (j.kind) {
        case job_kind::symbol: {
          // Hashed here, as the reading thread is the longer one of pass 1; the builders take
          // the tag with the symbol.
          symbol_draft& fields = b.symbols[j.a].fields;
          if (!fields.name_tag) fields.name_tag = symbol_name_tag(fields.name);
          tags[count++] = *fields.name_tag;
          break;
        }
        case job_kind::status:
        case job_kind::command:
        case job_kind::file:
        case job_kind::formal_parameter:
          __builtin_prefetch(b.bytes.at(j.a));
          break;
        default:
          break;
      }
    }
    if (count > 0) out_.symbols_ahead({tags.data(), count});
  }
  // Lines come in long runs: they are given to the output a run at a time, before any job
  // that is not a line.
  static constexpr std::size_t kLinesAtOnce = 256;
  void add_line(const job& j) {
    // A number the run gave stands for the one the output gave; any other goes as it is.
    const std::uint32_t file = j.b >= 1 && j.b <= file_numbers_.size() ? file_numbers_[j.b - 1] : j.b;
    lines_[line_count_++] = {j.a, file, j.c};
    if (line_count_ == kLinesAtOnce) put_lines();
  }
  void put_lines() {
    std::span<const debug_line_row> rows(lines_.data(), line_count_);
    line_count_ = 0;
    while (!rows.empty() && !dropping_) {
      const std::size_t stored = out_.put_debug_lines(rows);
      if (stored == rows.size()) break;
      refuse();
      rows = rows.subspan(stored + 1);
    }
  }
  void refuse(bool file = false) {
    {
      std::lock_guard lock(c_.m);
      if (!c_.refused) refused_a_file_ = file;
      c_.refused = true;
    }
    if (rule_ == refusal_rule::stop_at_refusal) dropping_ = true;
  }
  void drop(const job& j) {
    if (j.kind == job_kind::file) file_numbers_.push_back(0);  // dropped like the stores after the refusal
  }
  void apply(batch& b, const job& j) {
    if (j.kind != job_kind::line) {
      if (line_count_ != 0) put_lines();
      if (dropping_) {
        drop(j);
        return;
      }
    }
    switch (j.kind) {
      case job_kind::symbol: {
        symbol_job& s = b.symbols[j.a];
        s.fields.extra_info = {b.extras.data() + s.extra_at, s.extra_count};
        s.fields.location_list = {b.locations.data() + s.locations_at, s.locations_count};
        last_symbol_ = out_.put_debug_symbol(s.fields);
        if (last_symbol_ == nullptr) refuse();
        break;
      }
      case job_kind::address:
        // A refused symbol gets no address record, as the pass would not have asked for one.
        if (last_symbol_ == nullptr || !out_.put_debug_address(j.a, last_symbol_)) refuse();
        break;
      case job_kind::type:
        if (!out_.put_debug_type(b.types[j.a])) refuse();
        break;
      case job_kind::line:
        add_line(j);
        break;
      case job_kind::formal_parameter:
        out_.put_formal_parameter(b.bytes.text(j.a, j.b), b.bytes.text(j.a + j.b, j.c));
        break;
      case job_kind::last_type:
        out_.last_type_stored();
        break;
      case job_kind::status:
        out_.status_line(b.bytes.text(j.a, j.b));
        break;
      case job_kind::command:
        out_.execute_command_line(b.bytes.text(j.a, j.b));
        break;
      case job_kind::compiler_kind:
        out_.set_compiler_kind(static_cast<std::uint8_t>(j.a));
        break;
      case job_kind::file: {
        const std::uint32_t number = out_.put_debug_file(b.bytes.text(j.a, j.b), j.c != 0);
        file_numbers_.push_back(number);
        if (number == 0) refuse(true);
        break;
      }
    }
  }

  channel& c_;
  refusal_rule rule_;
  loader_output& out_;
  bool dropping_ = false;
  bool refused_a_file_ = false;
  const debug_symbol_record* last_symbol_ = nullptr;
  std::vector<std::uint32_t> file_numbers_;
  std::array<debug_line_row, kLinesAtOnce> lines_;
  std::size_t line_count_ = 0;
};

// One more batch for the reader, made on the calling thread; without room the run goes on with
// those it has.
void add_spare(channel& c, std::size_t& made) {
  std::unique_ptr<batch> more;
  try {
    more = std::make_unique<batch>();
  } catch (const std::bad_alloc&) {
    made = kBatches;
    return;
  }
  ++made;
  std::lock_guard lock(c.m);
  c.spare.push_back(std::move(more));
  c.changed.notify_all();
}

}  // namespace

pipeline_result run_pipelined(loader_output& out, refusal_rule rule, const pipelined_work& work,
                              std::size_t ready_chunks) {
  channel c;
  // Room for every batch's place, so one made later goes in without failing.
  c.spare.reserve(kBatches);
  for (std::size_t n = 0; n < kFirstBatches; ++n) c.spare.push_back(std::make_unique<batch>());
  std::size_t made = kFirstBatches;
  queued_output queued(c, rule, out, ready_chunks);
  std::uint8_t code = 0;
  std::exception_ptr work_error;
  auto run_work = [&] {
    try {
      code = work(queued);
      queued.hand_over();
    } catch (const pipeline_stopped&) {
    } catch (...) {
      work_error = std::current_exception();
      // What was given before the exception is stored, as it would have been at once.
      try {
        queued.hand_over();
      } catch (...) {
      }
    }
    std::lock_guard lock(c.m);
    c.work_done = true;
    c.changed.notify_all();
  };
  std::thread reader;
  try {
    reader = std::thread(run_work);
  } catch (const std::system_error&) {
    // No second thread: the work stores as it goes.
    pipeline_result alone;
    alone.code = work(out);
    return alone;
  }

  batch_applier applier(c, rule, out);
  std::exception_ptr output_error;
  try {
    for (;;) {
      std::unique_ptr<batch> b;
      {
        std::unique_lock lock(c.m);
        c.changed.wait(lock, [&] { return !c.given.empty() || c.work_done; });
        if (c.given.empty()) break;
        b = std::move(c.given.front());
        c.given.pop_front();
      }
      if (made < kBatches) add_spare(c, made);
      applier.apply(*b);
      b->clear();
      std::lock_guard lock(c.m);
      c.spare.push_back(std::move(b));
      c.changed.notify_all();
    }
  } catch (...) {
    output_error = std::current_exception();
    std::lock_guard lock(c.m);
    c.stopped = true;
    c.changed.notify_all();
  }
  reader.join();
  if (output_error) std::rethrow_exception(output_error);
  if (work_error) std::rethrow_exception(work_error);
  pipeline_result result;
  result.code = code;
  result.refused = c.refused.load();
  result.refused_a_file = applier.refused_a_file();
  result.file_numbers = applier.take_file_numbers();
  return result;
}

}  // namespace qdx
