#include <string>
#include <vector>

#include "quillmere/transforms.h"

namespace quillmere {

std::vector<std::string_view> split_terminated_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::string compact_log(std::string_view text) {
  if (text.empty()) return std::string();
  std::vector<std::string_view> lines = split_terminated_lines(text);
  std::string out;
  out.reserve(text.size());
  bool first_output = true;
  auto emit = [&](std::string_view line) {
    if (!first_output) out.push_back('\n');
    first_output = false;
    out.append(line);
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j] == lines[i]) ++j;
    std::size_t run = j - i;
    if (run >= 3) {
      emit(lines[i]);
      emit("[repeated " + std::to_string(run) + "x]");
      emit(lines[i]);
    } else {
      for (std::size_t k = 0; k < run; ++k) emit(lines[i]);
    }
    i = j;
  }
  return out;
}

}  // namespace quillmere
