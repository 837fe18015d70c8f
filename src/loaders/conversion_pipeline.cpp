#include "loaders/conversion_pipeline.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qdx {

namespace {

// A batch is handed over when it holds this many jobs or bytes; a few batches circulate, so the
// reader runs at most that far ahead. Their room is made by the calling thread, once: memory
// the reader's thread takes stays with that thread's allocator, where the database cannot use it.
constexpr std::size_t kJobsPerBatch = 1024;
constexpr std::size_t kBytesPerBatch = 64 * 1024;
constexpr std::size_t kBatches = 4;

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

struct job {
  job_kind kind = job_kind::status;
  std::uint32_t index = 0;  // into the batch's list of its kind, or where its text begins
  std::uint32_t value = 0;  // an address record's address, a text's size, a compiler kind
};

// A place in the batch's bytes; the bytes may move while the batch fills.
struct byte_run {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

struct symbol_job {
  symbol_draft fields;  // its views empty; the runs below hold their bytes
  byte_run name;
  byte_run more;
  std::uint32_t extra_at = 0;
  std::uint32_t extra_count = 0;
  std::uint32_t locations_at = 0;
  std::uint32_t locations_count = 0;
};

struct extra_job {
  std::uint16_t kind = 0;
  byte_run data;
};

struct location_job {
  location_list_type entry;  // its expressions empty
  byte_run expression;
  byte_run frame_base_expression;
};

struct parameter_job {
  byte_run function;
  byte_run parameter;
};

struct line_job {
  std::uint32_t address = 0;
  std::uint32_t file = 0;
  std::uint32_t line = 0;
};

struct batch {
  batch() {
    jobs.reserve(kJobsPerBatch);
    symbols.reserve(kJobsPerBatch);
    extras.reserve(kJobsPerBatch);
    // A name and a few bytes of location per symbol mostly; a long last text may go past.
    bytes.reserve(kBytesPerBatch + 1024);
  }

  std::vector<job> jobs;
  std::vector<symbol_job> symbols;
  std::vector<extra_job> extras;
  std::vector<location_job> locations;
  std::vector<debug_type_draft> types;
  std::vector<line_job> lines;
  std::vector<parameter_job> parameters;
  std::vector<std::uint8_t> bytes;

