#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/json.h"
#include "quillmere/transforms.h"

namespace quillmere {

Result<std::string> minify_json(std::string_view text) {
  if (text.empty()) return std::string();
  // Reading only gates the rewrite: the bytes themselves are copied, so
  // number spellings, escapes and duplicate keys survive as written.
  if (auto checked = json::check(text); !checked) return std::unexpected(checked.error());
  return minify_parsed_json(text);
}

namespace {

// One pass over a text read as JSON: outside strings, JSON white space is
// dropped and every other byte goes to `put`; a string goes whole, through
// its closing quote (a backslash always takes the byte after it along, so
// only an odd run of backslashes escapes a quote).
template <class Put>
void minify_pass(std::string_view text, const Put& put) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      const char* start = p++;
      while (p < end) {
        const char d = *p;
        if (d == '\\') {
          p += 2;
        } else {
          ++p;
          if (d == '"') break;
        }
      }
      if (p > end) p = end;
      put(start, static_cast<std::size_t>(p - start));
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
    } else {
      put(p, 1);
      ++p;
    }
  }
}

}  // namespace

std::string minify_parsed_json(std::string_view text) {
  auto changed = minify_parsed_json_changes(text);
  return changed ? std::move(*changed) : std::string(text);
}

std::optional<std::string> minify_parsed_json_changes(std::string_view text) {
  // Sized by a first pass, so that the result holds no more than it needs
  // (it may stand for the rest of the run).
  std::size_t size = 0;
  minify_pass(text, [&](const char*, std::size_t n) { size += n; });
  if (size == text.size()) return std::nullopt;  // nothing dropped
  std::string out(size, '\0');
  char* w = out.data();
  minify_pass(text, [&](const char* from, std::size_t n) {
    std::memcpy(w, from, n);
    w += n;
  });
  return out;
}

}  // namespace quillmere
