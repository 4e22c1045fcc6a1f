// TOON encoder: canonical TOON text of a JSON value.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/toon.h"
#include "toon/toon_common.h"

namespace quillmere::toon {
namespace {

namespace bj = boost::json;

// One column of a (keyed) table: a leaf field, or a nested field group whose
// children hold the sub-columns in the first row's encounter order.
struct Field {
  // Views the first row's key storage, so a Field stays usable only while the JSON object it was
  // built from is alive.
  std::string_view name;
  // A non-empty list makes this a nested group: append_fields writes it as name{...}, and
  // append_cells flattens its sub-columns into the same row.
  std::vector<Field> children;  // empty for a leaf
};

// Numbers that the reader keeps as literal strings are strings here, so they also count as
// primitive.
bool is_primitive(const json::Value& v) { return !v.is_object() && !v.is_array(); }

// Compares keys regardless of order. Equal sizes plus containment of every key of `a` in `b` means
// the two objects have the same key set.
bool same_key_set(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& kv : a) {
    if (!b.contains(kv.key())) return false;
  }
  return true;
}

bool same_keys_in_order(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  // The lockstep walk over both objects stays in bounds only because the sizes matched above.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->key() != j->key()) return false;
  }
  return true;
}

// The field tree of `rows` when every row has the first row's key set and
// every column is uniform-primitive or nested-uniform; else false. Rows are
// non-empty objects (callers check that).
bool build_fields(const std::vector<const json::Object*>& rows, std::vector<Field>& fields,
                  std::size_t depth, bool in_order) {
  // Each nested field group recurses one level deeper, so this guard caps that recursion at
  // kMaxDepth.
  if (depth > json::kMaxDepth) return false;
  const json::Object& first = *rows.front();
  for (const json::Object* row : rows) {
    // Objects {a,b} and {b,a} pass the key-set check but fail the in-order check, so with in_order
    // they cannot form a table.
    if (in_order ? !same_keys_in_order(first, *row) : !same_key_set(first, *row)) return false;
  }
  fields.reserve(first.size());
  // Reused for every nested column, so only one allocation serves all columns at this level.
  std::vector<const json::Object*> sub;
  for (const auto& kv : first) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (is_primitive(kv.value())) {
      for (const json::Object* row : rows) {
        // find cannot fail here because every row was just checked to have the first row's keys.
        if (!is_primitive(row->find(kv.key())->value())) return false;
      }
      fields.push_back(Field{key, {}});
      continue;
    }
    sub.clear();
    for (const json::Object* row : rows) {
      const json::Value& cell = row->find(kv.key())->value();
      // A nested column needs a non-empty object in every row. One primitive, array or empty
      // object in that column rejects the whole table.
      if (!cell.is_object() || cell.get_object().empty()) return false;
      sub.push_back(&cell.get_object());
    }
    Field field{key, {}};
    // The children's order comes from the first row's sub-object, because `sub` lists the rows in
    // their original order.
    if (!build_fields(sub, field.children, depth + 1, in_order)) return false;
    fields.push_back(std::move(field));
  }
  return true;
}

// Fields of an array that can be written as a table, else false.
bool tabular_fields(const json::Array& arr, std::vector<Field>& fields, bool in_order) {
  // An empty array is never a table; encode_array writes it as [] instead.
  if (arr.empty()) return false;
  std::vector<const json::Object*> rows;
  rows.reserve(arr.size());
  for (const auto& item : arr) {
    if (!item.is_object() || item.get_object().empty()) return false;
    rows.push_back(&item.get_object());
  }
  return build_fields(rows, fields, 0, in_order);
}

// Fields of an object that can be written as a keyed table, else false.
bool keyed_fields(const json::Object& obj, std::vector<Field>& fields, bool in_order) {
  // A single-member object is written as an ordinary field, so a keyed table needs at least two
  // members, each a non-empty object.
  if (obj.size() < 2) return false;
  std::vector<const json::Object*> rows;
  rows.reserve(obj.size());
  for (const auto& kv : obj) {
    if (!kv.value().is_object() || kv.value().get_object().empty()) return false;
    rows.push_back(&kv.value().get_object());
  }
  return build_fields(rows, fields, 0, in_order);
}

bool is_numeric_like(std::string_view s) {
  std::size_t i = 0;
  // One optional sign is skipped, and match_number_body must accept the rest from that position.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return match_number_body(s, i);
}

bool needs_quotes(std::string_view s, char delimiter) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return true;
  // A bare true, false or null would read back as a literal, so these words are quoted as strings.
  if (s == "true" || s == "false" || s == "null") return true;
  if (s.front() == '-' || s.front() == '#') return true;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Control bytes, structural characters and only the active delimiter force quotes, so "a|b"
    // stays plain when the delimiter is a comma.
    if (c < 0x20 || ch == ':' || ch == '"' || ch == '\\' || ch == '[' || ch == ']' || ch == '{' ||
        ch == '}' || ch == delimiter) {
      return true;
    }
  }
  // Text such as "42" or "+1.5" is quoted so that it reads back as a string and not as a number.
  return is_numeric_like(s);
}