  bool full() const { return jobs.size() >= kJobsPerBatch || bytes.size() >= kBytesPerBatch; }
  // Emptied for the next round, keeping its room.
  void clear() {
    jobs.clear();
    symbols.clear();
    extras.clear();
    locations.clear();
    types.clear();
    lines.clear();
    parameters.clear();
    bytes.clear();
  }
  byte_run keep(std::span<const std::uint8_t> data) {
    const byte_run run{static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return run;
  }
  byte_run keep(std::string_view text) {
    return keep(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::span<const std::uint8_t> bytes_of(byte_run run) const { return {bytes.data() + run.at, run.size}; }
  std::string_view text_of(byte_run run) const {
    return {reinterpret_cast<const char*>(bytes.data()) + run.at, run.size};
  }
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
  queued_output(channel& c, refusal_rule rule, loader_output& out)
      : c_(c),
        rule_(rule),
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
    current().lines.push_back({address, file, line});
    add(job_kind::line, static_cast<std::uint32_t>(current().lines.size() - 1));
    return true;
  }
  bool put_debug_type(const debug_type_draft& type) override {
    if (refused_now()) return false;
    current().types.push_back(type);
    add(job_kind::type, static_cast<std::uint32_t>(current().types.size() - 1));
    return true;
  }
  void last_type_stored() override { add(job_kind::last_type, 0); }
  const debug_symbol_record* put_debug_symbol(const symbol_draft& symbol) override {
    if (refused_now()) return nullptr;
    batch& b = current();
    symbol_job s;
    s.fields = symbol;
    s.fields.more.reset();
    s.fields.extra_info = {};
    s.fields.location_list = {};
    s.fields.name = {};
    s.name = b.keep(symbol.name);
    if (symbol.more) {
      s.fields.more = symbol_more_data{symbol.more->more_length, symbol.more->more_flag, {}};
      s.more = b.keep(symbol.more->bytes);
    }
    s.extra_at = static_cast<std::uint32_t>(b.extras.size());
    s.extra_count = static_cast<std::uint32_t>(symbol.extra_info.size());
    for (const extra_info_data& e : symbol.extra_info) b.extras.push_back({e.kind, b.keep(e.data)});
    s.locations_at = static_cast<std::uint32_t>(b.locations.size());
    s.locations_count = static_cast<std::uint32_t>(symbol.location_list.size());
    for (const location_list_type& l : symbol.location_list) {
      location_job entry{l, b.keep(l.expression), b.keep(l.frame_base_expression)};
      entry.entry.expression = {};
      entry.entry.frame_base_expression = {};
      b.locations.push_back(entry);
    }
    b.symbols.push_back(s);
    add(job_kind::symbol, static_cast<std::uint32_t>(b.symbols.size() - 1));
    return &handle_;
  }
  bool put_debug_address(std::uint32_t address, const debug_symbol_record* symbol) override {
    if (refused_now()) return false;
    // Only the handle of the symbol given last names a record the calling thread knows.
    if (symbol != &handle_) return false;
    add(job_kind::address, 0, address);
    return true;
  }
  // Kept by the calling thread too, so that what stays after the passes is not made here.
  void put_formal_parameter(std::string_view function_name, std::string_view parameter_name) override {
    batch& b = current();
    b.parameters.push_back({b.keep(function_name), b.keep(parameter_name)});
    add(job_kind::formal_parameter, static_cast<std::uint32_t>(b.parameters.size() - 1));
  }
  void set_compiler_kind(std::uint8_t kind) override { add(job_kind::compiler_kind, 0, kind); }
  bool pc_to_entry_after_load() override { return pc_to_entry_; }
  std::uint8_t small_pointer_size() override { return small_pointer_; }
  std::uint8_t large_pointer_size() override { return large_pointer_; }

  // Hands over what is left; with nothing to hand over, nothing happens.
  void hand_over() {
    if (current_ == nullptr || current_->jobs.empty()) return;
    std::unique_lock lock(c_.m);
    if (c_.stopped) throw pipeline_stopped{};
    c_.given.push_back(std::move(current_));
    c_.changed.notify_all();
  }

 private:
  bool refused_now() const { return rule_ == refusal_rule::stop_at_refusal && c_.refused.load(); }
  batch& current() {
    if (current_ == nullptr) {
      std::unique_lock lock(c_.m);
      c_.changed.wait(lock, [&] { return !c_.spare.empty() || c_.stopped; });
      if (c_.stopped) throw pipeline_stopped{};
      current_ = std::move(c_.spare.back());
      c_.spare.pop_back();
    }
    return *current_;
  }
  void add(job_kind kind, std::uint32_t index, std::uint32_t value = 0) {
    batch& b = current();
    b.jobs.push_back({kind, index, value});
    if (b.full()) hand_over();
  }
  void add_text(job_kind kind, std::string_view text, std::uint32_t flag = 0) {
    const byte_run run = current().keep(text);
    // A file's text carries its search flag in the top bit of its size.
    add(kind, run.at, run.size | (flag << 31));
  }

  channel& c_;
  refusal_rule rule_;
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

  void apply(const batch& b) {
    for (const job& j : b.jobs) {
      if (!dropping_)
        apply(b, j);
      else if (j.kind == job_kind::file)
        file_numbers_.push_back(0);  // dropped like the stores after the refusal
    }
  }

  bool refused_a_file() const { return refused_a_file_; }
  std::vector<std::uint32_t> take_file_numbers() { return std::move(file_numbers_); }

 private:
  void refuse(bool file = false) {
    {
      std::lock_guard lock(c_.m);
      if (!c_.refused) refused_a_file_ = file;
      c_.refused = true;
    }
    if (rule_ == refusal_rule::stop_at_refusal) dropping_ = true;
  }
  void apply(const batch& b, const job& j) {
    switch (j.kind) {
      case job_kind::symbol: {
        const symbol_job& s = b.symbols[j.index];
        symbol_draft d = s.fields;
        d.name = b.text_of(s.name);
        if (d.more) d.more->bytes = b.bytes_of(s.more);
        extras_.clear();
        for (std::uint32_t n = 0; n < s.extra_count; ++n) {
          const extra_job& e = b.extras[s.extra_at + n];
          extras_.push_back({e.kind, b.bytes_of(e.data)});
        }
        d.extra_info = extras_;
        locations_.clear();
        for (std::uint32_t n = 0; n < s.locations_count; ++n) {
          const location_job& l = b.locations[s.locations_at + n];
          location_list_type entry = l.entry;
          entry.expression = b.bytes_of(l.expression);
          entry.frame_base_expression = b.bytes_of(l.frame_base_expression);
          locations_.push_back(entry);
        }
        d.location_list = locations_;
        last_symbol_ = out_.put_debug_symbol(d);
        if (last_symbol_ == nullptr) refuse();
        break;
      }
      case job_kind::address:
        // A refused symbol gets no address record, as the pass would not have asked for one.
        if (last_symbol_ == nullptr || !out_.put_debug_address(j.value, last_symbol_)) refuse();
        break;
      case job_kind::type:
        if (!out_.put_debug_type(b.types[j.index])) refuse();
        break;
      case job_kind::line: {
        const line_job& l = b.lines[j.index];
        // A number the run gave stands for the one the output gave; any other goes as it is.
        const std::uint32_t file =
            l.file >= 1 && l.file <= file_numbers_.size() ? file_numbers_[l.file - 1] : l.file;
        if (!out_.put_debug_line(l.address, file, l.line)) refuse();
        break;
      }
      case job_kind::formal_parameter: {
        const parameter_job& p = b.parameters[j.index];
        out_.put_formal_parameter(b.text_of(p.function), b.text_of(p.parameter));
        break;
      }
      case job_kind::last_type:
        out_.last_type_stored();
        break;
      case job_kind::status:
        out_.status_line(b.text_of({j.index, j.value}));
        break;
      case job_kind::command:
        out_.execute_command_line(b.text_of({j.index, j.value}));
        break;
      case job_kind::compiler_kind:
        out_.set_compiler_kind(static_cast<std::uint8_t>(j.value));
        break;
      case job_kind::file: {
        const std::uint32_t number =
            out_.put_debug_file(b.text_of({j.index, j.value & 0x7FFFFFFFu}), (j.value >> 31) != 0);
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
  std::vector<extra_info_data> extras_;
  std::vector<location_list_type> locations_;
};

}  // namespace

pipeline_result run_pipelined(loader_output& out, refusal_rule rule, const pipelined_work& work) {
  channel c;
  for (std::size_t n = 0; n < kBatches; ++n) c.spare.push_back(std::make_unique<batch>());
  queued_output queued(c, rule, out);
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
