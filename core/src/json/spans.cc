/*
 * Finds the byte spans of values in a JSON text without reading it into values. skip_space,
 * skip_string and skip_value move a position past white space, a string or a whole value, and
 * object_members and array_elements use them to split a container into member and element spans.
 * Only keys are decoded; every Span is an offset pair into the caller's text and is valid only
 * with that same text.
 */
#include "json/spans.h"

#include <cstring>
#include <utility>

#include "quillmere/json.h"

namespace quillmere::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string decode_key(std::string_view literal) {
  // The two quotes are dropped. A key without a backslash is copied as it stands, and one that
  // string_literal_text cannot decode becomes the empty key.
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return string_literal_text(literal).value_or(std::string());
}

}  // namespace

std::size_t skip_space(std::string_view t, std::size_t p) {
  while (p < t.size() && is_space(t[p])) ++p;
  return p;
}

// A quote closes the literal unless an odd run of backslashes stands before
// it; memchr finds the quotes.
std::size_t skip_string(std::string_view t, std::size_t p) {
  const char* const base = t.data();
  for (++p; p < t.size();) {
    const void* hit = std::memchr(base + p, '"', t.size() - p);
    if (hit == nullptr) return t.size();
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::size_t backslashes = 0;
    while (quote - backslashes > p && t[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    p = quote + 1;
  }
  return t.size();
}

std::size_t skip_value(std::string_view t, std::size_t p) {
  if (p >= t.size()) return t.size();
  if (t[p] == '"') return skip_string(t, p);
  if (t[p] == '{' || t[p] == '[') {
    // The opening bracket lifts depth to one, and the closer that brings it back to zero is the
    // value's own.
    std::size_t depth = 0;
    while (p < t.size()) {
      const char c = t[p];
      if (c == '"') {
        p = skip_string(t, p);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    return t.size();
  }
  while (p < t.size() && t[p] != ',' && t[p] != '}' && t[p] != ']' && !is_space(t[p])) ++p;
  return p;
}

Span root_span(std::string_view t) { return {skip_space(t, 0), t.size()}; }

char first_byte(std::string_view t, Span s) { return s.begin < t.size() ? t[s.begin] : '\0'; }

std::vector<SpanMember> object_members(std::string_view t, Span object) {
  std::vector<SpanMember> out;
  std::size_t p = skip_space(t, object.begin + 1);
  // The loop ends at the first byte that is not a quote, which in well-formed text is the closing
  // brace.
  while (p < object.end && t[p] == '"') {
    const std::size_t key_end = skip_string(t, p);
    std::string key = decode_key(t.substr(p, key_end - p));
    p = skip_space(t, key_end);
    // A key with no colon after it ends the scan, returning the members found so far.
    if (p >= object.end || t[p] != ':') break;
    p = skip_space(t, p + 1);
    const std::size_t value_end = skip_value(t, p);
    out.push_back({std::move(key), {p, value_end}});
    p = skip_space(t, value_end);
    if (p < object.end && t[p] == ',') p = skip_space(t, p + 1);
  }
  return out;
}

std::vector<Span> array_elements(std::string_view t, Span array) {
  std::vector<Span> out;
  std::size_t p = skip_space(t, array.begin + 1);
  while (p < array.end && t[p] != ']') {
    const std::size_t end = skip_value(t, p);
    if (end == p) break;  // a stray '}' or ',': no JSON
    out.push_back({p, end});
    p = skip_space(t, end);
    if (p < array.end && t[p] == ',') p = skip_space(t, p + 1);
  }
  return out;
}

const SpanMember* find_member(const std::vector<SpanMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::optional<std::string> string_member(std::string_view t, const SpanMember* m) {
  if (m == nullptr || first_byte(t, m->value) != '"') return std::nullopt;
  return string_literal_text(m->value.of(t));
}

}  // namespace quillmere::json
