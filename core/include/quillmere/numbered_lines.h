// The numbered-lines form of a text: file views and listings number their
// lines ("1457:    code", "    12\tcode", "  3 | code"); a run of lines
// numbered one after the other is stated once, by its first line, first
// number, width and separator, and the numbers are left out of the text.
//
//   __qm_lines1__
//   [[2,3,1457,0,":"]]
//   [File: fields.py (1997 lines total)]
//   (1456 more lines above)
//       self.MINUTES,
//       self.HOURS,
//   )
//
// A run [start, count, first, width, separator] gives lines start .. start +
// count - 1 of the text after the table line (lines end at "\n", counted from
// 0) the prefixes of the numbers first .. first + count - 1, each right-aligned
// with spaces to `width` bytes (a longer number is written whole) and followed
// by the separator. Runs are in order and do not overlap.
#ifndef QUILLMERE_NUMBERED_LINES_H_
#define QUILLMERE_NUMBERED_LINES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.h"

namespace quillmere {

inline constexpr std::string_view kNumberedLinesHeader = "__qm_lines1__";

// The numbered-lines form of `text`, or nullopt when it holds no run of at
// least 4 lines numbered one after the other (a number of at most 18 digits,
// after optional spaces, followed by ":", "\t", "→", " | " or "|"), or is
// not valid UTF-8. Linear in the size of `text`.
std::optional<std::string> strip_line_numbers(std::string_view text);

// The text a well-formed numbered-lines form stands for; nullopt for any
// other text (no header, a table that is not a list of runs as above, runs
// out of order or past the last line, a width above 64 or a separator
// longer than 8 bytes). A form whose text would exceed `max_output` bytes
// gives a kInvalidInput error.
Result<std::optional<std::string>> restore_line_numbers(std::string_view text,
                                                        std::size_t max_output);

}  // namespace quillmere

#endif  // QUILLMERE_NUMBERED_LINES_H_