void append_quoted(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          // Bytes from 0x20 up, including UTF-8 multibyte sequences, are copied unchanged.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_key(std::string_view key, std::string& out) {
  if (is_plain_key(key)) {
    out.append(key);
  } else {
    append_quoted(key, out);
  }
}

void append_double(double d, std::string& out) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The comparison also matches -0.0, so negative zero is written as 0.
  if (d == 0) {
    out.push_back('0');
    return;
  }
  double m = std::fabs(d);
  if (m >= 9007199254740992.0 && m < 1e21) {
    // A whole double beyond 2^53: its shortest digits (3.944462474516398e16
    // as 39444624745163980) would read back as an integer that is not this
    // double's value, so all of its exact digits are written instead.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    out.append(buf, res.ptr);
    return;
  }
  // Values from 1e-6 up to 1e21 use the plain decimal form from format_plain_decimal.
  if (m >= 1e-6 && m < 1e21) {
    out += format_plain_decimal(d);
    return;
  }
  // Outside the plain range: shortest digits, exponent as e+N / e-N.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  out.append(s.substr(0, e + 1));
  std::size_t i = e + 1;
  char sign = '+';
  // Trace for 1.5e-7: to_chars gives "1.5e-07", "1.5e" is appended, then the sign '-', then the
  // leading zero is skipped, giving "1.5e-7". For 1e21 the result is "1e+21".
  if (s[i] == '+' || s[i] == '-') sign = s[i++];
  out.push_back(sign);
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s.substr(i));
}

// A number the JSON reader kept as written. Integers are written exactly,
// whatever their size (-0 as 0); other numbers canonically by their double
// value, and as written when that value is out of double range, since no
// canonical form of 1e400 or 1e-400 keeps it.
void append_number_literal(std::string_view text, std::string& out) {
  if (json::is_integer_literal(text)) {
    out.append(text == "-0" ? std::string_view("0") : text);
    return;
  }
  // strtod needs a NUL-terminated buffer, which a string_view need not be, so the text is copied
  // into a std::string first.
  const double d = std::strtod(std::string(text).c_str(), nullptr);
  // find_first_of returns npos when there is no exponent, and min turns that into the full length.
  const std::size_t mantissa_end = std::min(text.find_first_of("eE"), text.size());
  // The value underflowed when strtod gives 0 but the mantissa has a nonzero digit. For example,
  // "1e-400" has mantissa "1" and is kept as written, while "0.0e5" has no nonzero digit and
  // becomes 0.
  const bool underflow =
      d == 0 && text.substr(0, mantissa_end).find_first_of("123456789") != std::string_view::npos;
  // An overflowing literal makes strtod return an infinity, which fails isfinite and so is also
  // kept as written.
  if (std::isfinite(d) && !underflow) {
    append_double(d, out);
  } else {
    out.append(text);
  }
}

void append_primitive(const json::Value& v, char delimiter, std::string& out) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      // to_string writes 64-bit integers exactly, with no pass through double.
      out += std::to_string(v.get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case bj::kind::double_:
      append_double(v.get_double(), out);
      return;
    case bj::kind::string: {
      // Strings that are number literals go to append_number_literal and are never quoted.
      if (json::is_number_literal(v)) {
        append_number_literal(json::number_literal_text(v), out);
        return;
      }
      std::string_view s(v.get_string().data(), v.get_string().size());
      if (needs_quotes(s, delimiter)) {
        append_quoted(s, out);
      } else {
        out.append(s);
      }
      return;
    }
    default:
      return;  // containers never reach here
  }
}

// Appends lines straight into the caller's string. `depth` is the indentation level and `nesting`
// counts containers, so each depth check can fail the whole encode with part of the output already
// written.
class Encoder {
 public:
  Encoder(const EncodeOptions& options, std::string& out)
      : indent_(options.indent),
        delim_(static_cast<char>(options.delimiter)),
        in_order_(options.keep_member_order),
        out_(out) {}

  bool encode_root(const json::Value& value) {
    if (value.is_object()) {
      const json::Object& obj = value.get_object();
      std::vector<Field> fields;
      // A root keyed table has a header without a key, written as [N:]{...}:, and its entry rows
      // one level deeper.
      if (keyed_fields(obj, fields, in_order_)) {
        start_line(0);
        append_header(nullptr, obj.size(), true, &fields);
        append_entry_rows(obj, fields, 1);
        return true;
      }
      for (const auto& kv : obj) {
        // Nesting starts at 2 because the root object is level 1 and a container member is level
        // 2.
        if (!encode_field(key_of(kv), kv.value(), 0, nullptr, 2)) return false;
      }
      return true;
    }
    if (value.is_array()) return encode_array(nullptr, value.get_array(), 0, nullptr, 1);
    start_line(0);
    // A primitive root is one line, with no key and no header.
    append_primitive(value, delim_, out_);
    return true;
  }

