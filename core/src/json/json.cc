#include "quillmere/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/utf8.h"

namespace quillmere::json {
namespace {

namespace bj = boost::json;

void append_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  bool has_marker = false;
  for (char c : s) {
    if (c == '.' || c == 'e') {
      has_marker = true;
      break;
    }
  }
  // to_chars writes exponents as e+300 / e-05; JSON readers take both, the
  // shorter e300 / e-5 form is used here.
  std::size_t e = s.find('e');
  if (e == std::string_view::npos) {
    out.append(s);
    if (!has_marker) out += ".0";
    return;
  }
  out.append(s.substr(0, e + 1));
  std::size_t i = e + 1;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    out.push_back('-');
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s.substr(i));
}

// Builds values like Boost's own parser, with two differences. Doubles: Boost
// 1.81 does not round decimal text to the nearest double, so the number's
// text is kept and converted with std::from_chars, which does. Spelling: a
// number whose text the compact writer would not give back (1.50, 1E2, -0,
// 1e400, 1e-400, an integer beyond 64 bits) becomes a number literal that
// keeps its text. It also notes repeated keys when asked to.
class Handler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Without `build`, only checks (and notes repeated keys): nothing is built.
  Handler(bj::storage_ptr sp, bool track_keys, bool build)
      : st(std::move(sp)), track_keys_(track_keys), build_(build) {}

  bj::value_stack st;
  bool duplicate_keys = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (track_keys_) key_starts_.push_back(key_hashes_.size());
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (build_) st.push_object(n);
    if (track_keys_) check_keys();
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    if (build_) st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (build_) st.push_chars(s);
    if (track_keys_) key_text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (build_) st.push_key(s);
    if (track_keys_) {
      key_text_.append(s.data(), s.size());
      key_hashes_.push_back(std::hash<std::string_view>()(key_text_));
      key_text_.clear();
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (build_) st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (build_) st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (build_) number_text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    if (!build_) return true;
    number_text_.append(s.data(), s.size());
    // Leading zeros are not JSON, so "-0" is the one integer spelling that
    // the writer would change.
    if (number_text_ == "-0") {
      push_literal();
    } else {
      st.push_int64(i);
    }
    number_text_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    if (!build_) return true;
    number_text_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    if (!build_) return true;
    number_text_.append(s.data(), s.size());
    double d = 0;
    const char* first = number_text_.data();
    const char* last = first + number_text_.size();
    auto res = std::from_chars(first, last, d);
    bool native = false;
    if (res.ec == std::errc() && res.ptr == last && std::isfinite(d)) {
      written_.clear();
      append_double(d, written_);
      native = written_ == number_text_;
    }
    if (native) {
      st.push_double(d);
    } else {
      push_literal();
    }
    number_text_.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    if (build_) st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    if (build_) st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  void push_literal() {
    literal_.assign(1, kNumberLiteralMark);
    literal_ += number_text_;
    st.push_string(literal_);
  }

  // Sorts the hashes of the closing object's keys and looks for a repeat. A
  // 64-bit hash collision could only report a repeat that is not there,
  // which makes a lossless transform decline, never lose a key.
  void check_keys() {
    const std::size_t start = key_starts_.back();
    key_starts_.pop_back();
    auto first = key_hashes_.begin() + static_cast<std::ptrdiff_t>(start);
    if (key_hashes_.end() - first > 1) {
      std::sort(first, key_hashes_.end());
      if (std::adjacent_find(first, key_hashes_.end()) != key_hashes_.end()) duplicate_keys = true;
    }
    key_hashes_.resize(start);
  }

  bool track_keys_;
  bool build_;
  std::string number_text_;
  std::string written_;
  std::string literal_;
  std::string key_text_;
  std::vector<std::uint64_t> key_hashes_;
  std::vector<std::size_t> key_starts_;
};

bj::parse_options reader_options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  return opt;
}

