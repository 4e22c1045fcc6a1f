// Reading a JSON text in place, without building a value. A document read
// into values takes several times its text (a small object's table alone is
// larger than the object's text); the transforms that only walk a document
// once or twice read the text itself instead, through these functions.
//
// Every function here takes a text that json::check (or json::parse) has
// accepted, and positions (byte offsets) at the first byte of a value; none
// checks syntax again. Recursion follows the nesting, which the reader
// bounds by kMaxDepth.
#ifndef QUILLMERE_JSON_TEXT_VIEW_H_
#define QUILLMERE_JSON_TEXT_VIEW_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::json::text {

enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// The first position at or after `pos` that is not JSON white space.
inline std::size_t skip_space(std::string_view t, std::size_t pos) {
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\n' || t[pos] == '\r' || t[pos] == '\t')) {
    ++pos;
  }
  return pos;
}

// The kind of the value that starts at `pos`.
Kind kind_at(std::string_view t, std::size_t pos);

// Just past the string literal whose opening quote is at `pos`.
std::size_t string_end(std::string_view t, std::size_t pos);

// Just past the value that starts at `pos`.
std::size_t value_end(std::string_view t, std::size_t pos);

// What a string literal (quotes included) holds: a view of its bytes
// between the quotes when it has no escape, else its decoded text, written
// into `scratch`.
std::string_view string_content(std::string_view literal, std::string& scratch);

// Whether the string literal is written as the compact writer writes what
// it holds.
bool literal_is_compact(std::string_view literal);

// Whether `t` is written as the compact writer writes the value it reads
// as (which repeats no key): no white space between tokens, every string
// literal compact.
bool is_compact(std::string_view t);

// Appends what json::append_compact writes for the value at `pos` as the
// reader reads it; returns the position just past the value. The value must
// repeat no key in any of its objects (the reader keeps one member of a
// repeated key, this function all of them).
std::size_t append_compact(std::string_view t, std::size_t pos, std::string& out);

// Calls f(position of the element) for each element of the array at `pos`;
// f returns the position just past the element. Returns the position just
// past the array.
template <class F>
std::size_t for_each_element(std::string_view t, std::size_t pos, F&& f) {
  pos = skip_space(t, pos + 1);
  if (t[pos] == ']') return pos + 1;
  while (true) {
    pos = skip_space(t, f(pos));
    if (t[pos] == ']') return pos + 1;
    pos = skip_space(t, pos + 1);  // past the comma
  }
}

// Calls f(key literal with its quotes, position of the value) for each
// member of the object at `pos`; f returns the position just past the
// value. Returns the position just past the object.
template <class F>
std::size_t for_each_member(std::string_view t, std::size_t pos, F&& f) {
  pos = skip_space(t, pos + 1);
  if (t[pos] == '}') return pos + 1;
  while (true) {
    const std::size_t key_end = string_end(t, pos);
    const std::string_view key = t.substr(pos, key_end - pos);
    pos = skip_space(t, skip_space(t, key_end) + 1);  // past the colon
    pos = skip_space(t, f(key, pos));
    if (t[pos] == '}') return pos + 1;
    pos = skip_space(t, pos + 1);  // past the comma
  }
}

// Whether the two texts have the same keys in document order (each key,
// then the keys inside its value), compared as decoded text. Keys are read
// as they come, in step: nothing is collected.
bool keys_in_order_equal(std::string_view a, std::string_view b);

// Whether two number texts stand for equal numbers as deep_equal compares
// them by kind: the same spelling, or 0.0 and -0.0 (equal doubles). Every
// other pair of equal numbers of one kind is spelled alike, and a number
// literal equals only its own spelling.
bool numbers_equal(std::string_view a, std::string_view b);

// Compares values of two texts in place as json::deep_equal compares them
// read (numbers by kind), and lets the transforms compare their own forms
// (frames, references) the same way. Members of two objects are compared
// in step while their keys come in the same order; where the orders part,
// the rest of the second object is indexed by key. Indexing reads values
// twice: past a budget of such reading (twice the two texts, so that
// nesting cannot make the work grow with its depth), the comparer gives up
// and every comparison after that answers false; gave_up() then says that
// the answer is unknown.
//
// Objects must repeat no key (the reader would keep one member of a
// repeated key): callers check the original for repeated keys, and a form
// that repeats one only fails to compare.
class Comparer {
 public:
  Comparer(std::string_view a, std::string_view b);

  bool gave_up() const { return gave_up_; }