 private:
  static std::string_view key_of(const bj::key_value_pair& kv) {
    return std::string_view(kv.key().data(), kv.key().size());
  }

  // Starts a new line at `depth`; `hyphen` replaces its last level of
  // indentation with "- " (the first field of a list-item object).
  void start_line(std::size_t depth, const std::string* hyphen = nullptr) {
    // A newline goes before every line except the first, so the output never ends with a newline.
    if (!first_line_) out_.push_back('\n');
    first_line_ = false;
    if (hyphen != nullptr) {
      // The hyphen string already holds the indentation, so `depth` is not used on that line.
      out_ += *hyphen;
    } else {
      out_.append(depth * indent_, ' ');
    }
  }

  // Trace: fields a and b{c,d} with a comma delimiter give {a,b{c,d}}.
  void append_fields(const std::vector<Field>& fields) {
    out_.push_back('{');
    bool first = true;
    for (const Field& f : fields) {
      if (!first) out_.push_back(delim_);
      first = false;
      append_key(f.name, out_);
      if (!f.children.empty()) append_fields(f.children);
    }
    out_.push_back('}');
  }

  // Trace: key users, n=2, keyed, tab delimiter gives users[2:\t]{id\tname}:. With a comma
  // delimiter nothing goes between the count and ']'.
  void append_header(const std::string_view* key, std::size_t n, bool keyed,
                     const std::vector<Field>* fields) {
    if (key != nullptr) append_key(*key, out_);
    out_.push_back('[');
    out_ += std::to_string(n);
    if (keyed) out_.push_back(':');
    if (delim_ != ',') out_.push_back(delim_);
    out_.push_back(']');
    if (fields != nullptr) append_fields(*fields);
    out_.push_back(':');
  }

  // `first` is shared through the recursion, so leaf cells from nested groups are joined by one
  // delimiter into a single flat row.
  void append_cells(const json::Object& row, const std::vector<Field>& fields, bool& first) {
    for (const Field& f : fields) {
      const json::Value& cell = row.find(f.name)->value();
      if (f.children.empty()) {
        if (!first) out_.push_back(delim_);
        first = false;
        append_primitive(cell, delim_, out_);
      } else {
        append_cells(cell.get_object(), f.children, first);
      }
    }
  }

  // Each member becomes a line of the form key: cells. build_fields already ensured that each
  // value is an object that has every field.
  void append_entry_rows(const json::Object& obj, const std::vector<Field>& fields,
                         std::size_t depth) {
    for (const auto& kv : obj) {
      start_line(depth);
      append_key(key_of(kv), out_);
      out_ += ": ";
      bool first = true;
      append_cells(kv.value().get_object(), fields, first);
    }
  }

  void append_inline_values(const json::Array& arr) {
    bool first = true;
    for (const auto& item : arr) {
      // A space follows the header colon and the delimiter goes between values. For example,
      // [1,2,3] with a comma delimiter gives [3]: 1,2,3.
      out_.push_back(first ? ' ' : delim_);
      first = false;
      append_primitive(item, delim_, out_);
    }
  }

  // One object field whose line stands at `depth` (content at depth + 1).
  // `nesting` counts the containers from the root down to `value`.
  bool encode_field(std::string_view key, const json::Value& value, std::size_t depth,
                    const std::string* hyphen, std::size_t nesting) {
    // Primitives never fail the depth check. A container past kMaxDepth aborts the whole encode.
    if (!is_primitive(value) && nesting > json::kMaxDepth) return false;
    // encode_array starts its own line, so the line is not started before this branch.
    if (value.is_array()) return encode_array(&key, value.get_array(), depth, hyphen, nesting);
    start_line(depth, hyphen);
    if (!value.is_object()) {
      append_key(key, out_);
      out_ += ": ";
      append_primitive(value, delim_, out_);
      return true;
    }
    const json::Object& obj = value.get_object();
    std::vector<Field> fields;
    if (keyed_fields(obj, fields, in_order_)) {
      append_header(&key, obj.size(), true, &fields);
      append_entry_rows(obj, fields, depth + 1);
      return true;
    }
    append_key(key, out_);
    // A nested object writes key: and then its members one level deeper. An empty object leaves
    // only key:.
    out_.push_back(':');
    for (const auto& kv : obj) {
      if (!encode_field(key_of(kv), kv.value(), depth + 1, nullptr, nesting + 1)) return false;
    }
    return true;
  }

