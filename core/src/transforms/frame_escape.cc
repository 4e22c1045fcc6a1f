// Escapes for caller data that decoding would otherwise read as a frame, and
// the reader of the table line that the text forms share.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "json/text_view.h"

namespace quillmere {

// Accepts only: header, a newline, one line holding a JSON array, a newline, then the rest. It
// returns the array and a view of the rest, which points into text, so text must outlive the
// result. A missing newline after the header or after the table line, or a table that is not an
// array, gives nullopt.
std::optional<FormTable> read_form_table(std::string_view text, std::string_view header) {
  if (!text.starts_with(header) || text.size() <= header.size() || text[header.size()] != '\n') {
    return std::nullopt;
  }
  const std::size_t table_begin = header.size() + 1;
  const std::size_t table_end = text.find('\n', table_begin);
  if (table_end == std::string_view::npos) return std::nullopt;
  auto table = json::parse(text.substr(table_begin, table_end - table_begin));
  if (!table || !table->is_array()) return std::nullopt;
  return FormTable{std::move(table->get_array()), text.substr(table_end + 1)};
}
namespace {

// An object needs wrapping when it has a frame's shape: an escape, a tabular frame, a lone
// reference member, or (at the top level only) a dictionary frame.
bool needs_escape(const json::Object& object, bool top) {
  const json::Object* inner = nullptr;
  if (read_escape(object, inner) || is_tabular_frame(object)) return true;
  if (object.size() == 1 && object.begin()->key() == kFrameRefKey) return true;
  return top && is_dictionary_frame(json::Value(object));
}

// Escapes in place, children first; returns whether anything was escaped.
// Recursion is bounded by the nesting of the parsed document.
bool escape(json::Value& value, bool top) {
  // The recursive call sits before `|| changed` so it runs for every child even after an earlier
  // one changed.
  bool changed = false;
  if (value.is_array()) {
    for (json::Value& element : value.get_array()) changed = escape(element, false) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  for (auto& member : value.get_object()) changed = escape(member.value(), false) || changed;
  if (!needs_escape(value.get_object(), top)) return changed;
  // The object moves into a one-member wrapper under the escape key; an object that was already an
  // escape thus gains one more layer.
  json::Object wrapper;
  wrapper.emplace(kFrameEscapeKey, std::move(value));
  value = std::move(wrapper);
  return true;
}

}  // namespace

// Sets inner only on success. A single member under the escape key whose value is not an object is
// not an escape.
bool read_escape(const json::Object& object, const json::Object*& inner) {
  if (object.size() != 1) return false;
  const auto& member = *object.begin();
  if (member.key() != kFrameEscapeKey || !member.value().is_object()) return false;
  inner = &member.value().get_object();
  return true;
}

// Only the top value is tested as a dictionary frame. Below it, escapes and tabular frames are
// looked for with an explicit stack rather than recursion.
bool holds_frame(const json::Value& value) {
  if (is_dictionary_frame(value)) return true;
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const json::Value& element : v->get_array()) pending.push_back(&element);
    } else if (v->is_object()) {
      const json::Object& object = v->get_object();
      const json::Object* inner = nullptr;
      if (read_escape(object, inner) || is_tabular_frame(object)) return true;
      for (const auto& member : object) pending.push_back(&member.value());
    }
  }
  return false;
}

namespace {

namespace text = json::text;

constexpr std::size_t kNone = std::string_view::npos;

// Whether the object at `pos` is an escape or a tabular frame (read_escape,
// is_tabular_frame), in a text that repeats no key.
bool frame_object_text(std::string_view t, std::size_t pos, std::string& scratch) {
  std::size_t members = 0;
  std::size_t escape = kNone;
  std::size_t cols = kNone;
  std::size_t rows = kNone;
  text::for_each_member(t, pos, [&](std::string_view key, std::size_t at) {
    const std::string_view name = text::string_content(key, scratch);
    if (name == kFrameEscapeKey) escape = at;
    if (name == kFrameColsKey) cols = at;
    if (name == kFrameRowsKey) rows = at;
    ++members;
    return text::value_end(t, at);
  });
  if (members == 1 && escape != kNone) return text::kind_at(t, escape) == text::Kind::kObject;
  if (members != 2 || cols == kNone || rows == kNone ||
      text::kind_at(t, cols) != text::Kind::kArray ||
      text::kind_at(t, rows) != text::Kind::kArray) {
    return false;
  }
  bool ok = true;
  std::size_t width = 0;
  text::for_each_element(t, cols, [&](std::size_t at) {
    ok = ok && text::kind_at(t, at) == text::Kind::kString;
    ++width;
    return text::value_end(t, at);
  });
  text::for_each_element(t, rows, [&](std::size_t at) {
    // After a failure, the remaining rows are skipped unread.
    if (!ok || text::kind_at(t, at) != text::Kind::kArray) {
      ok = false;
      return text::value_end(t, at);
    }
    std::size_t cells = 0;
    const std::size_t end = text::for_each_element(t, at, [&](std::size_t cell) {
      ++cells;
      return text::value_end(t, cell);
    });
    ok = cells == width;
    return end;
  });
  return ok;
}

}  // namespace

