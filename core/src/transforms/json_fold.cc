// json_field_fold: arrays of like objects become tabular frames, and back.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/text_view.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"

namespace quillmere {
namespace {

std::string_view view(const json::String& s) { return std::string_view(s.data(), s.size()); }

// An array is folded when it has at least two elements, its first element is
// a non-empty object without either frame key, and every element is an
// object with exactly the first one's key set (in any member order).
bool qualifies(const json::Array& array) {
  if (array.size() < 2 || !array[0].is_object()) return false;
  const json::Object& first = array[0].get_object();
  if (first.empty() || first.contains(kFrameColsKey) || first.contains(kFrameRowsKey) ||
      first.contains(kFrameEscapeKey)) {
    return false;
  }
  for (std::size_t i = 1; i < array.size(); ++i) {
    if (!array[i].is_object()) return false;
    const json::Object& element = array[i].get_object();
    if (element.size() != first.size()) return false;
    for (const auto& member : first) {
      if (!element.contains(member.key())) return false;
    }
  }
  return true;
}

// Folds `value` in place, children before parents, and returns the nesting
// height of the result (0 for a scalar, 1 + the highest child for an array or
// object), so that the caller can tell whether the output stays readable.
std::size_t fold(json::Value& value) {
  if (value.is_object()) {
    std::size_t height = 0;
    for (auto& member : value.get_object()) height = std::max(height, fold(member.value()));
    return height + 1;
  }
  if (!value.is_array()) return 0;
  json::Array& array = value.get_array();
  std::size_t height = 0;
  for (json::Value& element : array) height = std::max(height, fold(element));
  if (!qualifies(array)) return height + 1;

  const json::Object& first = array[0].get_object();
  // The frame is built in the document's own storage, so that nothing is
  // copied across when it takes the array's place.
  const json::StoragePtr& sp = value.storage();
  json::Array cols(sp);
  cols.reserve(first.size());
  for (const auto& member : first) cols.emplace_back(json::String(member.key(), sp));

  json::Array rows(sp);
  rows.reserve(array.size());
  for (json::Value& element : array) {
    json::Object& object = element.get_object();
    json::Array row(sp);
    row.reserve(cols.size());
    for (const json::Value& col : cols)
      row.push_back(std::move(object.find(view(col.get_string()))->value()));
    rows.push_back(std::move(row));
  }
  json::Object frame(sp);
  frame.reserve(2);
  frame.emplace(kFrameColsKey, std::move(cols));
  frame.emplace(kFrameRowsKey, std::move(rows));
  value = std::move(frame);
  // Elements were objects of height `height`; the frame adds the rows array
  // and a row array around the same values: one level more than the array.
  return height + 2;
}

// The frame's columns and rows when `object` is a well-formed tabular frame.
bool read_frame(const json::Object& object, const json::Array*& cols, const json::Array*& rows) {
  if (object.size() != 2) return false;
  auto c = object.find(kFrameColsKey);
  auto r = object.find(kFrameRowsKey);
  if (c == object.end() || r == object.end()) return false;
  if (!c->value().is_array() || !r->value().is_array()) return false;
  cols = &c->value().get_array();
  rows = &r->value().get_array();
  for (const json::Value& col : *cols) {
    if (!col.is_string()) return false;
  }
  for (const json::Value& row : *rows) {
    if (!row.is_array() || row.get_array().size() != cols->size()) return false;
  }
  return true;
}

Result<std::string> fold_in_place(json::Value& document) {
  if (fold(document) > json::kMaxDepth) {
    return make_error(ErrorKind::kInvalidInput, "folded document would nest deeper than " +
                                                    std::to_string(json::kMaxDepth) + " levels");
  }
  return json::write_compact(document);
}

// --- The text forms: folding and checking a text in place -------------------

namespace text = json::text;

bool is_frame_key(std::string_view key) {
  return key == kFrameColsKey || key == kFrameRowsKey || key == kFrameEscapeKey;
}

// The keys of an array's first element, for the check of the others.
struct ElementKeys {
  bool ok = true;     // every element so far is an object of the first's keys
  bool first = true;  // the element being read is the first
  std::vector<std::string> keys;
  std::unordered_set<std::string_view> lookup;  // over `keys`, once there are many

  bool has(std::string_view key) const {
    if (!lookup.empty()) return lookup.contains(key);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
};

// The first pass: which arrays fold (as `qualifies` decides on the
// document), and the nesting height of the folded document.
class FoldReader {
 public:
  explicit FoldReader(std::string_view t) : t_(t) {}

  // Positions of the arrays that fold, ascending.
  std::vector<std::size_t> folds;

  // The folded height of the value at `pos`; `end` is set past it. An
  // object read as an element of an array is checked against `element`.
  std::size_t read(std::size_t pos, std::size_t& end, ElementKeys* element) {
    switch (text::kind_at(t_, pos)) {
      case text::Kind::kObject: {
        std::size_t height = 0;
        std::size_t members = 0;
        end = text::for_each_member(t_, pos, [&](std::string_view key, std::size_t at) {
          if (element != nullptr && element->ok) {
            const std::string_view name = text::string_content(key, scratch_);
            if (element->first) {
              if (is_frame_key(name)) element->ok = false;
              element->keys.emplace_back(name);
            } else if (!element->has(name)) {
              element->ok = false;
            }
          }
          ++members;
          std::size_t value_end = 0;
          height = std::max(height, read(at, value_end, nullptr));
          return value_end;
        });
        if (element != nullptr && element->ok) {
          if (element->first ? members == 0 : members != element->keys.size()) element->ok = false;
        }
        return height + 1;
      }
      case text::Kind::kArray: {
        ElementKeys keys;
        std::size_t height = 0;
        std::size_t count = 0;
        end = text::for_each_element(t_, pos, [&](std::size_t at) {
          std::size_t value_end = 0;
          if (keys.ok && text::kind_at(t_, at) == text::Kind::kObject) {
            height = std::max(height, read(at, value_end, &keys));
          } else {
            keys.ok = false;
            height = std::max(height, read(at, value_end, nullptr));
          }
          if (keys.first && keys.keys.size() > 8) {
            keys.lookup.insert(keys.keys.begin(), keys.keys.end());
          }
          keys.first = false;
          ++count;
          return value_end;
        });
        if (!keys.ok || count < 2) return height + 1;
        folds.push_back(pos);
        return height + 2;
      }
      default:
        end = text::value_end(t_, pos);
        return 0;
    }
  }

 private:
  std::string_view t_;
  std::string scratch_;
};

// The second pass: the folded document's compact text.
class FoldWriter {
 public:
  FoldWriter(std::string_view t, const std::vector<std::size_t>& folds, std::string& out)
      : t_(t), folds_(folds), out_(out) {}

  std::size_t write(std::size_t pos) {
    switch (text::kind_at(t_, pos)) {
      case text::Kind::kObject: {
        out_.push_back('{');
        bool first = true;
        const std::size_t end =
            text::for_each_member(t_, pos, [&](std::string_view key, std::size_t at) {
              if (!first) out_.push_back(',');
              first = false;
              text::append_compact(key, 0, out_);
              out_.push_back(':');
              return write(at);
            });
        out_.push_back('}');
        return end;
      }
      case text::Kind::kArray: {
        if (std::binary_search(folds_.begin(), folds_.end(), pos)) return write_frame(pos);
        out_.push_back('[');
        bool first = true;
        const std::size_t end = text::for_each_element(t_, pos, [&](std::size_t at) {
          if (!first) out_.push_back(',');
          first = false;
          return write(at);
        });
        out_.push_back(']');
        return end;
      }
      default:
        return text::append_compact(t_, pos, out_);
    }
  }

 private:
  // {"__qm_cols__":[keys of the first element],"__qm_rows__":[[values in
  // that order],...]}, the frame that `fold` builds.
  std::size_t write_frame(std::size_t pos) {
    std::vector<std::string> cols;
    const std::size_t first = text::skip_space(t_, pos + 1);
    text::for_each_member(t_, first, [&](std::string_view key, std::size_t at) {
      cols.emplace_back(text::string_content(key, scratch_));
      return text::value_end(t_, at);
    });
    out_ += "{";
    json::append_string_literal(kFrameColsKey, out_);
    out_ += ":[";
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) out_.push_back(',');
      json::append_string_literal(cols[i], out_);
    }
    out_ += "],";
    json::append_string_literal(kFrameRowsKey, out_);
    out_ += ":[";
    bool first_row = true;
    const std::size_t end = text::for_each_element(t_, pos, [&](std::size_t at) {
      if (!first_row) out_.push_back(',');
      first_row = false;
      return write_row(at, cols);
    });
    out_ += "]}";
    return end;
  }

  // An element's values in column order. While its members come in that
  // order they are written as they are read; from the first that does not,
  // the rest are found by key.
  std::size_t write_row(std::size_t pos, const std::vector<std::string>& cols) {
    out_.push_back('[');
    std::size_t at = text::skip_space(t_, pos + 1);
    std::size_t col = 0;
    while (t_[at] != '}') {
      const std::size_t key_end = text::string_end(t_, at);
      if (text::string_content(t_.substr(at, key_end - at), scratch_) != cols[col]) break;
      if (col > 0) out_.push_back(',');
      at = text::skip_space(t_, write(text::skip_space(t_, text::skip_space(t_, key_end) + 1)));
      if (t_[at] == ',') at = text::skip_space(t_, at + 1);
      ++col;
    }
    if (t_[at] == '}') {
      out_.push_back(']');
      return at + 1;
    }
    std::vector<std::pair<std::string, std::size_t>> rest;  // key, value position
    while (t_[at] != '}') {
      const std::size_t key_end = text::string_end(t_, at);
      const std::size_t value = text::skip_space(t_, text::skip_space(t_, key_end) + 1);
      rest.emplace_back(text::string_content(t_.substr(at, key_end - at), scratch_), value);
      at = text::skip_space(t_, text::value_end(t_, value));
      if (t_[at] == ',') at = text::skip_space(t_, at + 1);
    }
    std::sort(rest.begin(), rest.end());
    for (; col < cols.size(); ++col) {
      auto it = std::lower_bound(rest.begin(), rest.end(), cols[col],
                                 [](const auto& m, const std::string& k) { return m.first < k; });
      if (col > 0) out_.push_back(',');
      write(it->second);
    }
    out_.push_back(']');
    return at + 1;
  }