  // An array under `key` (none at the root) whose header stands at `depth`.
  bool encode_array(const std::string_view* key, const json::Array& arr, std::size_t depth,
                    const std::string* hyphen, std::size_t nesting) {
    if (nesting > json::kMaxDepth) return false;
    start_line(depth, hyphen);
    // An empty array is written as key: [] or, with no key, as [], and never gets a [0] header.
    if (arr.empty()) {
      if (key != nullptr) {
        append_key(*key, out_);
        out_ += ": []";
      } else {
        out_ += "[]";
      }
      return true;
    }
    bool all_primitive = true;
    for (const auto& item : arr) {
      if (!is_primitive(item)) {
        all_primitive = false;
        break;
      }
    }
    if (all_primitive) {
      append_header(key, arr.size(), false, nullptr);
      append_inline_values(arr);
      return true;
    }
    std::vector<Field> fields;
    // Table rows stand one level below the header, one line per element.
    if (tabular_fields(arr, fields, in_order_)) {
      append_header(key, arr.size(), false, &fields);
      for (const auto& item : arr) {
        start_line(depth + 1);
        bool first = true;
        append_cells(item.get_object(), fields, first);
      }
      return true;
    }
    // Mixed or non-uniform elements fall back to expanded list items one level deeper.
    append_header(key, arr.size(), false, nullptr);
    return encode_list_items(arr, depth + 1, nesting);
  }

  // Expanded list items whose hyphens stand at `depth`.
  bool encode_list_items(const json::Array& arr, std::size_t depth, std::size_t nesting) {
    for (const auto& item : arr) {
      if (!encode_list_item(item, depth, nesting + 1)) return false;
    }
    return true;
  }

  bool encode_list_item(const json::Value& item, std::size_t depth, std::size_t nesting) {
    // Only a container item can exceed the limit; a primitive is always written.
    if (!is_primitive(item) && nesting > json::kMaxDepth) return false;
    if (is_primitive(item)) {
      start_line(depth);
      out_ += "- ";
      append_primitive(item, delim_, out_);
      return true;
    }
    if (item.is_array()) {
      const json::Array& arr = item.get_array();
      start_line(depth);
      out_ += "- ";
      if (arr.empty()) {
        // An empty inner array is written as - [0]: (with the delimiter inside the brackets when
        // it is not a comma), unlike a keyed empty array.
        append_header(nullptr, 0, false, nullptr);
        return true;
      }
      bool all_primitive = true;
      for (const auto& v : arr) {
        if (!is_primitive(v)) {
          all_primitive = false;
          break;
        }
      }
      // The header is written before the branch because both branches need it.
      append_header(nullptr, arr.size(), false, nullptr);
      if (all_primitive) {
        append_inline_values(arr);
        return true;
      }
      // A keyless table is only valid at the root: always expanded here.
      return encode_list_items(arr, depth + 1, nesting);
    }
    const json::Object& obj = item.get_object();
    if (obj.empty()) {
      start_line(depth);
      // An empty object is a bare hyphen line.
      out_.push_back('-');
      return true;
    }
    // The fields stand one level below the hyphen; the first is carried on
    // the hyphen line itself.
    std::string hyphen(depth * indent_, ' ');
    hyphen += "- ";
    bool first = true;
    for (const auto& kv : obj) {
      // Trace with depth 1 and indent 2: the first field goes after "  - ", and later fields start
      // on their own lines at depth 2, which is 4 spaces.
      if (!encode_field(key_of(kv), kv.value(), depth + 1, first ? &hyphen : nullptr,
                        nesting + 1)) {
        return false;
      }
      first = false;
    }
    return true;
  }

  // The number of spaces for each depth level. encode rejects 0.
  std::size_t indent_;
  char delim_;
  bool in_order_;
  std::string& out_;
  // Cleared by the first start_line, so only later lines get a leading newline.
  bool first_line_ = true;
};

}  // namespace

Result<std::string> encode(const json::Value& value, const EncodeOptions& options) {
  // With indent 0, every depth level would get the same indentation.
  if (options.indent == 0) {
    return make_error(ErrorKind::kInvalidInput, "indentation size must be at least 1");
  }
  // Only these three values are accepted before the Encoder casts the delimiter to a char.
  if (options.delimiter != Delimiter::kComma && options.delimiter != Delimiter::kTab &&
      options.delimiter != Delimiter::kPipe) {
    return make_error(ErrorKind::kInvalidInput, "delimiter must be a comma, a tab or a pipe");
  }
  std::string out;
  Encoder encoder(options, out);
  // Exceeding the nesting limit is the only failure encode_root reports, and the partial output is
  // discarded.
  if (!encoder.encode_root(value)) {
    return make_error(ErrorKind::kInvalidInput,
                      "value nested deeper than " + std::to_string(json::kMaxDepth) + " levels");
  }
  return out;
}

}  // namespace quillmere::toon
