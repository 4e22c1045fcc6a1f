// terminal_render: captured output becomes the text a terminal would have
// shown. Escape sequences are removed; carriage returns, backspaces, erasures
// and horizontal cursor moves are applied to the line they occur in, so a
// progress bar redrawn a hundred times leaves only its last state. Vertical
// cursor moves need a screen model and are dropped. A carriage return right
// before a line feed ends the line and is kept. Not reversible.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "quillmere/transforms.h"

namespace quillmere {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
// Cursor moves and erasures that would pad a line are clamped to this column,
// so a hostile "ESC[999999999C" costs no more than a wide terminal line.
constexpr std::size_t kMaxColumn = 4096;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence starting at `c`; 1 for a stray byte.
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  return 1;
}

// One line of the screen: its bytes and a cursor that is a byte offset at a
// cell boundary. Writing over a cell replaces that cell, whatever its width.
class LineBuffer {
 public:
  void write(std::string_view cell) {
    if (cursor_ == line_.size()) {
      line_.append(cell);
    } else {
      const std::size_t old = cell_length_at(cursor_);
      if (old == cell.size()) {
        std::copy(cell.begin(), cell.end(), line_.begin() + static_cast<std::ptrdiff_t>(cursor_));
      } else {
        // A cell of another width: rare, so the tail is simply rebuilt.
        std::string tail = line_.substr(cursor_ + old);
        line_.resize(cursor_);
        line_.append(cell);
        line_.append(tail);
      }
    }
    cursor_ += cell.size();
  }
  // Printable text: appended in one piece at the end of the line, else
  // written cell by cell over what is there.
  void write_run(std::string_view run) {
    if (cursor_ == line_.size()) {
      line_.append(run);
      cursor_ = line_.size();
      return;
    }
    for (std::size_t i = 0; i < run.size();) {
      const std::size_t len =
          std::min(sequence_length(static_cast<unsigned char>(run[i])), run.size() - i);
      write(run.substr(i, len));
      i += len;
    }
  }
  void carriage_return() { cursor_ = 0; }
  void back(std::size_t cells) {
    while (cells-- > 0 && cursor_ > 0) {
      --cursor_;
      while (cursor_ > 0 && is_continuation(static_cast<unsigned char>(line_[cursor_]))) --cursor_;
    }
  }
  void forward(std::size_t cells) {
    cells = std::min(cells, kMaxColumn);
    while (cells-- > 0) {
      if (cursor_ == line_.size()) {
        line_.push_back(' ');
        blanks_ = true;
        ++cursor_;
      } else {
        cursor_ += std::min(cell_length_at(cursor_), line_.size() - cursor_);
      }
    }
  }
  void column(std::size_t one_based) {
    cursor_ = 0;
    forward(one_based > 0 ? one_based - 1 : 0);
  }
  // mode 0: from the cursor to the end; 1: from the start to the cursor;
  // 2: the whole line. Erased cells before the cursor stay as blanks.
  void erase(unsigned mode) {
    if (mode == 0 || mode == 2) line_.resize(cursor_);
    if (mode == 1 || mode == 2) {
      std::size_t cells = 0;
      for (std::size_t i = 0; i < cursor_; ++i) {
        if (!is_continuation(static_cast<unsigned char>(line_[i]))) ++cells;
      }
      std::string rest = line_.substr(std::min(cursor_ + (mode == 1 ? cell_length_at(cursor_) : 0),
                                               line_.size()));
      line_.assign(cells, ' ');
      cursor_ = line_.size();
      if (mode == 1) line_ += rest;
      blanks_ = true;
    }
  }
  // Appends the line as shown to `out` and starts a new one. Blanks that only
  // erasures or cursor moves made are not text, so they are not kept at the
  // end of the line.
  void flush(std::string& out) {
    std::size_t end = line_.size();
    if (blanks_) {
      while (end > 0 && line_[end - 1] == ' ') --end;
    }
    out.append(line_, 0, end);
    line_.clear();
    cursor_ = 0;
    blanks_ = false;
  }

 private:
  std::size_t cell_length_at(std::size_t pos) const {
    if (pos >= line_.size()) return 0;
    std::size_t n = sequence_length(static_cast<unsigned char>(line_[pos]));
    std::size_t end = pos + 1;
    while (end < line_.size() && end < pos + n &&
           is_continuation(static_cast<unsigned char>(line_[end]))) {
      ++end;
    }
    return end - pos;
  }