  std::string_view t_;
  const std::vector<std::size_t>& folds_;
  std::string& out_;
  std::string scratch_;
};

// What fold_in_place makes of the document `t` reads as (which repeats no
// key), from the text; nullopt when that is `t` itself.
Result<std::optional<std::string>> fold_text(std::string_view t) {
  const std::size_t root = text::skip_space(t, 0);
  FoldReader reader(t);
  std::size_t end = 0;
  if (reader.read(root, end, nullptr) > json::kMaxDepth) {
    return make_error(ErrorKind::kInvalidInput, "folded document would nest deeper than " +
                                                    std::to_string(json::kMaxDepth) + " levels");
  }
  if (reader.folds.empty() && text::is_compact(t)) return std::nullopt;
  std::sort(reader.folds.begin(), reader.folds.end());
  std::string out;
  out.reserve(t.size());  // frames are seldom longer than the arrays they fold
  FoldWriter(t, reader.folds, out).write(root);
  return out;
}

// The object at `pos`: the inner object's position when it is an escape
// ({"__qm_esc__":object}), else `pos`. Telling needs the escape's value
// skipped, charged to the comparison.
std::size_t unescaped_at(std::string_view t, std::size_t pos, text::Comparer& compare, bool in_b) {
  const std::size_t key = text::skip_space(t, pos + 1);
  if (t[key] != '"') return pos;
  const std::size_t key_end = text::string_end(t, key);
  std::string scratch;
  if (text::string_content(t.substr(key, key_end - key), scratch) != kFrameEscapeKey) return pos;
  const std::size_t value = text::skip_space(t, text::skip_space(t, key_end) + 1);
  if (text::kind_at(t, value) != text::Kind::kObject) return pos;
  const std::size_t value_end = in_b ? compare.skip_b(value) : compare.skip_a(value);
  if (value_end == std::string_view::npos) return pos;
  return t[text::skip_space(t, value_end)] == '}' ? value : pos;
}

// Just past the object at `pos` given the end of its inner object when it
// is an escape.
std::size_t outer_end(std::string_view t, std::size_t pos, std::size_t inner,
                      std::size_t inner_end) {
  return inner == pos ? inner_end : text::skip_space(t, inner_end) + 1;
}

bool unfolds_to_text(text::Comparer& compare, std::size_t x, std::size_t y, std::size_t& x_end,
                     std::size_t& y_end);

// The two members of the object at `x` in the comparison's first text when
// they are the tabular frame's keys, once each in either order: where their
// values stand, and where the object closes.
bool frame_members_text(text::Comparer& compare, std::size_t x, std::size_t& cols_at,
                        std::size_t& rows_at, std::size_t& close) {
  const std::string_view a = compare.a();
  std::string scratch;
  cols_at = std::string_view::npos;
  rows_at = std::string_view::npos;
  std::size_t at = text::skip_space(a, x + 1);
  for (int member = 0; member < 2; ++member) {
    if (a[at] != '"') return false;
    const std::size_t key_end = text::string_end(a, at);
    const std::string_view key = text::string_content(a.substr(at, key_end - at), scratch);
    const std::size_t value = text::skip_space(a, text::skip_space(a, key_end) + 1);
    if (key == kFrameColsKey && cols_at == std::string_view::npos) {
      cols_at = value;
    } else if (key == kFrameRowsKey && rows_at == std::string_view::npos) {
      rows_at = value;
    } else {
      return false;
    }
    const std::size_t value_end = compare.skip_a(value);
    if (value_end == std::string_view::npos) return false;
    at = text::skip_space(a, value_end);
    if (a[at] == ',') at = text::skip_space(a, at + 1);
  }
  close = at;
  return a[at] == '}';
}

// A candidate object against an original array: the candidate must be a
// well-formed tabular frame whose rows, as objects of the distinct column
// names (each with its last column's value), unfold to the original's items
// with their escapes removed.
bool frame_unfolds_to_text(text::Comparer& compare, std::size_t x, std::size_t y,
                           std::size_t& x_end, std::size_t& y_end) {
  const std::string_view a = compare.a();
  const std::string_view b = compare.b();
  std::string scratch;
  std::size_t cols_at = 0;
  std::size_t rows_at = 0;
  std::size_t at = 0;
  if (!frame_members_text(compare, x, cols_at, rows_at, at)) return false;
  x_end = at + 1;
  if (text::kind_at(a, cols_at) != text::Kind::kArray ||
      text::kind_at(a, rows_at) != text::Kind::kArray ||
      text::kind_at(b, y) != text::Kind::kArray) {
    return false;
  }
  std::vector<std::string> cols;
  bool strings = true;
  text::for_each_element(a, cols_at, [&](std::size_t c) {
    if (text::kind_at(a, c) != text::Kind::kString) {
      strings = false;
      return text::value_end(a, c);
    }
    const std::size_t c_end = text::string_end(a, c);
    cols.emplace_back(text::string_content(a.substr(c, c_end - c), scratch));
    return c_end;
  });
  if (!strings) return false;
  // Each distinct name with its last column, as unfolding assigns them.
  std::vector<std::pair<std::string_view, std::size_t>> last;  // sorted by name
  for (std::size_t i = 0; i < cols.size(); ++i) last.emplace_back(cols[i], i);
  std::sort(last.begin(), last.end());  // by name, then column
  std::vector<std::pair<std::string_view, std::size_t>> distinct;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (i + 1 < last.size() && last[i + 1].first == last[i].first) continue;
    distinct.push_back(last[i]);
  }
  const bool plain_columns = distinct.size() == cols.size();

