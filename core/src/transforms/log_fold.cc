// log_field_fold: lines that differ only in their numbers share a template;
// the frame holds the templates once and one short record per line.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the variable that starts at the digit `line[at]`: the match
// that the pattern "0x[0-9a-fA-F]+|[0-9]+" finds there, leftmost-first (the
// first alternative wins wherever it matches, each run as long as it goes).
// A scan rather than a regular-expression engine: one call per number of a
// log would cost far more than the three byte classes it checks.
std::size_t variable_end(std::string_view line, std::size_t at) {
  std::size_t end = at;
  if (line[at] == '0' && at + 2 < line.size() && line[at + 1] == 'x' &&
      is_hex_digit(line[at + 2])) {
    end = at + 3;
    while (end < line.size() && is_hex_digit(line[end])) ++end;
    return end;
  }
  while (end < line.size() && is_digit(line[end])) ++end;
  return end;
}

std::size_t find_digit(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (is_digit(s[i])) return i;
  }
  return std::string_view::npos;
}

void append_decimal(std::uint64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// A decimal non-negative integer, with an optional leading plus sign.
std::optional<std::uint64_t> parse_index(std::string_view field) {
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

enum class Decoded { kOk, kNotAFrame, kTooLong };

using Segments = std::vector<std::string_view>;

// Walks the records (the frame after its table line): the size of the text
// they decode to, or nullopt when one of them is malformed. Appends that
// text to `out` unless it is null.
std::optional<std::size_t> decode_records(std::string_view records,
                                          const std::vector<Segments>& templates,
                                          std::string* out) {
  std::size_t size = 0;
  auto add = [&](std::string_view piece) {
    size = piece.size() > std::numeric_limits<std::size_t>::max() - size
               ? std::numeric_limits<std::size_t>::max()
               : size + piece.size();
    if (out != nullptr) out->append(piece);
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t end = records.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = records.size();
    const std::string_view record = records.substr(pos, end - pos);
    std::size_t field_end = record.find(' ');
    auto index = parse_index(record.substr(0, field_end));
    if (!index || *index >= templates.size()) return std::nullopt;
    const Segments& segments = templates[*index];
    add(segments[0]);
    for (std::size_t s = 1; s < segments.size(); ++s) {
      if (field_end == std::string_view::npos) return std::nullopt;  // too few variables
      const std::size_t field_start = field_end + 1;
      field_end = record.find(' ', field_start);
      add(record.substr(field_start, field_end == std::string_view::npos
                                         ? std::string_view::npos
                                         : field_end - field_start));
      add(segments[s]);
    }
    if (field_end != std::string_view::npos) return std::nullopt;  // too many variables
    if (last) return size;
    pos = end + 1;
  }
}

// Decodes a frame into `out`; kTooLong when the frame is well formed but its
// output would exceed `limit` bytes.
Decoded decode(std::string_view text, std::size_t limit, std::string& out) {
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos || text.substr(0, header_end) != kLogFoldHeader) {
    return Decoded::kNotAFrame;
  }
  const std::size_t pos = header_end + 1;
  std::size_t table_end = text.find('\n', pos);
  if (table_end == std::string_view::npos) table_end = text.size();
  auto parsed = json::parse(text.substr(pos, table_end - pos));
  if (!parsed || !parsed->is_array()) return Decoded::kNotAFrame;
  // Each template split at U+0000 into its segments, kept as views into the
  // parsed table.
  std::vector<Segments> templates;
  templates.reserve(parsed->get_array().size());
  for (const json::Value& entry : parsed->get_array()) {
    if (!entry.is_string()) return Decoded::kNotAFrame;
    std::string_view t(entry.get_string().data(), entry.get_string().size());
    Segments segments;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\0') {
        segments.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    }
    segments.push_back(t.substr(start));
    templates.push_back(std::move(segments));
  }

  out.clear();
  if (table_end == text.size()) return Decoded::kOk;  // no records
  const std::string_view records = text.substr(table_end + 1);
  // The first pass checks every record and sums the output's size, so that
  // a damaged frame is told from one that is merely too large, and the
  // output is allocated once.
  auto size = decode_records(records, templates, nullptr);
  if (!size) return Decoded::kNotAFrame;
  if (*size > limit) return Decoded::kTooLong;
  out.reserve(*size);
  decode_records(records, templates, &out);
  return Decoded::kOk;
}

}  // namespace

std::string fold_log_fields(std::string_view text) {
  if (text.empty()) return std::string();
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::string(text);
  if (!is_valid_utf8(text)) return std::string(text);

  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (lines.size() < 3) return std::string(text);

  std::unordered_map<std::string, std::uint64_t> table;
  std::vector<const std::string*> templates;
  std::string records;
  std::string tmpl;
  std::vector<std::string_view> variables;
  for (std::string_view line : lines) {
    tmpl.clear();
    variables.clear();
    // Every match starts with a digit, and a digit always matches, so the
    // leftmost match starts at the next digit; variable_end finds its end.
    std::size_t pos = 0;
    for (std::size_t at = find_digit(line, 0); at != std::string_view::npos;
         at = find_digit(line, pos)) {
      const std::size_t end = variable_end(line, at);
      tmpl.append(line.substr(pos, at - pos));
      tmpl.push_back('\0');
      variables.push_back(line.substr(at, end - at));
      pos = end;
    }
    tmpl.append(line.substr(pos));
    auto [it, inserted] = table.try_emplace(tmpl, templates.size());
    if (inserted) templates.push_back(&it->first);
    records.push_back('\n');
    append_decimal(it->second, records);
    for (std::string_view v : variables) {
      records.push_back(' ');
      records.append(v);
    }
  }
  if (templates.size() == lines.size()) return std::string(text);

  std::string out;
  out.reserve(kLogFoldHeader.size() + records.size() + text.size() / 2 + 16);
  out.append(kLogFoldHeader);
  out.append("\n[");
  for (std::size_t i = 0; i < templates.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string_literal(*templates[i], out);
  }
  out.push_back(']');
  out.append(records);
  return out;
}

std::string unfold_log_fields(std::string_view text) {
  std::string out;
  if (decode(text, std::numeric_limits<std::size_t>::max(), out) != Decoded::kOk)
    return std::string(text);
  return out;
}

Result<std::string> unfold_log_fields_bounded(std::string_view text, std::size_t max_output) {
  std::string out;
  switch (decode(text, max_output, out)) {
    case Decoded::kOk:
      return out;
    case Decoded::kNotAFrame:
      return std::string(text);
    case Decoded::kTooLong:
      break;
  }
  return make_error(ErrorKind::kInvalidInput,
                    "unfolded text would exceed " + std::to_string(max_output) + " bytes");
}

bool verify_log_field_fold(std::string_view before, std::string_view after) {
  if (!is_valid_utf8(before) || !is_valid_utf8(after)) return false;
  // A decoding longer than `before` cannot equal it, so it is cut short there.
  std::string decoded;
  switch (decode(after, before.size(), decoded)) {
    case Decoded::kOk:
      return decoded == before;
    case Decoded::kNotAFrame:
      return after == before;  // unfolds to itself
    case Decoded::kTooLong:
      return false;
  }
  return false;
}

}  // namespace quillmere
