#include "commands/tokenizer.h"

#include <array>
#include <cctype>
#include <string_view>

#include "commands/command_tables.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"

namespace qdx {

namespace {

constexpr char kCommentMark = ';';
constexpr std::int32_t kExtraParametersError = 40;
// A REM line may carry any number of words without the extra-parameters warning.
constexpr std::string_view kRemarkWord = "REM";

struct tokenizer_state {
  std::int32_t code = kCommandNotFound;
  std::array<command_word, kMaxCommandWords> words{};
  std::array<std::int32_t, kMaxCommandWords> lengths{};
  std::int32_t count = 0;
  short_string line;
  std::string raw_line;
  padded_line padded;
};

constinit unit_state<tokenizer_state> state_holder;

tokenizer_state& st() {
  return *state_holder;
}
const command_word kNoWord;

bool valid_word_number(std::int32_t n) {
  return n >= 1 && n <= kMaxCommandWords;
}

std::size_t slot(std::int32_t n) {
  return static_cast<std::size_t>(n - 1);
}

// Classified on the upper-case form, so a-z count with A-Z, while "{", "|", "}", the grave
// accent and everything above "~" separate.
bool is_word_character(char c) {
  unsigned char u = static_cast<unsigned char>(upper_char(c));
  if (u >= '0' && u <= '9') return true;
  if (u >= 'A' && u <= 'Z') return true;
  switch (u) {
    case '!':
    case '$':
    case '%':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

// A C++ operator function's name goes on through the separators an operator is spelt with
// (`operator+=`, `operator<<`, `operator,`), which would leave another operator's name.
bool continues_operator_name(char c, std::string_view word) {
  constexpr std::string_view kOperator = "operator";
  if (c != '=' && c != '<' && c != ',' && c != '|') return false;
  if (!word.starts_with(kOperator)) return false;
  if (word.size() == kOperator.size()) return true;
  const unsigned char next = static_cast<unsigned char>(word[kOperator.size()]);
  return std::isalnum(next) == 0 && next != '_';
}

padded_line pad_to_columns(std::string_view text) {
  return padded_line(pad_right(text.substr(0, std::min(text.size(), kCommandColumns)),
                               static_cast<int>(kCommandColumns))
                         .view());
}

template <typename NameOf, typename CodeOf>
void look_up(std::string_view word, std::int32_t rows, NameOf name_of, CodeOf code_of,
             bool with_underscore) {
  if (st().code != kCommandNotFound) return;
  for (std::int32_t r = 1; r <= rows; ++r) {
    short_string name = trim_both(name_of(r).view());
    bool match = with_underscore
                     ? (!name.empty() && name[0] == '_' && name.view().substr(1) == word)
                     : name.view() == word;
    if (match) st().code = code_of(r);
  }
}

}  // namespace

std::int32_t command_code() {
  return st().code;
}

void set_command_code(std::int32_t code) {
  st().code = code;
}

const command_word& command_words(std::int32_t n) {
  return valid_word_number(n) ? st().words[slot(n)] : kNoWord;
}

void set_command_word(std::int32_t n, std::string_view text) {
  if (valid_word_number(n)) st().words[slot(n)] = command_word(text);
}

std::int32_t command_word_lengths(std::int32_t n) {
  return valid_word_number(n) ? st().lengths[slot(n)] : 0;
}

void set_command_word_length(std::int32_t n, std::int32_t length) {
  if (valid_word_number(n)) st().lengths[slot(n)] = length;
}

std::int32_t command_word_count() {
  return st().count;
}

void set_command_word_count(std::int32_t count) {
  st().count = count;
}

const short_string& command_line() {
  return st().line;
}

const std::string& command_raw_line() {
  return st().raw_line;
}

const padded_line& command_line_padded() {
  return st().padded;
}

void parse_command_line(const short_string& line, std::string_view raw) {
  st().line = line;
  st().raw_line = std::string(raw);
  std::string_view text = line.view();
  std::size_t comment = text.find(kCommentMark);
  if (comment != std::string_view::npos && comment > 0) text = text.substr(0, comment);
  tokenize_command_line(short_string(pad_to_columns(text).view()));
}

void tokenize_command_line(const short_string& line) {
  padded_line padded = pad_to_columns(line.view());
  // Words the line does not reach are emptied too, so no handler sees a word of an older line.
  st().words.fill(command_word());
  st().lengths.fill(0);
  std::int32_t started = 1;
  bool extra_word = false;
  bool in_word = false;
  for (std::size_t i = 0; i < padded.size(); ++i) {
    char c = padded[i];
    std::size_t current = static_cast<std::size_t>(started - 1);
    const bool joins = is_word_character(c) ||
                       (in_word && started <= kMaxCommandWords && continues_operator_name(c, st().words[current].view()));
    in_word = joins;
    if (joins) {
      if (started > kMaxCommandWords) {
        extra_word = true;
        break;
      }
      if (static_cast<std::size_t>(st().lengths[current]) < kMaxWordLength) {
        st().words[current] += c;
        ++st().lengths[current];
      }
    } else if (started <= kMaxCommandWords && st().lengths[current] > 0) {
      ++started;
    }
  }
  if (extra_word && trim_both(st().words[0].view()).view() != kRemarkWord)
    show_error(kExtraParametersError);

  st().count = 0;
  for (std::int32_t n = 1; n <= kMaxCommandWords; ++n)
    if (st().lengths[slot(n)] > 0) ++st().count;

  st().code = kCommandNotFound;
  st().words[0] = command_word(upper_case(st().words[0].view()).view());
  short_string word = trim_both(st().words[0].view());
  look_up(word.view(), specific_command_rows(), specific_command_name, specific_command_code,
          false);
  look_up(word.view(), specific_command_rows(), specific_command_name, specific_command_code, true);
  look_up(word.view(), general_command_rows(), general_command_name, general_command_code, false);
  look_up(word.view(), general_command_rows(), general_command_name, general_command_code, true);

  st().padded = padded;
  for (std::int32_t n = 1; n <= st().count; ++n)
    st().words[slot(n)] = command_word(trim_both(st().words[slot(n)].view()).view());
}

command_word next_raw_word(std::int32_t start_column) {
  std::string_view text = st().padded.view();
  std::size_t i = start_column > 0 ? static_cast<std::size_t>(start_column - 1) : 0;
  auto is_gap = [](char c) { return c == ' ' || c == '\t'; };
  while (i < text.size() && is_gap(text[i])) ++i;
  std::size_t start = i;
  while (i < text.size() && !is_gap(text[i])) ++i;
  return command_word(text.substr(std::min(start, text.size()), i - std::min(start, text.size())));
}

void tokenizer_init() {
  state_holder.create();
}

void tokenizer_fini() {
  state_holder.release();
}

}  // namespace qdx