  // Rows against items, in step.
  std::size_t row = text::skip_space(a, rows_at + 1);
  std::size_t item = text::skip_space(b, y + 1);
  std::vector<std::size_t> values;
  while (true) {
    const bool rows_done = a[row] == ']';
    const bool items_done = b[item] == ']';
    if (rows_done || items_done) {
      y_end = item + 1;
      return rows_done && items_done;
    }
    if (text::kind_at(a, row) != text::Kind::kArray ||
        text::kind_at(b, item) != text::Kind::kObject) {
      return false;
    }
    const std::size_t inner = unescaped_at(b, item, compare, true);
    std::size_t row_end = 0;
    std::size_t inner_end = 0;
    if (plain_columns) {
      // The row read as the object {cols[0]: row[0], ...}, against the item.
      std::size_t col = 0;
      std::size_t v = text::skip_space(a, row + 1);
      bool well_formed = true;
      auto same = [&](std::size_t xv, std::size_t yv, std::size_t& xe, std::size_t& ye) {
        return unfolds_to_text(compare, xv, yv, xe, ye);
      };
      // In step while the item's keys come in column order.
      std::size_t m = text::skip_space(b, inner + 1);
      while (col < cols.size() && a[v] != ']' && b[m] != '}') {
        const std::size_t key_end = text::string_end(b, m);
        if (text::string_content(b.substr(m, key_end - m), scratch) != cols[col]) break;
        std::size_t xe = 0;
        std::size_t ye = 0;
        if (!same(v, text::skip_space(b, text::skip_space(b, key_end) + 1), xe, ye)) return false;
        v = text::skip_space(a, xe);
        if (a[v] == ',') v = text::skip_space(a, v + 1);
        m = text::skip_space(b, ye);
        if (b[m] == ',') m = text::skip_space(b, m + 1);
        ++col;
      }
      if (a[v] == ']' && b[m] == '}' && col == cols.size()) {
        row_end = v + 1;
        inner_end = m + 1;
      } else {
        // The rest by key: the row's remaining values, the item's remaining
        // members.
        values.clear();
        while (a[v] != ']') {
          values.push_back(v);
          const std::size_t ve = compare.skip_a(v);
          if (ve == std::string_view::npos) return false;
          v = text::skip_space(a, ve);
          if (a[v] == ',') v = text::skip_space(a, v + 1);
        }
        row_end = v + 1;
        if (col + values.size() != cols.size()) well_formed = false;
        std::vector<std::pair<std::string, std::size_t>> rest;
        while (b[m] != '}') {
          const std::size_t key_end = text::string_end(b, m);
          const std::size_t value = text::skip_space(b, text::skip_space(b, key_end) + 1);
          rest.emplace_back(text::string_content(b.substr(m, key_end - m), scratch), value);
          const std::size_t ve = compare.skip_b(value);
          if (ve == std::string_view::npos) return false;
          m = text::skip_space(b, ve);
          if (b[m] == ',') m = text::skip_space(b, m + 1);
        }
        inner_end = m + 1;
        if (!well_formed || rest.size() != values.size()) return false;
        std::sort(rest.begin(), rest.end());
        for (std::size_t i = 0; i < values.size(); ++i) {
          auto it = std::lower_bound(
              rest.begin(), rest.end(), cols[col + i],
              [](const auto& member, const std::string& k) { return member.first < k; });
          if (it == rest.end() || it->first != cols[col + i]) return false;
          std::size_t xe = 0;
          std::size_t ye = 0;
          if (!same(values[i], it->second, xe, ye)) return false;
        }
      }
    } else {
      // Repeated column names: each name takes its last column's value.
      values.clear();
      std::size_t v = text::skip_space(a, row + 1);
      while (a[v] != ']') {
        values.push_back(v);
        const std::size_t ve = compare.skip_a(v);
        if (ve == std::string_view::npos) return false;
        v = text::skip_space(a, ve);
        if (a[v] == ',') v = text::skip_space(a, v + 1);
      }
      row_end = v + 1;
      if (values.size() != cols.size()) return false;
      std::size_t members = 0;
      bool same_all = true;
      std::size_t m = text::skip_space(b, inner + 1);
      while (b[m] != '}') {
        const std::size_t key_end = text::string_end(b, m);
        const std::size_t value = text::skip_space(b, text::skip_space(b, key_end) + 1);
        const std::string_view name = text::string_content(b.substr(m, key_end - m), scratch);
        auto it = std::lower_bound(distinct.begin(), distinct.end(), name,
                                   [](const auto& d, std::string_view k) { return d.first < k; });
        std::size_t xe = 0;
        std::size_t ye = 0;
        if (it == distinct.end() || it->first != name ||
            !unfolds_to_text(compare, values[it->second], value, xe, ye)) {
          same_all = false;
          break;
        }
        ++members;
        m = text::skip_space(b, ye);
        if (b[m] == ',') m = text::skip_space(b, m + 1);
      }
      if (!same_all || members != distinct.size()) return false;
      inner_end = m + 1;
    }
    row = text::skip_space(a, row_end);
    if (a[row] == ',') row = text::skip_space(a, row + 1);
    item = text::skip_space(b, outer_end(b, item, inner, inner_end));
    if (b[item] == ',') item = text::skip_space(b, item + 1);
  }
}

