// log_field_fold: lines that differ only in their numbers share a template;
// the frame holds the templates once and one short record per line. A number
// that is the same on every line of a template is written into the template,
// and a template is split by a number that takes only a few values when the
// records it shortens pay for the extra templates.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t find_digit(std::string_view s, std::size_t from) {
  // Eight bytes at a time: a byte is a digit when it XOR "0" is below 10.
  // The lowest byte flagged is always a true one (a borrow only reaches the
  // bytes above it), and the lowest byte comes first in memory on the
  // little-endian machines this is built for.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      const std::uint64_t t = x ^ (kOnes * '0');
      const std::uint64_t m = (t - kOnes * 10) & ~t & (kOnes * 0x80);
      if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
    }
  }
  for (; i < s.size(); ++i) {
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

// Whether a record starts as a template's record does (its index), rather
// than as a line written as it stands.
bool starts_index(std::string_view record) {
  return !record.empty() && (is_digit(record[0]) || record[0] == '+');
}

using Segments = std::vector<std::string_view>;

// Where decoded text goes: appended to `out`, or compared with `expected`
// as it comes (so that checking a fold needs no copy of what it unfolds
// to), or nowhere.
struct Sink {
  std::string* out = nullptr;
  std::optional<std::string_view> expected;
  std::size_t at = 0;   // how much of `expected` has been compared
  bool matches = true;  // whether all of it agreed

  void put(std::string_view piece) {
    if (out != nullptr) out->append(piece);
    if (!expected || !matches) return;
    if (piece.size() > expected->size() - at || expected->substr(at, piece.size()) != piece) {
      matches = false;
      return;
    }
    at += piece.size();
  }
};

// Walks the records (the frame after its table line): the size of the text
// they decode to, or nullopt when one of them is malformed. Puts that text
// into `sink` unless it is null.
std::optional<std::size_t> decode_records(std::string_view records,
                                          const std::vector<Segments>& templates, bool literals,
                                          Sink* sink) {
  std::size_t size = 0;
  auto add = [&](std::string_view piece) {
    size = piece.size() > std::numeric_limits<std::size_t>::max() - size
               ? std::numeric_limits<std::size_t>::max()
               : size + piece.size();
    if (sink != nullptr) sink->put(piece);
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t end = records.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = records.size();
    const std::string_view record = records.substr(pos, end - pos);
    if (literals && (record.empty() || !starts_index(record))) {
      add(record);  // a line written as it stands
      add("\n");
      if (last) return size;
      pos = end + 1;
      continue;
    }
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

// Decodes a frame into `sink`; kTooLong when the frame is well formed but
// its output would exceed `limit` bytes.
Decoded decode(std::string_view text, std::size_t limit, Sink& sink) {
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return Decoded::kNotAFrame;
  const std::string_view header = text.substr(0, header_end);
  if (header != kLogFoldHeader && header != kLogFoldHeader2) return Decoded::kNotAFrame;
  const bool literals = header == kLogFoldHeader2;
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

  if (table_end == text.size()) return Decoded::kOk;  // no records
  const std::string_view records = text.substr(table_end + 1);
  // The first pass checks every record and sums the output's size, so that
  // a damaged frame is told from one that is merely too large, and the
  // output is allocated once.
  auto size = decode_records(records, templates, literals, nullptr);
  if (!size) return Decoded::kNotAFrame;
  if (*size > limit) return Decoded::kTooLong;
  if (sink.out != nullptr) sink.out->reserve(*size);
  decode_records(records, templates, literals, &sink);
  return Decoded::kOk;
}

Decoded decode(std::string_view text, std::size_t limit, std::string& out) {
  out.clear();
  Sink sink;
  sink.out = &out;
  return decode(text, limit, sink);
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The variables of every line of a log, as offset in their line and
// length: four bytes each where every line is shorter than 64 KiB, a quarter
// of what a string_view takes (a long line makes them string_views). They
// are kept in blocks, so that the table never stands twice in memory while
// it grows.
class Spans {
 public:
  explicit Spans(bool wide) : wide_(wide) {}

  void push_back(std::string_view line, std::string_view v) {
    if (wide_) {
      wide_views_.push_back(v);
      return;
    }
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<Narrow[]>(kBlock));
    blocks_.back()[size_ % kBlock] = {static_cast<std::uint16_t>(v.data() - line.data()),
                                      static_cast<std::uint16_t>(v.size())};
    ++size_;
  }
  // Variable `i`, which belongs to `line`.
  std::string_view at(std::string_view line, std::size_t i) const {
    if (wide_) return wide_views_[i];
    const Narrow& n = blocks_[i / kBlock][i % kBlock];
    return std::string_view(line.data() + n.offset, n.size);
  }
  std::size_t size() const { return wide_ ? wide_views_.size() : size_; }

 private:
  struct Narrow {
    std::uint16_t offset;
    std::uint16_t size;
  };
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  bool wide_;
  std::vector<std::unique_ptr<Narrow[]>> blocks_;
  std::size_t size_ = 0;
  std::vector<std::string_view> wide_views_;
};

// Splits `line` at its variables: appends the text around them (one segment
// more than variables) to `segments` and the variables to `values`. A
// variable is a word of hexadecimal digits that holds a decimal digit and
// stands alone (no letter or digit on either side: an id, a hash, a UUID
// part), else "0x" and hexadecimal digits, else a run of decimal digits.
void split_variables(std::string_view line, std::vector<std::string_view>& segments,
                     Spans& values) {
  std::size_t pos = 0;
  for (std::size_t at = find_digit(line, 0); at != std::string_view::npos;
       at = find_digit(line, pos)) {
    std::size_t begin = at;
    std::size_t end = at;
    std::size_t left = at;
    while (left > pos && is_hex(line[left - 1])) --left;
    std::size_t right = at;
    while (right < line.size() && is_hex(line[right])) ++right;
    if ((left == 0 || !is_alnum(line[left - 1])) &&
        (right == line.size() || !is_alnum(line[right]))) {
      begin = left;
      end = right;
    } else if (line[at] == '0' && at + 2 < line.size() && line[at + 1] == 'x' &&
               is_hex(line[at + 2])) {
      end = at + 2;
      while (end < line.size() && is_hex(line[end])) ++end;
    } else {
      while (end < line.size() && is_digit(line[end])) ++end;
    }
    segments.push_back(line.substr(pos, begin - pos));
    values.push_back(line, line.substr(begin, end - begin));
    pos = end;
  }
  segments.push_back(line.substr(pos));
}

struct LineFields {
  std::size_t first_value = 0;  // index of the line's first variable
};

// The lines of one shape.
struct Group {
  std::size_t window = 0;         // the window its lines are in
  std::size_t first_segment = 0;  // the shape's segments, in the segment list
  std::size_t slots = 0;          // variables per line
  std::vector<std::size_t> lines;
};

// One template of the frame: lines of a shape whose variables outside
// `live` hold the same value on every line.
struct Template {
  std::size_t window = 0;
  std::size_t first_segment = 0;
  std::size_t slots = 0;
  std::vector<std::size_t> live;  // slots that stay variables, ascending
  std::vector<std::size_t> lines;
};

// A split is tried at most this deep, and only on a variable with at most
// this many values.
constexpr int kMaxSplitDepth = 8;
constexpr std::size_t kMaxSplitValues = 8;

// Turns the lines of one shape into templates: variables that hold one value
// on every line are written in; then, while it pays, the lines are split by
// the variable whose values it pays most to write in. A split pays when the
// tokens it takes out of the records (a separator and about one token per
// three bytes of each value) outweigh the copies of the template it adds
// (about a token per three bytes, and five for its quotes, escapes and
// comma). The sums are integers, so the choice is the same everywhere.
// Recursion is bounded by kMaxSplitDepth.
//
// A template that several windows make is written once: each window's
// lines pay their share of its copies (`lines` of `total` lines).
struct Share {
  std::uint64_t lines = 1;
  std::uint64_t total = 1;
};

void split_group(const Group& shape, std::vector<std::size_t> group_lines,
                 const std::vector<std::size_t>& live, int depth, std::size_t template_bytes,
                 const std::vector<std::string_view>& lines, const std::vector<LineFields>& fields,
                 const Spans& values, Share share, std::vector<Template>& out) {
  auto value = [&](std::size_t line, std::size_t slot) {
    return values.at(lines[line], fields[line].first_value + slot);
  };
  // The constants leave `live`; for the others, the gain of a split by each
  // one that takes at most kMaxSplitValues values (counted in a short list,
  // so that a line of many variables costs no table per variable).
  std::vector<std::size_t> still_live;
  std::vector<std::pair<std::string_view, std::size_t>> distinct;
  // What a split by each live variable saves, and how many values it takes
  // (0 for more than a split may take).
  struct Gain {
    std::uint64_t saved = 0;
    std::uint64_t values = 0;
  };
  std::vector<Gain> gains;
  for (std::size_t slot : live) {
    distinct.clear();
    bool few = true;
    for (std::size_t line : group_lines) {
      const std::string_view v = value(line, slot);
      auto it = std::find_if(distinct.begin(), distinct.end(),
                             [&](const auto& d) { return d.first == v; });
      if (it != distinct.end()) {
        ++it->second;
      } else if (distinct.size() <= kMaxSplitValues) {
        distinct.emplace_back(v, 1);
      } else {
        few = false;  // more values than a split may take; constancy is settled
        break;
      }
    }
    if (distinct.size() == 1) {
      template_bytes += distinct.front().first.size();
      continue;
    }
    still_live.push_back(slot);
    Gain g;
    if (few && distinct.size() <= kMaxSplitValues) {
      for (const auto& [v, n] : distinct) g.saved += n * (1 + (v.size() + 2) / 3);
      g.values = distinct.size();
    }
    gains.push_back(g);
  }
  std::optional<std::size_t> best;
  std::int64_t best_gain = 0;
  if (depth < kMaxSplitDepth) {
    for (std::size_t k = 0; k < still_live.size(); ++k) {
      const Gain& g = gains[k];
      if (g.values == 0) continue;
      const std::int64_t cost = static_cast<std::int64_t>(
          (g.values - 1) * (template_bytes / 3 + 5) * share.lines / share.total);
      const std::int64_t gain = static_cast<std::int64_t>(g.saved) - cost;
      if (gain > best_gain) {
        best_gain = gain;
        best = k;
      }
    }
  }
  if (!best) {
    Template t;
    t.window = shape.window;
    t.first_segment = shape.first_segment;
    t.slots = shape.slots;
    t.live = std::move(still_live);
    t.lines = std::move(group_lines);
    out.push_back(std::move(t));
    return;
  }
  const std::size_t slot = still_live[*best];
  std::unordered_map<std::string_view, std::vector<std::size_t>> parts;
  for (std::size_t line : group_lines) parts[value(line, slot)].push_back(line);
  for (auto& [v, part_lines] : parts) {
    split_group(shape, std::move(part_lines), still_live, depth + 1, template_bytes, lines, fields,
                values, share, out);
  }
}

// A template's text: the shape's segments with each constant written in and
// U+0000 where a variable stays.
std::string template_text(const Template& tp, const std::vector<std::string_view>& lines,
                          const std::vector<LineFields>& fields,
                          const std::vector<std::string_view>& segments, const Spans& values) {
  const std::size_t first = tp.lines.front();
  std::string body(segments[tp.first_segment]);
  std::size_t live = 0;
  for (std::size_t s = 0; s < tp.slots; ++s) {
    if (live < tp.live.size() && tp.live[live] == s) {
      body.push_back('\0');
      ++live;
    } else {
      body.append(values.at(lines[first], fields[first].first_value + s));
    }
    body.append(segments[tp.first_segment + s + 1]);
  }
  return body;
}

// Joins each template to the first one of an earlier window that has its
// text; its lines come after that one's. Templates of one window stay apart
// (their order is the one a log of a single window gets).
std::vector<Template> merge_windows(std::vector<Template> templates,
                                    const std::vector<std::string_view>& lines,
                                    const std::vector<LineFields>& fields,
                                    const std::vector<std::string_view>& segments,
                                    const Spans& values) {
  // split_group gives each window's templates together, in window order.
  std::unordered_map<std::string, std::size_t> earlier;  // text -> kept template
  std::vector<std::pair<std::string, std::size_t>> this_window;
  std::vector<Template> kept;
  auto close_window = [&] {
    for (auto& [text, index] : this_window) earlier.try_emplace(std::move(text), index);
    this_window.clear();
  };
  for (std::size_t t = 0; t < templates.size(); ++t) {
    Template& tp = templates[t];
    if (t > 0 && tp.window != templates[t - 1].window) close_window();
    std::string text = template_text(tp, lines, fields, segments, values);
    // Then the live slots after a byte that valid UTF-8 never holds: equal
    // keys read alike.
    text.push_back('\xFF');
    for (std::size_t slot : tp.live) {
      text.push_back(' ');
      append_decimal(slot, text);
    }
    if (auto it = earlier.find(text); it != earlier.end()) {
      Template& into = kept[it->second];
      into.lines.insert(into.lines.end(), tp.lines.begin(), tp.lines.end());
      continue;
    }
    this_window.emplace_back(std::move(text), kept.size());
    kept.push_back(std::move(tp));
  }
  return kept;
}
}  // namespace

std::string fold_log_fields(std::string_view text) {
  return fold_log_fields(text, kLogFoldWindowBytes);
}

std::string fold_log_fields(std::string_view text, std::size_t window_bytes) {
  if (text.empty()) return std::string();
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::string(text);
  if (!is_valid_utf8(text)) return std::string(text);

  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (lines.size() < 3) return std::string(text);

  // Every line split into its shape (the text between its variables) and
  // its variables, all views into `text`; lines of one shape within one
  // window form a group, whose segments are those of its first line. The
  // windows keep what a group's variables may take (kMaxSplitValues) a
  // bound on the work per window: over a whole long log, a variable that
  // takes a few values in each stretch (a process id between restarts)
  // would take too many to split by.
  std::vector<LineFields> fields(lines.size());
  std::vector<std::string_view> all_segments;
  std::size_t longest = 0;
  for (std::string_view line : lines) longest = std::max(longest, line.size());
  Spans all_values(longest > std::numeric_limits<std::uint16_t>::max());
  std::unordered_map<std::string, std::size_t> shape_index;
  std::vector<Group> groups;
  std::string shape;
  std::size_t window = 0;
  std::size_t window_used = 0;
  std::vector<std::size_t> window_lines{0};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A window ends past its size, unless what is left would make a short
    // last window: that goes with it.
    const std::size_t left = text.size() - static_cast<std::size_t>(lines[i].data() - text.data());
    if (window_used >= window_bytes && left >= window_bytes / 2) {
      shape_index.clear();
      ++window;
      window_lines.push_back(0);
      window_used = 0;
    }
    window_used += lines[i].size();
    ++window_lines[window];
    const std::size_t first_segment = all_segments.size();
    fields[i].first_value = all_values.size();
    split_variables(lines[i], all_segments, all_values);
    shape.clear();
    for (std::size_t s = first_segment; s < all_segments.size(); ++s) {
      if (s > first_segment) shape.push_back('\0');
      shape.append(all_segments[s]);
    }
    auto [it, inserted] = shape_index.try_emplace(shape, groups.size());
    if (inserted) {
      Group g;
      g.window = window;
      g.first_segment = first_segment;
      g.slots = all_segments.size() - first_segment - 1;
      groups.push_back(std::move(g));
    } else {
      all_segments.resize(first_segment);  // the shape's first line keeps them
    }
    groups[it->second].lines.push_back(i);
  }

  // Each group becomes one or more templates: constants written in, split
  // where that pays.
  std::vector<Template> templates;
  for (Group& g : groups) {
    std::size_t shape_bytes = 0;
    for (std::size_t s = 0; s <= g.slots; ++s) {
      shape_bytes += all_segments[g.first_segment + s].size();
    }
    std::vector<std::size_t> live(g.slots);
    for (std::size_t s = 0; s < g.slots; ++s) live[s] = s;
    std::vector<std::size_t> group_lines = std::move(g.lines);
    const Share share{window_lines[g.window], lines.size()};
    split_group(g, std::move(group_lines), live, 0, shape_bytes, lines, fields, all_values, share,
                templates);
  }
  // A template of a later window that reads as one of an earlier window
  // (the same text, the same variables) is that template.
  if (window > 0) {
    templates = merge_windows(std::move(templates), lines, fields, all_segments, all_values);
  }
  if (templates.size() == lines.size()) return std::string(text);
  std::sort(templates.begin(), templates.end(),
            [](const Template& a, const Template& b) { return a.lines.front() < b.lines.front(); });

  // A line that is its template's only line, ends with a line feed and does
  // not start as a record's index is written as it stands (the second
  // version of the frame): its template would cost its quotes and escapes
  // in the table and an index in the records.
  std::vector<bool> literal(templates.size(), false);
  bool any_literal = false;
  for (std::size_t t = 0; t < templates.size(); ++t) {
    const Template& tp = templates[t];
    const std::string_view line = lines[tp.lines.front()];
    if (tp.lines.size() == 1 && line.ends_with('\n') &&
        !starts_index(line.substr(0, line.size() - 1))) {
      literal[t] = true;
      any_literal = true;
    }
  }
  constexpr std::size_t kLiteral = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> line_template(lines.size());
  std::vector<std::size_t> index_of(templates.size(), kLiteral);
  std::string table;
  std::size_t next_index = 0;
  for (std::size_t t = 0; t < templates.size(); ++t) {
    const Template& tp = templates[t];
    for (std::size_t line : tp.lines) line_template[line] = t;
    if (literal[t]) continue;
    index_of[t] = next_index;
    if (next_index++ > 0) table.push_back(',');
    json::append_string_literal(template_text(tp, lines, fields, all_segments, all_values), table);
  }

  std::string out;
  out.reserve(kLogFoldHeader.size() + table.size() + text.size() / 2 + 16);
  out.append(any_literal ? kLogFoldHeader2 : kLogFoldHeader);
  out.append("\n[");
  out.append(table);
  out.push_back(']');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Template& tp = templates[line_template[i]];
    out.push_back('\n');
    if (literal[line_template[i]]) {
      out.append(lines[i].substr(0, lines[i].size() - 1));
      continue;
    }
    append_decimal(index_of[line_template[i]], out);
    for (std::size_t s : tp.live) {
      out.push_back(' ');
      out.append(all_values.at(lines[i], fields[i].first_value + s));
    }
  }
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
  // A decoding longer than `before` cannot equal it, so it is cut short
  // there; what it gives is compared with `before` as it comes.
  Sink compare;
  compare.expected = before;
  switch (decode(after, before.size(), compare)) {
    case Decoded::kOk:
      return compare.matches && compare.at == before.size();
    case Decoded::kNotAFrame:
      return after == before;  // unfolds to itself
    case Decoded::kTooLong:
      return false;
  }
  return false;
}

}  // namespace quillmere
