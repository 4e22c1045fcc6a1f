// json_field_fold: arrays of like objects become tabular frames, and back.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
  if (text.empty()) return std::string();
  auto parsed = read_without_repeated_keys(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return fold_in_place(*parsed);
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

}  // namespace

json::Value unfold_fields(const json::Value& value) {
  return Unfolder(kUnlimitedOutput).run(value);
}

Result<std::string> unfold_fields_text(std::string_view text, std::size_t max_output) {
  if (text.empty()) return std::string();
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Unfolder unfolder(max_output == kUnlimitedOutput
                        ? kUnlimitedOutput
                        : (max_output > text.size() ? max_output - text.size() : 0));
  json::Value out = unfolder.run(*parsed);
  if (unfolder.exceeded()) {
    return make_error(ErrorKind::kInvalidInput,
                      "unfolded document would exceed " + std::to_string(max_output) + " bytes");
  }
  return json::write_compact(out);
}

bool is_tabular_frame(const json::Object& object) {
  const json::Array* cols = nullptr;
  const json::Array* rows = nullptr;
  return read_frame(object, cols, rows);
}

bool verify_field_fold(std::string_view before, std::string_view after) {
  auto original = json::parse(before);
  if (!original) return false;
  auto candidate = json::parse(after);
  if (!candidate) return false;
  return verify_field_fold_document(*original, *candidate);
}

bool verify_field_fold_document(const json::Value& before, const json::Value& after) {
  // `before` may hold escapes of the caller's frame-shaped objects (which
  // stand for those objects), never frames of its own.
  return unfolds_to(after, before);
}

}  // namespace quillmere