// Whether the object at `x` (in the comparison's first text) is a
// well-formed tabular frame.
bool text_is_frame(text::Comparer& compare, std::size_t x) {
  const std::string_view a = compare.a();
  std::size_t cols_at = 0;
  std::size_t rows_at = 0;
  std::size_t at = 0;
  if (!frame_members_text(compare, x, cols_at, rows_at, at)) return false;
  if (text::kind_at(a, cols_at) != text::Kind::kArray ||
      text::kind_at(a, rows_at) != text::Kind::kArray) {
    return false;
  }
  std::size_t cols = 0;
  bool ok = true;
  text::for_each_element(a, cols_at, [&](std::size_t c) {
    ok = ok && text::kind_at(a, c) == text::Kind::kString;
    ++cols;
    return text::value_end(a, c);
  });
  text::for_each_element(a, rows_at, [&](std::size_t r) {
    if (text::kind_at(a, r) != text::Kind::kArray) {
      ok = false;
      return text::value_end(a, r);
    }
    std::size_t n = 0;
    const std::size_t r_end = text::for_each_element(a, r, [&](std::size_t v) {
      ++n;
      return text::value_end(a, v);
    });
    ok = ok && n == cols;
    return r_end;
  });
  return ok;
}

// unfolds_to on the texts of the comparison: the candidate (first text) at
// `x` against the original (second text) at `y`.
bool unfolds_to_text(text::Comparer& compare, std::size_t x, std::size_t y, std::size_t& x_end,
                     std::size_t& y_end) {
  if (compare.gave_up()) return false;
  const std::string_view a = compare.a();
  const std::string_view b = compare.b();
  const text::Kind kx = text::kind_at(a, x);
  const text::Kind ky = text::kind_at(b, y);
  if (kx == text::Kind::kArray) {
    if (ky != text::Kind::kArray) return false;
    return compare.arrays_equal(
        x, y, x_end, y_end, [&](std::size_t xv, std::size_t yv, std::size_t& xe, std::size_t& ye) {
          return unfolds_to_text(compare, xv, yv, xe, ye);
        });
  }
  if (kx != text::Kind::kObject) return compare.equal(x, y, x_end, y_end);
  if (ky == text::Kind::kArray) return frame_unfolds_to_text(compare, x, y, x_end, y_end);
  if (ky != text::Kind::kObject) return false;
  // An object against an object: a frame would need an array.
  const std::size_t first_key = text::skip_space(a, x + 1);
  if (a[first_key] == '"' && a.compare(first_key, 7, "\"__qm_c") != 0 &&
      a.compare(first_key, 7, "\"__qm_r") != 0 && a.compare(first_key, 2, "\"\\") != 0) {
    // Neither frame key can start this object.
  } else if (text_is_frame(compare, x)) {
    return false;
  }
  const std::size_t cx = unescaped_at(a, x, compare, false);
  const std::size_t oy = unescaped_at(b, y, compare, true);
  std::size_t cx_end = 0;
  std::size_t oy_end = 0;
  if (!compare.objects_equal(cx, oy, cx_end, oy_end,
                             [&](std::size_t xv, std::size_t yv, std::size_t& xe, std::size_t& ye) {
                               return unfolds_to_text(compare, xv, yv, xe, ye);
                             })) {
    return false;
  }
  x_end = outer_end(a, x, cx, cx_end);
  y_end = outer_end(b, y, oy, oy_end);
  return true;
}

}  // namespace

Result<json::Value> read_without_repeated_keys(std::string_view text) {
  json::ParseInfo info;
  auto parsed = json::parse(text, &info);
  if (parsed && info.duplicate_keys) {
    return make_error(ErrorKind::kInvalidInput, std::string(kDuplicateKeysMessage));
  }
  return parsed;
}

Result<std::string> apply_field_fold(std::string_view text) {
  auto folded = field_fold_text(text);
  if (!folded) return std::unexpected(std::move(folded.error()));
  if (!*folded) return std::string(text);
  return std::move(**folded);
}

Result<std::optional<std::string>> field_fold_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  json::ParseInfo info;
  if (auto checked = json::check(text, &info); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (info.duplicate_keys) {
    return make_error(ErrorKind::kInvalidInput, std::string(kDuplicateKeysMessage));
  }
  return fold_text(text);
}

Result<std::string> apply_field_fold_document(const json::Value& document, json::Value& folded) {
  folded = document;
  return fold_in_place(folded);
}

