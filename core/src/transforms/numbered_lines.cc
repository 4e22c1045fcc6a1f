// The numbered-lines form: runs of consecutively numbered lines stated once.
#include "quillmere/numbered_lines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

constexpr std::size_t kMinRun = 4;
constexpr std::size_t kMaxDigits = 18;
constexpr std::uint64_t kMaxWidth = 64;
constexpr std::size_t kMaxSeparator = 8;
// Longest first, so that " | " is not read as a space.
constexpr std::array<std::string_view, 5> kSeparators = {" | ", "\xE2\x86\x92", ":", "\t", "|"};

struct Run {
  std::size_t start = 0;  // first line
  std::size_t count = 0;
  std::uint64_t first = 0;
  std::size_t width = 0;
  std::string_view separator;
};

std::size_t digit_count(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

void append_prefix(std::uint64_t n, std::size_t width, std::string_view separator,
                   std::string& out) {
  const std::size_t digits = digit_count(n);
  if (digits < width) out.append(width - digits, ' ');
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
  out.append(separator);
}

struct Numbered {
  std::uint64_t number = 0;
  std::size_t width = 0;  // 0: not padded
  std::string_view separator;
  std::size_t prefix = 0;  // bytes
};

// The number prefix of `line`, when it has one that append_prefix writes
// back byte for byte.
std::optional<Numbered> numbered(std::string_view line) {
  std::size_t p = 0;
  while (p < line.size() && line[p] == ' ') ++p;
  const std::size_t spaces = p;
  const std::size_t digits_begin = p;
  while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
  const std::size_t digits = p - digits_begin;
  if (digits == 0 || digits > kMaxDigits) return std::nullopt;
  if (digits > 1 && line[digits_begin] == '0') return std::nullopt;  // written back without zeros
  std::uint64_t n = 0;
  std::from_chars(line.data() + digits_begin, line.data() + p, n);
  for (std::string_view sep : kSeparators) {
    if (line.substr(p).starts_with(sep)) {
      return Numbered{n, spaces > 0 ? spaces + digits : 0, sep, p + sep.size()};
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative(const json::Value& v) {
  if (json::number_kind(v) != json::NumberKind::kNonNegativeInteger) return std::nullopt;
  if (v.is_int64()) return static_cast<std::uint64_t>(v.as_int64());
  return v.as_uint64();
}

}  // namespace

std::optional<std::string> strip_line_numbers(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }

  std::vector<Run> runs;
  std::vector<std::size_t> prefix(lines.size(), 0);  // bytes to drop from each line
  std::optional<Run> current;
  std::string expected;
  auto close = [&] {
    if (current && current->count >= kMinRun) runs.push_back(*current);
    current.reset();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto num = numbered(lines[i]);
    if (num && current && num->separator == current->separator &&
        current->first + current->count == num->number) {
      // The prefix this run would write must be the line's own.
      expected.clear();
      append_prefix(num->number, current->width, current->separator, expected);
      if (lines[i].starts_with(expected)) {
        ++current->count;
        continue;
      }
    }
    close();
    if (num) current = Run{i, 1, num->number, num->width, num->separator};
  }
  close();
  if (runs.empty()) return std::nullopt;

  std::string out(kNumberedLinesHeader);
  out.append("\n[");
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    if (r > 0) out.push_back(',');
    out.push_back('[');
    out.append(std::to_string(run.start)).push_back(',');
    out.append(std::to_string(run.count)).push_back(',');
    out.append(std::to_string(run.first)).push_back(',');
    out.append(std::to_string(run.width)).push_back(',');
    json::append_string_literal(run.separator, out);
    out.push_back(']');
    for (std::size_t k = 0; k < run.count; ++k) {
      expected.clear();
      append_prefix(run.first + k, run.width, run.separator, expected);
      prefix[run.start + k] = expected.size();
    }
  }
  out.append("]\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i].substr(prefix[i]));
  }
  return out;
}

Result<std::optional<std::string>> restore_line_numbers(std::string_view text,
                                                        std::size_t max_output) {
  const std::optional<std::string> not_lines;
  auto form = read_form_table(text, kNumberedLinesHeader);
  if (!form) return not_lines;
  const std::string_view body = form->body;
  std::size_t line_count = 1;
  for (char c : body) line_count += c == '\n' ? 1 : 0;

  std::vector<Run> runs;
  std::size_t next_free = 0;
  std::size_t size = body.size();
  for (const json::Value& entry : form->table) {
    if (!entry.is_array() || entry.get_array().size() != 5) return not_lines;
    const json::Array& a = entry.get_array();
    auto start = non_negative(a[0]);
    auto count = non_negative(a[1]);
    auto first = non_negative(a[2]);
    auto width = non_negative(a[3]);
    if (!start || !count || !first || !width || !a[4].is_string()) return not_lines;
    const std::string_view sep(a[4].get_string().data(), a[4].get_string().size());
    if (*count == 0 || *width > kMaxWidth || sep.size() > kMaxSeparator) return not_lines;
    if (*start < next_free || *start > line_count || *count > line_count - *start) {
      return not_lines;
    }
    if (*first > std::numeric_limits<std::uint64_t>::max() - *count) return not_lines;
    runs.push_back({static_cast<std::size_t>(*start), static_cast<std::size_t>(*count), *first,
                    static_cast<std::size_t>(*width), sep});
    next_free = static_cast<std::size_t>(*start + *count);
    // The prefixes' bytes: every line of the run has at least `width` bytes
    // of number and its separator; longer numbers add their extra digits.
    for (std::uint64_t k = 0; k < *count; ++k) {
      const std::size_t digits = digit_count(*first + k);
      size += std::max<std::size_t>(digits, static_cast<std::size_t>(*width)) + sep.size();
      if (size > max_output) {
        return make_error(ErrorKind::kInvalidInput,
                          "restored text would exceed " + std::to_string(max_output) + " bytes");
      }
    }
  }

  std::string out;
  out.reserve(size);
  std::size_t line = 0;
  std::size_t run = 0;
  for (std::size_t pos = 0;; ++line) {
    while (run < runs.size() && line >= runs[run].start + runs[run].count) ++run;
    if (run < runs.size() && line >= runs[run].start) {
      append_prefix(runs[run].first + (line - runs[run].start), runs[run].width,
                    runs[run].separator, out);
    }
    const std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) {
      out.append(body.substr(pos));
      break;
    }
    out.append(body.substr(pos, end + 1 - pos));
    pos = end + 1;
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace quillmere