  // Whether the values at `x` in `a` and `y` in `b` are deep-equal; on true,
  // `x_end` and `y_end` are just past them.
  bool equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end);

  // Whether the objects at `x` in `a` and at `y` in `b` have the same keys,
  // with values that `same(x value, y value, x_end, y_end)` finds equal.
  template <class Same>
  bool objects_equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end,
                     const Same& same);

  // Whether the arrays at `x` in `a` and at `y` in `b` have as many elements,
  // each pair found equal by `same(x element, y element, x_end, y_end)`.
  template <class Same>
  bool arrays_equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end,
                    const Same& same);

  // value_end in `a` or `b`, charged to the budget; npos once it is spent.
  std::size_t skip_a(std::size_t x) { return skip(a_, x); }
  std::size_t skip_b(std::size_t y) { return skip(b_, y); }

  std::string_view a() const { return a_; }
  std::string_view b() const { return b_; }

  // Decoded keys, compared byte for byte.
  bool same_key(std::string_view x_literal, std::string_view y_literal);

 private:
  struct Member {
    std::string key;
    std::size_t value = 0;
    bool used = false;
  };
  std::size_t skip(std::string_view t, std::size_t pos);
  template <class Same>
  bool rest_equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end,
                  const Same& same);

  std::string_view a_;
  std::string_view b_;
  std::size_t budget_;
  bool gave_up_ = false;
  std::string scratch_x_;
  std::string scratch_y_;
};

template <class Same>
bool Comparer::objects_equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end,
                             const Same& same) {
  if (gave_up_) return false;
  x = skip_space(a_, x + 1);
  y = skip_space(b_, y + 1);
  while (true) {
    const bool x_done = a_[x] == '}';
    const bool y_done = b_[y] == '}';
    if (x_done || y_done) {
      x_end = x + 1;
      y_end = y + 1;
      return x_done && y_done;
    }
    const std::size_t xk = string_end(a_, x);
    const std::size_t yk = string_end(b_, y);
    if (!same_key(a_.substr(x, xk - x), b_.substr(y, yk - y))) {
      return rest_equal(x, y, x_end, y_end, same);
    }
    const std::size_t xv = skip_space(a_, skip_space(a_, xk) + 1);
    const std::size_t yv = skip_space(b_, skip_space(b_, yk) + 1);
    std::size_t xe = 0;
    std::size_t ye = 0;
    if (!same(xv, yv, xe, ye)) return false;
    x = skip_space(a_, xe);
    y = skip_space(b_, ye);
    if (a_[x] == ',') x = skip_space(a_, x + 1);
    if (b_[y] == ',') y = skip_space(b_, y + 1);
  }
}

// The members from `x` on and from `y` on, where the keys stopped coming in
// the same order: the second object's rest is indexed by key.
template <class Same>
bool Comparer::arrays_equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end,
                            const Same& same) {
  x = skip_space(a_, x + 1);
  y = skip_space(b_, y + 1);
  while (true) {
    const bool x_done = a_[x] == ']';
    const bool y_done = b_[y] == ']';
    if (x_done || y_done) {
      x_end = x + 1;
      y_end = y + 1;
      return x_done && y_done;
    }
    std::size_t xe = 0;
    std::size_t ye = 0;
    if (!same(x, y, xe, ye)) return false;
    x = skip_space(a_, xe);
    y = skip_space(b_, ye);
    if (a_[x] == ',') x = skip_space(a_, x + 1);
    if (b_[y] == ',') y = skip_space(b_, y + 1);
  }
}

template <class Same>
bool Comparer::rest_equal(std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end,
                          const Same& same) {
  std::vector<Member> rest;
  while (b_[y] != '}') {
    const std::size_t yk = string_end(b_, y);
    Member m;
    m.key = std::string(string_content(b_.substr(y, yk - y), scratch_y_));
    m.value = skip_space(b_, skip_space(b_, yk) + 1);
    const std::size_t ye = skip_b(m.value);
    if (ye == std::string_view::npos) return false;
    rest.push_back(std::move(m));
    y = skip_space(b_, ye);
    if (b_[y] == ',') y = skip_space(b_, y + 1);
  }
  y_end = y + 1;
  std::sort(rest.begin(), rest.end(),
            [](const Member& l, const Member& r) { return l.key < r.key; });
  std::size_t matched = 0;
  while (a_[x] != '}') {
    const std::size_t xk = string_end(a_, x);
    const std::string_view key = string_content(a_.substr(x, xk - x), scratch_x_);
    auto it = std::lower_bound(rest.begin(), rest.end(), key,
                               [](const Member& m, std::string_view k) { return m.key < k; });
    if (it == rest.end() || it->key != key || it->used) return false;
    it->used = true;
    ++matched;
    const std::size_t xv = skip_space(a_, skip_space(a_, xk) + 1);
    std::size_t xe = 0;
    std::size_t ye = 0;
    if (!same(xv, it->value, xe, ye)) return false;
    x = skip_space(a_, xe);
    if (a_[x] == ',') x = skip_space(a_, x + 1);
  }
  x_end = x + 1;
  return matched == rest.size();
}

}  // namespace quillmere::json::text

#endif  // QUILLMERE_JSON_TEXT_VIEW_H_