namespace {

// The inverse, with a budget for the bytes it adds: a frame's column names
// are written once but come back in every row, so a small hostile frame
// could otherwise unfold to an arbitrarily large document.
class Unfolder {
 public:
  // With `frames` false only escapes are removed; frames stay as they are.
  // The result is built in `storage`.
  explicit Unfolder(std::size_t allowance, bool frames = true, json::StoragePtr storage = {})
      : allowance_(allowance), frames_(frames), sp_(std::move(storage)) {}

  bool exceeded() const { return exceeded_; }

  json::Value run(const json::Value& value) {
    if (exceeded_) return nullptr;
    if (value.is_array()) {
      json::Array out(sp_);
      out.reserve(value.get_array().size());
      for (const json::Value& element : value.get_array()) out.push_back(run(element));
      return out;
    }
    if (!value.is_object()) return json::Value(value, sp_);
    const json::Object& object = value.get_object();
    const json::Object* escaped = nullptr;
    if (read_escape(object, escaped)) {
      json::Object out(sp_);
      out.reserve(escaped->size());
      for (const auto& member : *escaped) out.emplace(member.key(), run(member.value()));
      return out;
    }
    const json::Array* cols = nullptr;
    const json::Array* rows = nullptr;
    if (frames_ && read_frame(object, cols, rows)) {
      if (!charge(*cols, rows->size())) return nullptr;
      json::Array out(sp_);
      out.reserve(rows->size());
      for (const json::Value& row : *rows) {
        json::Object item(sp_);
        item.reserve(cols->size());
        const json::Array& values = row.get_array();
        // A repeated column name keeps its first position and its last
        // value, as the reader does with a repeated key.
        for (std::size_t i = 0; i < cols->size(); ++i) {
          item.insert_or_assign(view((*cols)[i].get_string()), run(values[i]));
        }
        out.push_back(std::move(item));
      }
      return out;
    }
    json::Object out(sp_);
    out.reserve(object.size());
    for (const auto& member : object) out.emplace(member.key(), run(member.value()));
    return out;
  }

 private:
  // A row [a,b] comes back as {"k1":a,"k2":b}: each value gains its column's
  // literal and a colon.
  bool charge(const json::Array& cols, std::size_t rows) {
    if (allowance_ == kUnlimitedOutput) return true;
    std::size_t per_row = 0;
    for (const json::Value& col : cols) {
      per_row += json::string_literal_size(view(col.get_string())) + 1;
    }
    if (per_row != 0 && rows > (allowance_ - used_) / per_row) {
      exceeded_ = true;
      return false;
    }
    used_ += rows * per_row;
    return true;
  }

  std::size_t allowance_;
  bool frames_;
  json::StoragePtr sp_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

// The members an object stands for: an escape's inner object, or itself.
const json::Object& unescaped(const json::Object& object) {
  const json::Object* inner = nullptr;
  return read_escape(object, inner) ? *inner : object;
}

// Whether `candidate`, unfolded, deep-equals `original` read with its
// escapes removed: what comparing Unfolder(frames).run(candidate) with
// Unfolder(no frames).run(original) says, without building either copy.
bool unfolds_to(const json::Value& candidate, const json::Value& original) {
  if (candidate.is_array()) {
    if (!original.is_array()) return false;
    const json::Array& c = candidate.get_array();
    const json::Array& o = original.get_array();
    if (c.size() != o.size()) return false;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (!unfolds_to(c[i], o[i])) return false;
    }
    return true;
  }
  if (!candidate.is_object()) return json::deep_equal(candidate, original);
  const json::Object& object = candidate.get_object();
  const json::Object* inner = nullptr;
  const json::Array* cols = nullptr;
  const json::Array* rows = nullptr;
  if (!read_escape(object, inner) && read_frame(object, cols, rows)) {
    // Each row stands for an object of the distinct column names, each with
    // the value of its last column, as unfolding assigns them.
    if (!original.is_array()) return false;
    const json::Array& items = original.get_array();
    if (items.size() != rows->size()) return false;
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < cols->size(); ++i) last[view((*cols)[i].get_string())] = i;
    for (std::size_t r = 0; r < rows->size(); ++r) {
      if (!items[r].is_object()) return false;
      const json::Object& item = unescaped(items[r].get_object());
      if (item.size() != last.size()) return false;
      const json::Array& values = (*rows)[r].get_array();
      for (const auto& [name, index] : last) {
        auto it = item.find(name);
        if (it == item.end() || !unfolds_to(values[index], it->value())) return false;
      }
    }
    return true;
  }
  if (!original.is_object()) return false;
  const json::Object& c = unescaped(object);
  const json::Object& o = unescaped(original.get_object());
  if (c.size() != o.size()) return false;
  for (const auto& member : c) {
    auto it = o.find(member.key());
    if (it == o.end() || !unfolds_to(member.value(), it->value())) return false;
  }
  return true;
}

CoreError unfolded_too_large(std::size_t max_output) {
  return CoreError{ErrorKind::kInvalidInput,
                   "unfolded document would exceed " + std::to_string(max_output) + " bytes"};
}