std::string describe(const bj::error_code& ec, std::string_view text, std::size_t offset) {
  if (ec == bj::error::syntax && offset < text.size() &&
      static_cast<unsigned char>(text[offset]) >= 0x80) {
    return "invalid UTF-8";
  }
  if (ec == bj::error::too_deep) {
    return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
  }
  if (ec == bj::error::incomplete) return "unexpected end of input";
  if (ec == bj::error::extra_data) return "trailing characters after the value";
  if (ec == bj::error::syntax) return "syntax error";
  std::string m = ec.message();
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

std::string position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

Result<Value> parse_impl(std::string_view text, bool build, ParseInfo* info,
                         bj::storage_ptr storage = {}) {
  bj::basic_parser<Handler> p(reader_options(), bj::storage_ptr(), info != nullptr, build);
  if (build) p.handler().st.reset(std::move(storage));
  bj::error_code ec;
  std::size_t consumed = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size()) ec = bj::error::extra_data;
  if (ec) {
    return make_error(ErrorKind::kInvalidInput,
                      describe(ec, text, consumed) + " at " + position(text, consumed));
  }
  if (info != nullptr) info->duplicate_keys = p.handler().duplicate_keys;
  if (!build) return Value();
  return p.handler().st.release();
}

constexpr char kHex[] = "0123456789abcdef";

void write_indented_impl(const Value& v, std::size_t depth, std::string& out) {
  switch (v.kind()) {
    case bj::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& kv : obj) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        append_string_literal(std::string_view(kv.key().data(), kv.key().size()), out);
        out += ": ";
        write_indented_impl(kv.value(), depth + 1, out);
      }
      out.push_back('\n');
      out.append(2 * depth, ' ');
      out.push_back('}');
      return;
    }
    case bj::kind::array: {
      const auto& arr = v.get_array();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        write_indented_impl(item, depth + 1, out);
      }
      out.push_back('\n');
      out.append(2 * depth, ' ');
      out.push_back(']');
      return;
    }
    default:
      append_compact(v, out);
  }
}

bool numbers_equal_same_kind(const Value& a, const Value& b) {
  NumberKind ka = number_kind(a);
  if (ka != number_kind(b)) return false;
  switch (ka) {
    case NumberKind::kDouble:
      return a.get_double() == b.get_double();
    case NumberKind::kNegativeInteger:
      return a.get_int64() == b.get_int64();
    case NumberKind::kNonNegativeInteger: {
      auto ua = a.is_uint64() ? a.get_uint64() : static_cast<std::uint64_t>(a.get_int64());
      auto ub = b.is_uint64() ? b.get_uint64() : static_cast<std::uint64_t>(b.get_int64());
      return ua == ub;
    }
    case NumberKind::kNotANumber:
      break;
  }
  return false;
}

// Whether an integer equals a double exactly, with no rounding on the way.
bool int_equals_double(std::int64_t i, double d) {
  if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool uint_equals_double(std::uint64_t u, double d) {
  if (d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(d) == u;
}

bool numbers_equal_by_value(const Value& a, const Value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_double()) return numbers_equal_by_value(b, a);
  // a is an integer here.
  if (b.is_double()) {
    return a.is_int64() ? int_equals_double(a.get_int64(), b.get_double())
                        : uint_equals_double(a.get_uint64(), b.get_double());
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const Value& s = a.is_int64() ? a : b;  // the signed one
  const Value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

// The value of a literal that is a finite double and not a non-zero number
// rounded to zero; nullopt for 1e400 or 1e-400.
std::optional<double> literal_value(std::string_view text) {
  const double d = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  const std::size_t mantissa_end = std::min(text.find_first_of("eE"), text.size());
  if (d == 0 && text.substr(0, mantissa_end).find_first_of("123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return d;
}

bool literal_equal_by_value(const Value& a, const Value& b) {
  if (is_number_literal(a) && is_number_literal(b)) {
    const std::string_view x = number_literal_text(a);
    const std::string_view y = number_literal_text(b);
    if (x == y) return true;
    // Integers beyond 64 bits are only equal when spelled alike; their
    // doubles would make 100000000000000000001 equal 100000000000000000002.
    if (is_integer_literal(x) && is_integer_literal(y)) return false;
    auto vx = literal_value(x);
    auto vy = literal_value(y);
    return vx && vy && *vx == *vy;
  }
  const Value& literal = is_number_literal(a) ? a : b;
  const Value& number = is_number_literal(a) ? b : a;
  auto v = literal_value(number_literal_text(literal));
  return v && numbers_equal_by_value(Value(*v), number);
}

}  // namespace

NumberKind number_kind(const Value& value) {
  switch (value.kind()) {
    case bj::kind::int64:
      return value.get_int64() < 0 ? NumberKind::kNegativeInteger : NumberKind::kNonNegativeInteger;
    case bj::kind::uint64:
      return NumberKind::kNonNegativeInteger;
    case bj::kind::double_:
      return NumberKind::kDouble;
    default:
      return NumberKind::kNotANumber;
  }
}

Result<Value> parse(std::string_view text, ParseInfo* info) { return parse_impl(text, true, info); }

Result<Value> parse(std::string_view text, ParseInfo* info, StoragePtr storage) {
  return parse_impl(text, true, info, std::move(storage));
}

bool MemoryBudget::take(std::size_t n) {
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

void MemoryBudget::give_back(std::size_t n) { used_ -= n; }

const char* BudgetExceeded::what() const noexcept { return "JSON memory budget exceeded"; }

namespace {

// The upstream of a budgeted arena: the default resource, charged to the
// budget block by block. Each block carries its size in a header, because
// Boost 1.81's monotonic_resource gives blocks back with a smaller size than
// it asked for; the budget must get back exactly what it gave.
class BudgetedResource final : public bj::memory_resource {
 public:
  explicit BudgetedResource(MemoryBudget* budget) : budget_(budget) {}

 private:
  static std::size_t header(std::size_t align) {
    return std::max(align, alignof(std::max_align_t));
  }

  void* do_allocate(std::size_t n, std::size_t align) override {
    const std::size_t head = header(align);
    if (n > std::numeric_limits<std::size_t>::max() - head) throw BudgetExceeded();
    const std::size_t total = head + n;
    if (!budget_->take(total)) throw BudgetExceeded();
    void* raw = nullptr;
    try {
      raw = heap_->allocate(total, head);
    } catch (...) {
      budget_->give_back(total);
      throw;
    }
    std::memcpy(raw, &total, sizeof total);
    return static_cast<unsigned char*>(raw) + head;
  }
  void do_deallocate(void* p, std::size_t, std::size_t align) override {
    const std::size_t head = header(align);
    void* raw = static_cast<unsigned char*>(p) - head;
    std::size_t total = 0;
    std::memcpy(&total, raw, sizeof total);
    heap_->deallocate(raw, total, head);
    budget_->give_back(total);
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  MemoryBudget* budget_;
  bj::storage_ptr heap_;  // the default resource
};

}  // namespace

Arena::Arena(MemoryBudget* budget, std::size_t first_block) {
  bj::storage_ptr upstream;  // the default resource
  if (budget != nullptr) {
    upstream_ = std::make_unique<BudgetedResource>(budget);
    upstream = bj::storage_ptr(upstream_.get());
  }
  blocks_ = std::make_unique<bj::monotonic_resource>(first_block, std::move(upstream));
}

Arena::~Arena() = default;

// A plain pointer to a monotonic resource: Boost then knows that freeing is
// a no-op and skips walking values on destruction.
StoragePtr Arena::storage() { return bj::storage_ptr(blocks_.get()); }

bool parses(std::string_view text) { return parse_impl(text, false, nullptr).has_value(); }

Result<void> check(std::string_view text, ParseInfo* info) {
  auto checked = parse_impl(text, false, info);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

bool is_number_literal(const Value& value) {
  if (!value.is_string()) return false;
  const String& s = value.get_string();
  return s.size() >= 2 && s[0] == kNumberLiteralMark;
}

std::string_view number_literal_text(const Value& value) {
  const String& s = value.get_string();
  return std::string_view(s.data() + 1, s.size() - 1);
}

bool is_integer_literal(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

namespace {

// The bytes each input byte takes inside a string literal: itself, a
// two-byte escape, or \u00XX for the other control characters.
constexpr std::array<std::uint8_t, 256> kLiteralWidth = [] {
  std::array<std::uint8_t, 256> width{};
  for (std::size_t c = 0; c < width.size(); ++c) width[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) width[c] = 2;
  return width;
}();

}  // namespace

namespace {

// Whether any of the eight bytes in `w` takes an escape: one below 0x20, a
// quote or a backslash. Each test is the exact "has a zero byte" one, so a
// word without such a byte is never taken for one with it, and back.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t below = (w - kOnes * 0x20) & ~w;
  return ((below | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh) != 0;
}

// How many bytes from `i` on, in steps of eight, take no escape.
std::size_t plain_run(const char* data, std::size_t i, std::size_t n) {
  const std::size_t from = i;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    if (word_needs_escape(w)) break;
    i += 8;
  }
  return i - from;
}

}  // namespace

std::size_t string_literal_size(std::string_view text) {
  std::size_t size = 2 + text.size();
  const char* const data = text.data();
  for (std::size_t i = 0; i < text.size();) {
    i += plain_run(data, i, text.size());
    const std::size_t stop = std::min(text.size(), i + 8);
    for (; i < stop; ++i) size += kLiteralWidth[static_cast<unsigned char>(data[i])] - 1;
  }
  return size;
}

std::optional<std::string> string_literal_text(std::string_view literal) {
  auto by_reader = [&]() -> std::optional<std::string> {
    auto parsed = parse(literal);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return std::string(parsed->get_string().data(), parsed->get_string().size());
  };
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return by_reader();
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  const char* const data = inner.data();
  std::string out;
  out.reserve(inner.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < inner.size();) {
    i += plain_run(data, i, inner.size());
    const std::size_t stop = std::min(inner.size(), i + 8);
    for (; i < stop; ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (kLiteralWidth[c] == 1) continue;
      // A control byte or a quote is no literal of this form: the reader
      // decides them.
      if (c != '\\' || i + 1 == inner.size()) return by_reader();
      if (data[i + 1] == 'u') {
        // A \u escape outside the surrogates is one code point, written as
        // UTF-8; surrogates need the reader's pairing checks.
        const std::optional<std::uint32_t> code = read_hex4(inner, i + 2);
        if (!code || (*code >= 0xD800 && *code <= 0xDFFF)) return by_reader();
        out.append(data + copied, i - copied);
        append_utf8(*code, out);
        i += 5;  // to the last hex digit; the loop steps past it
        copied = i + 1;
        continue;
      }
      char decoded;
      switch (data[i + 1]) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case '/':
          decoded = '/';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        default:
          return by_reader();
      }
      out.append(data + copied, i - copied);
      out.push_back(decoded);
      ++i;  // the escaped byte; the loop steps past it
      copied = i + 1;
    }
  }
  out.append(data + copied, inner.size() - copied);
  // Each escape writes a whole character between the bytes kept, so the
  // text is valid UTF-8 exactly when the literal is.
  if (!is_valid_utf8(out)) return by_reader();
  return out;
}

void append_string_literal(std::string_view text, std::string& out) {
  // Sized first, then written in place: runs that need no escape are copied
  // whole, and an escape costs a few stores instead of an append.
  const std::size_t size = string_literal_size(text);
  const std::size_t at = out.size();
  out.resize(at + size);
  char* w = out.data() + at;
  *w++ = '"';
  const char* const data = text.data();
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += plain_run(data, i, text.size());
    // The word that stopped the run, byte by byte.
    const std::size_t stop = std::min(text.size(), i + 8);
    for (; i < stop; ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (kLiteralWidth[c] == 1) continue;
      std::memcpy(w, data + run, i - run);
      w += i - run;
      run = i + 1;
      *w++ = '\\';
      switch (c) {
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        case '\b':
          *w++ = 'b';
          break;
        case '\t':
          *w++ = 't';
          break;
        case '\n':
          *w++ = 'n';
          break;
        case '\f':
          *w++ = 'f';
          break;
        case '\r':
          *w++ = 'r';
          break;
        default:
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = kHex[c >> 4];
          *w++ = kHex[c & 0xf];
      }
    }
  }
  if (run < text.size()) std::memcpy(w, data + run, text.size() - run);
  out.back() = '"';
}

void append_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case bj::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case bj::kind::double_:
      append_double(v.get_double(), out);
      return;
    case bj::kind::string: {
      if (is_number_literal(v)) {
        out.append(number_literal_text(v));
        return;
      }
      const auto& s = v.get_string();
      append_string_literal(std::string_view(s.data(), s.size()), out);
      return;
    }
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(item, out);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string_literal(std::string_view(kv.key().data(), kv.key().size()), out);
        out.push_back(':');
        append_compact(kv.value(), out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write_compact(const Value& value) {
  std::string out;
  append_compact(value, out);
  return out;
}

std::string write_indented(const Value& value) {
  std::string out;
  write_indented_impl(value, 0, out);
  return out;
}

bool deep_equal(const Value& a, const Value& b, NumberEquality numbers) {
  if (numbers == NumberEquality::kByValue && (is_number_literal(a) || is_number_literal(b))) {
    const bool both =
        (a.is_number() || is_number_literal(a)) && (b.is_number() || is_number_literal(b));
    return both && literal_equal_by_value(a, b);
  }
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    return numbers == NumberEquality::kByValue ? numbers_equal_by_value(a, b)
                                               : numbers_equal_same_kind(a, b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!deep_equal(x[i], y[i], numbers)) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !deep_equal(kv.value(), it->value(), numbers)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace quillmere::json