// Works on the text itself with the same rules as holds_frame, pushing positions of containers to
// a stack.
bool holds_frame_text(std::string_view json_text) {
  if (is_dictionary_frame_text(json_text)) return true;
  std::string scratch;
  // Containers only: an array of a million strings waits on no list.
  std::vector<std::size_t> pending{text::skip_space(json_text, 0)};
  // Returns the end of the value so iteration continues, whatever kind it is.
  auto wait = [&](std::size_t at) {
    const text::Kind kind = text::kind_at(json_text, at);
    if (kind == text::Kind::kArray || kind == text::Kind::kObject) pending.push_back(at);
    return text::value_end(json_text, at);
  };
  while (!pending.empty()) {
    const std::size_t pos = pending.back();
    pending.pop_back();
    switch (text::kind_at(json_text, pos)) {
      case text::Kind::kArray:
        text::for_each_element(json_text, pos, wait);
        break;
      case text::Kind::kObject:
        if (frame_object_text(json_text, pos, scratch)) return true;
        text::for_each_member(json_text, pos,
                              [&](std::string_view, std::size_t at) { return wait(at); });
        break;
      default:
        break;
    }
  }
  return false;
}

// nullopt means: no "__qm_" in the text, a parse failure, repeated keys, no object needing an
// escape, or output that would not parse again. Otherwise the result is the compact text of the
// escaped document.
std::optional<std::string> escape_frame_shapes(std::string_view json_text) {
  // Cheap test first: every frame shape needs one of these keys.
  if (json_text.find("__qm_") == std::string_view::npos) return std::nullopt;
  json::ParseInfo info;
  auto parsed = json::parse(json_text, &info);
  if (!parsed || info.duplicate_keys) return std::nullopt;
  if (!escape(*parsed, true)) return std::nullopt;
  std::string out = json::write_compact(*parsed);
  // An escape adds a level: a document already at the nesting limit stays as
  // it is rather than become unreadable.
  if (!json::parses(out)) return std::nullopt;
  return out;
}

// The text is returned unchanged unless it starts with one of the two headers and
// unfold_log_fields changes it. Otherwise it is rewritten under kLogFoldHeader as a JSON array of
// its distinct lines, then one record per line. For "x\nx\ny" the templates are ["x\n","y"] and
// the records "\n0\n0\n1".
std::string escape_log_fold_frame(std::string_view text) {
  if ((!text.starts_with(kLogFoldHeader) && !text.starts_with(kLogFoldHeader2)) ||
      unfold_log_fields(text) == text) {
    return std::string(text);
  }
  // Every distinct line is a template; a NUL byte, which separates a
  // template's segments, becomes a variable holding that byte.
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::string_view> templates;
  std::string records;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    // End includes the newline, so each template keeps its terminator and a final unterminated
    // line stays as it is.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // The map holds views into text, so text must outlive this loop.
    auto [it, inserted] = index.try_emplace(line, templates.size());
    if (inserted) templates.push_back(line);
    records.push_back('\n');
    records += std::to_string(it->second);
    for (char c : line) {
      // The explicit length is needed because a plain literal would stop at the NUL byte.
      if (c == '\0') records += std::string_view(" \0", 2);
    }
  }
  // The output always uses kLogFoldHeader, even when the input began with kLogFoldHeader2.
  std::string out(kLogFoldHeader);
  out += "\n[";
  for (std::size_t i = 0; i < templates.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Each template is written as an escaped JSON string literal.
    json::append_string_literal(templates[i], out);
  }
  out.push_back(']');
  out += records;
  return out;
}

}  // namespace quillmere