// What the Unfolder makes of a text that repeats no key, written from the
// text: escapes give way to their objects, well-formed tabular frames become
// arrays of objects. The first pass (`out` null) adds up what the frames'
// column names add; the second writes. Telling a frame needs its rows read
// ahead; past a budget of such reading (frames nested in frames), the
// caller reads the document instead.
class TextUnfolder {
 public:
  explicit TextUnfolder(std::string_view t) : t_(t), budget_(budget_for(t)) {}

  std::size_t charged = 0;
  bool gave_up = false;

  // For the second pass, which reads as much ahead as the first did.
  void rewind() { budget_ = budget_for(t_); }

  std::size_t run(std::size_t pos, std::string* out) {
    switch (text::kind_at(t_, pos)) {
      case text::Kind::kArray: {
        if (out != nullptr) out->push_back('[');
        bool first = true;
        const std::size_t end = text::for_each_element(t_, pos, [&](std::size_t at) {
          if (out != nullptr && !first) out->push_back(',');
          first = false;
          return run(at, out);
        });
        if (out != nullptr) out->push_back(']');
        return end;
      }
      case text::Kind::kObject:
        return run_object(pos, out);
      default:
        if (out != nullptr) return text::append_compact(t_, pos, *out);
        return text::value_end(t_, pos);
    }
  }

 private:
  struct Frame {
    std::vector<std::string> cols;
    std::size_t rows = 0;  // position of the rows array
    std::size_t end = 0;   // just past the frame
  };

  std::size_t skip(std::size_t pos) {
    const std::size_t end = text::value_end(t_, pos);
    if (end - pos > budget_) {
      gave_up = true;
    } else {
      budget_ -= end - pos;
    }
    return end;
  }

  // A well-formed tabular frame at `pos`, as read_frame tells one.
  bool read_frame_at(std::size_t pos, Frame& frame) {
    std::size_t cols_at = std::string_view::npos;
    std::size_t rows_at = std::string_view::npos;
    std::size_t at = text::skip_space(t_, pos + 1);
    for (int member = 0; member < 2; ++member) {
      if (t_[at] != '"') return false;
      const std::size_t key_end = text::string_end(t_, at);
      const std::string_view key = text::string_content(t_.substr(at, key_end - at), scratch_);
      const std::size_t value = text::skip_space(t_, text::skip_space(t_, key_end) + 1);
      if (key == kFrameColsKey && cols_at == std::string_view::npos) {
        cols_at = value;
      } else if (key == kFrameRowsKey && rows_at == std::string_view::npos) {
        rows_at = value;
      } else {
        return false;
      }
      if (text::kind_at(t_, value) != text::Kind::kArray) return false;
      at = text::skip_space(t_, skip(value));
      if (a_comma(at)) at = text::skip_space(t_, at + 1);
    }
    if (t_[at] != '}') return false;
    frame.end = at + 1;
    frame.rows = rows_at;
    frame.cols.clear();
    bool ok = true;
    text::for_each_element(t_, cols_at, [&](std::size_t c) {
      if (text::kind_at(t_, c) != text::Kind::kString) {
        ok = false;
        return text::value_end(t_, c);
      }
      const std::size_t c_end = text::string_end(t_, c);
      frame.cols.emplace_back(text::string_content(t_.substr(c, c_end - c), scratch_));
      return c_end;
    });
    if (!ok) return false;
    text::for_each_element(t_, rows_at, [&](std::size_t r) {
      if (text::kind_at(t_, r) != text::Kind::kArray) {
        ok = false;
        return text::value_end(t_, r);
      }
      std::size_t n = 0;
      const std::size_t r_end = text::for_each_element(t_, r, [&](std::size_t v) {
        ++n;
        return text::value_end(t_, v);
      });
      ok = ok && n == frame.cols.size();
      return r_end;
    });
    return ok;
  }

  bool a_comma(std::size_t at) const { return t_[at] == ','; }

  std::size_t run_object(std::size_t pos, std::string* out) {
    if (gave_up) return text::value_end(t_, pos);
    const std::size_t key = text::skip_space(t_, pos + 1);
    if (t_[key] == '"') {
      const std::size_t key_end = text::string_end(t_, key);
      const std::string name(text::string_content(t_.substr(key, key_end - key), scratch_));
      if (name == kFrameEscapeKey) {
        const std::size_t value = text::skip_space(t_, text::skip_space(t_, key_end) + 1);
        if (text::kind_at(t_, value) == text::Kind::kObject) {
          const std::size_t value_end = skip(value);
          const std::size_t close = text::skip_space(t_, value_end);
          if (t_[close] == '}') {
            members(value, out);  // the escaped object, its values unfolded
            return close + 1;
          }
        }
      } else if (name == kFrameColsKey || name == kFrameRowsKey) {
        Frame frame;
        if (read_frame_at(pos, frame)) return run_frame(frame, out);
      }
    }
    return members(pos, out);
  }

  std::size_t members(std::size_t pos, std::string* out) {
    if (out != nullptr) out->push_back('{');
    bool first = true;
    const std::size_t end = text::for_each_member(t_, pos, [&](std::string_view k, std::size_t at) {
      if (out != nullptr) {
        if (!first) out->push_back(',');
        text::append_compact(k, 0, *out);
        out->push_back(':');
      }
      first = false;
      return run(at, out);
    });
    if (out != nullptr) out->push_back('}');
    return end;
  }

