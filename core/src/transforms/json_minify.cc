#include <cstring>
#include <string>

#include "quillmere/json.h"
#include "quillmere/transforms.h"

namespace quillmere {

Result<std::string> minify_json(std::string_view text) {
  if (text.empty()) return std::string();
  // Parsing only gates the rewrite: the bytes themselves are copied, so
  // number spellings, escapes and duplicate keys survive as written.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return minify_parsed_json(text);
}

std::string minify_parsed_json(std::string_view text) {
  // One pass. Outside strings, JSON white space is dropped; a string is
  // copied through its closing quote, a backslash always taking the byte
  // after it along (so only an odd run of backslashes escapes a quote).
  std::string out(text.size(), '\0');
  char* w = out.data();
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
      std::memcpy(w, start, static_cast<std::size_t>(p - start));
      w += p - start;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
    } else {
      *w++ = c;
      ++p;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

}  // namespace quillmere