  std::string line_;
  std::size_t cursor_ = 0;
  bool blanks_ = false;
};

// The first numeric parameter of a CSI sequence; `fallback` when absent.
std::size_t first_parameter(std::string_view params, std::size_t fallback) {
  std::size_t value = 0;
  bool seen = false;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    seen = true;
    value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(c - '0'), kMaxColumn);
  }
  return seen ? value : fallback;
}

void apply_csi(std::string_view params, char final_byte, LineBuffer& line) {
  // A private marker ("?25l", ">c") makes the sequence a mode or a query.
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return;
  switch (final_byte) {
    case 'K':
      line.erase(static_cast<unsigned>(std::min<std::size_t>(first_parameter(params, 0), 3)));
      break;
    case 'C':
      line.forward(std::max<std::size_t>(first_parameter(params, 1), 1));
      break;
    case 'D':
      line.back(std::max<std::size_t>(first_parameter(params, 1), 1));
      break;
    case 'G':
      line.column(first_parameter(params, 1));
      break;
    default:
      break;  // colours, modes, vertical moves: nothing a line of text shows
  }
}

// The end of a string sequence (OSC, DCS, SOS, PM, APC) whose body starts at
// `pos`: after its BEL or ESC '\' terminator. A line feed or the end of the
// input also ends it (the feed is not consumed), so a sequence cut short
// swallows at most the rest of its line.
std::size_t skip_string_sequence(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (c == kBel) return pos + 1;
    if (c == '\n') return pos;
    if (c == kEsc && pos + 1 < text.size() && text[pos + 1] == '\\') return pos + 2;
    ++pos;
  }
  return pos;
}

// Handles the escape sequence at text[pos] (an ESC); returns where the text
// continues.
std::size_t apply_escape(std::string_view text, std::size_t pos, LineBuffer& line) {
  const std::size_t n = text.size();
  if (pos + 1 >= n) return n;
  const char kind = text[pos + 1];
  switch (kind) {
    case '[': {
      std::size_t i = pos + 2;
      const std::size_t params_start = i;
      while (i < n && text[i] >= 0x30 && text[i] <= 0x3F) ++i;
      const std::size_t params_end = i;
      while (i < n && text[i] >= 0x20 && text[i] <= 0x2F) ++i;
      if (i >= n) return n;
      if (text[i] < 0x40 || text[i] > 0x7E) return i;  // malformed: dropped up to here
      apply_csi(text.substr(params_start, params_end - params_start), text[i], line);
      return i + 1;
    }
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      return skip_string_sequence(text, pos + 2);
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '/':
    case '#':
    case '%':
      if (pos + 2 < n && text[pos + 2] >= 0x20 && text[pos + 2] <= 0x7E) return pos + 3;
      return pos + 2;
    default:
      if (kind >= 0x20 && kind <= 0x7E) return pos + 2;
      return pos + 1;  // a lone ESC before a control or non-ASCII byte
  }
}

}  // namespace

std::string render_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  LineBuffer line;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c != 0x7F) {
      // The printable run up to the next control byte.
      std::size_t end = pos + 1;
      while (end < n && static_cast<unsigned char>(text[end]) >= 0x20 && text[end] != 0x7F) ++end;
      line.write_run(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    switch (c) {
      case '\n':
        line.flush(out);
        out.push_back('\n');
        ++pos;
        break;
      case '\r':
        if (pos + 1 < n && text[pos + 1] == '\n') {
          // A line ending, not an overwrite: kept as written.
          line.flush(out);
          out.append("\r\n");
          pos += 2;
          break;
        }
        line.carriage_return();
        ++pos;
        break;
      case '\b':
        line.back(1);
        ++pos;
        break;
      case '\t':
        line.write("\t");
        ++pos;
        break;
      case static_cast<unsigned char>(kEsc):
        pos = apply_escape(text, pos, line);
        break;
      default:
        ++pos;  // BEL, shift-in/out, DEL and other controls show nothing
        break;
    }
  }
  line.flush(out);
  return out;
}

bool verify_terminal_render(std::string_view before, std::string_view after) {
  return render_terminal(before) == after && render_terminal(after) == after;
}

}  // namespace quillmere