  // The frame's rows as objects: each distinct column name at its first
  // place with its last column's value, as insert_or_assign leaves them.
  std::size_t run_frame(const Frame& frame, std::string* out) {
    std::vector<std::size_t> order;  // the columns written, by first place of their name
    for (std::size_t i = 0; i < frame.cols.size(); ++i) {
      std::size_t last = i;
      bool first_place = true;
      for (std::size_t j = 0; j < frame.cols.size(); ++j) {
        if (frame.cols[j] != frame.cols[i]) continue;
        if (j < i) first_place = false;
        last = j;
      }
      if (first_place) order.push_back(last);
    }
    std::size_t per_row = 0;
    for (const std::string& col : frame.cols) per_row += json::string_literal_size(col) + 1;
    std::vector<std::size_t> values;
    if (out != nullptr) out->push_back('[');
    bool first_row = true;
    text::for_each_element(t_, frame.rows, [&](std::size_t row) {
      if (out == nullptr) {
        charged = per_row > kUnlimitedOutput - charged ? kUnlimitedOutput : charged + per_row;
      } else if (!first_row) {
        out->push_back(',');
      }
      first_row = false;
      values.clear();
      const std::size_t row_end = text::for_each_element(t_, row, [&](std::size_t v) {
        values.push_back(v);
        // Every value is unfolded (and its frames charged), overwritten or not.
        return out == nullptr ? run(v, nullptr) : text::value_end(t_, v);
      });
      if (out != nullptr) {
        out->push_back('{');
        for (std::size_t k = 0; k < order.size(); ++k) {
          if (k > 0) out->push_back(',');
          json::append_string_literal(frame.cols[order[k]], *out);
          out->push_back(':');
          run(values[order[k]], out);
        }
        out->push_back('}');
      }
      return row_end;
    });
    if (out != nullptr) out->push_back(']');
    return frame.end;
  }

  static std::size_t budget_for(std::string_view t) { return 4 * t.size() + 4096; }

  std::string_view t_;
  std::size_t budget_;
  std::string scratch_;
};

// unfold_fields_text for a text that repeats no key; nullopt when the
// reading ahead gave up.
std::optional<Result<std::string>> unfold_text(std::string_view t, std::size_t allowance,
                                               std::size_t max_output) {
  const std::size_t root = text::skip_space(t, 0);
  TextUnfolder unfolder(t);
  unfolder.run(root, nullptr);
  if (unfolder.gave_up) return std::nullopt;
  if (unfolder.charged > allowance) {
    return Result<std::string>(std::unexpected(unfolded_too_large(max_output)));
  }
  std::string out;
  // The text as written is no longer than the input; each row gains its
  // column names.
  if (unfolder.charged <= kUnlimitedOutput - t.size()) out.reserve(t.size() + unfolder.charged);
  unfolder.rewind();
  unfolder.run(root, &out);
  return Result<std::string>(std::move(out));
}

}  // namespace

json::Value unfold_fields(const json::Value& value) {
  return Unfolder(kUnlimitedOutput).run(value);
}

Result<std::string> unfold_fields_text(std::string_view text, std::size_t max_output) {
  if (text.empty()) return std::string();
  json::ParseInfo info;
  if (auto checked = json::check(text, &info); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::size_t allowance = max_output == kUnlimitedOutput
                                    ? kUnlimitedOutput
                                    : (max_output > text.size() ? max_output - text.size() : 0);
  if (!info.duplicate_keys) {
    // In place, unless telling frames apart takes too much reading.
    if (auto out = unfold_text(text, allowance, max_output)) return std::move(*out);
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Unfolder unfolder(allowance);
  json::Value out = unfolder.run(*parsed);
  if (unfolder.exceeded()) return std::unexpected(unfolded_too_large(max_output));
  return json::write_compact(out);
}

bool is_tabular_frame(const json::Object& object) {
  const json::Array* cols = nullptr;
  const json::Array* rows = nullptr;
  return read_frame(object, cols, rows);
}

bool verify_field_fold(std::string_view before, std::string_view after) {
  json::ParseInfo before_info;
  json::ParseInfo after_info;
  if (!json::check(before, &before_info) || !json::check(after, &after_info)) return false;
  if (!before_info.duplicate_keys && !after_info.duplicate_keys) {
    // Read in place; only a comparison that gave up reads the documents.
    json::text::Comparer compare(after, before);
    std::size_t after_end = 0;
    std::size_t before_end = 0;
    const bool same = unfolds_to_text(compare, json::text::skip_space(after, 0),
                                      json::text::skip_space(before, 0), after_end, before_end);
    if (!compare.gave_up()) return same;
  }
  auto original = json::parse(before);
  auto candidate = json::parse(after);
  return original && candidate && verify_field_fold_document(*original, *candidate);
}

bool verify_field_fold_document(const json::Value& before, const json::Value& after) {
  // `before` may hold escapes of the caller's frame-shaped objects (which
  // stand for those objects), never frames of its own.
  return unfolds_to(after, before);
}

}  // namespace quillmere
