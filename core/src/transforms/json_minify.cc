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
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      if (c == '"' && !escaped) in_string = false;
      escaped = (c == '\\' && !escaped);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      if (c == '"') in_string = true;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillmere
