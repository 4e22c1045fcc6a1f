/*
 * Shrinks a unified diff to its header lines (those starting with "diff --git", "index ", "--- ",
 * "+++ " or "@@"), plus its added and removed lines when keep_changes is set. Each run of other
 * lines becomes one bracketed marker counting them. Kept lines and markers are joined by single
 * newlines, with none after the last.
 */
#include <array>
#include <string>
#include <vector>

#include "quillmere/transforms.h"

namespace quillmere {
namespace {

constexpr std::array<std::string_view, 5> kHeaderPrefixes = {"diff --git", "index ", "--- ", "+++ ",
                                                             "@@"};

bool is_header(std::string_view line) {
  for (std::string_view prefix : kHeaderPrefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string compact_diff(std::string_view text, bool keep_changes) {
  // With keep_changes every '+' and '-' line is kept, so only context lines can be dropped, and
  // the marker says so.
  const std::string_view what = keep_changes ? "context lines" : "lines";
  std::vector<std::string_view> lines = split_terminated_lines(text);
  std::string out;
  out.reserve(text.size());
  bool first_output = true;
  auto emit = [&](std::string_view line) {
    if (!first_output) out.push_back('\n');
    first_output = false;
    out.append(line);
  };
  std::uint64_t pending = 0;
  // A run of three dropped lines becomes "[3 lines dropped]", or "[3 context lines dropped]" when
  // keep_changes is set; an empty run writes nothing.
  auto flush = [&] {
    if (pending > 0) {
      std::string marker = "[";
      marker += std::to_string(pending);
      marker += ' ';
      marker += what;
      marker += " dropped]";
      emit(marker);
      pending = 0;
    }
  };
  for (std::string_view line : lines) {
    bool keep = false;
    // An empty line is never kept, so it counts toward the pending run.
    if (!line.empty()) {
      keep = is_header(line) || (keep_changes && (line[0] == '+' || line[0] == '-'));
    }
    if (keep) {
      flush();
      emit(line);
    } else {
      ++pending;
    }
  }
  // Writes the marker for a run that reaches the end of the input.
  flush();
  return out;
}

}  // namespace quillmere
