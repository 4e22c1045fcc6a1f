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

namespace quillmere {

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

bool needs_escape(const json::Object& object, bool top) {
  const json::Object* inner = nullptr;
  if (read_escape(object, inner) || is_tabular_frame(object)) return true;
  if (object.size() == 1 && object.begin()->key() == kFrameRefKey) return true;
  return top && is_dictionary_frame(json::Value(object));
}

// Escapes in place, children first; returns whether anything was escaped.
// Recursion is bounded by the nesting of the parsed document.
bool escape(json::Value& value, bool top) {
  bool changed = false;
  if (value.is_array()) {
    for (json::Value& element : value.get_array()) changed = escape(element, false) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  for (auto& member : value.get_object()) changed = escape(member.value(), false) || changed;
  if (!needs_escape(value.get_object(), top)) return changed;
  json::Object wrapper;
  wrapper.emplace(kFrameEscapeKey, std::move(value));
  value = std::move(wrapper);
  return true;
}

}  // namespace

bool read_escape(const json::Object& object, const json::Object*& inner) {
  if (object.size() != 1) return false;
  const auto& member = *object.begin();
  if (member.key() != kFrameEscapeKey || !member.value().is_object()) return false;
  inner = &member.value().get_object();
  return true;
}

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
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    auto [it, inserted] = index.try_emplace(line, templates.size());
    if (inserted) templates.push_back(line);
    records.push_back('\n');
    records += std::to_string(it->second);
    for (char c : line) {
      if (c == '\0') records += std::string_view(" \0", 2);
    }
  }
  std::string out(kLogFoldHeader);
  out += "\n[";
  for (std::size_t i = 0; i < templates.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string_literal(templates[i], out);
  }
  out.push_back(']');
  out += records;
  return out;
}

}  // namespace quillmere
