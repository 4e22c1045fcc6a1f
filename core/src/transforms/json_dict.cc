// json_value_dict: repeated large values are stored once in a dictionary
// frame and referenced where they stood, and back.
//
// The transform keys values by their canonical (compact) text. Building that
// text for every node separately would copy each byte once per ancestor, so
// the counting pass instead gives every node a class number, bottom-up, such
// that two nodes share a class exactly when their compact texts are
// identical: scalars are numbered by their text, arrays and objects by the
// sequence of their children's classes (and key classes). The compact length
// of each node is summed from its children's. Both passes are then linear in
// the size of the document.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/text_view.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"

namespace quillmere {
namespace {

// A value is a candidate when its compact text is longer than 23 bytes.
constexpr std::uint64_t kMinCandidateLength = 24;
constexpr std::uint64_t kMinOccurrences = 2;
constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

// Leading words of a container signature; they cannot collide with a class
// number, which stays far below them.
constexpr std::uint64_t kArrayTag = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::uint64_t kObjectTag = std::numeric_limits<std::uint64_t>::max() - 2;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Open addressing with linear probing over a power-of-two table, kept at
// most half full. It holds entry numbers of a key list that its user owns,
// and compares keys through the user's `same` on a full hash match.
class FlatIndex {
 public:
  // The entry whose key is the probed one, or `entry` after adding it.
  template <class Same>
  std::pair<std::size_t, bool> find_or_add(std::uint64_t hash, const Same& same,
                                           std::size_t entry) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.entry == kEmpty) {
        slot = Slot{hash, entry};
        ++used_;
        return {entry, true};
      }
      if (slot.hash == hash && same(slot.entry)) return {slot.entry, false};
    }
  }

 private:
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t entry = kEmpty;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == kEmpty) continue;
      std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
      while (slots_[i].entry != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(64);
  std::size_t used_ = 0;
};

// Numbers the distinct compact texts met in one document.
class Classifier {
 public:
  std::uint64_t count() const { return next_; }

  // Strings (values and keys alike) by their bytes; the views point into the
  // document, which outlives the classifier's use.
  std::uint64_t string_class(std::string_view bytes) {
    const std::uint64_t h = mix(std::hash<std::string_view>{}(bytes));
    auto same = [&](std::size_t e) { return strings_[e].key == bytes; };
    auto [entry, added] = string_index_.find_or_add(h, same, strings_.size());
    if (added) strings_.push_back({bytes, next_++});
    return strings_[entry].cls;
  }

  // null, booleans and numbers by their compact text.
  std::uint64_t scalar_class(std::string_view compact) {
    const std::uint64_t h = mix(std::hash<std::string_view>{}(compact));
    auto same = [&](std::size_t e) {
      return std::string_view(scalar_text_).substr(scalars_[e].offset, scalars_[e].size) == compact;
    };
    auto [entry, added] = scalar_index_.find_or_add(h, same, scalars_.size());
    if (added) {
      scalars_.push_back({scalar_text_.size(), compact.size(), next_++});
      scalar_text_.append(compact);
    }
    return scalars_[entry].cls;
  }

  // Arrays and objects by their signature: a tag, then the classes of the
  // elements (of each key followed by its value, for an object).
  std::uint64_t container_class(const std::uint64_t* words, std::size_t n) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    for (std::size_t i = 0; i < n; ++i) h = mix(h ^ words[i]) + i;
    auto same = [&](std::size_t e) {
      const Span& c = containers_[e];
      return c.size == n &&
             std::equal(words, words + n,
                        signature_words_.begin() + static_cast<std::ptrdiff_t>(c.offset));
    };
    auto [entry, added] = container_index_.find_or_add(h, same, containers_.size());
    if (added) {
      containers_.push_back({signature_words_.size(), n, next_++});
      signature_words_.insert(signature_words_.end(), words, words + n);
    }
    return containers_[entry].cls;
  }

 private:
  struct Named {
    std::string_view key;
    std::uint64_t cls;
  };
  struct Span {
    std::size_t offset;
    std::size_t size;
    std::uint64_t cls;
  };

  std::uint64_t next_ = 0;
  std::vector<Named> strings_;
  FlatIndex string_index_;
  std::string scalar_text_;
  std::vector<Span> scalars_;
  FlatIndex scalar_index_;
  std::vector<std::uint64_t> signature_words_;
  std::vector<Span> containers_;
  FlatIndex container_index_;
};

// What the counting pass learns about each node, in document (pre-)order.
struct NodeInfo {
  std::uint64_t cls = 0;
  std::uint64_t length = 0;   // bytes of the compact text
  std::uint64_t subtree = 0;  // nodes in the subtree, this one included
  std::uint64_t height = 0;   // 0 for a scalar, 1 + the highest child otherwise
};

bool is_candidate_kind(const json::Value& v) {
  return (v.is_string() && !json::is_number_literal(v)) || v.is_array() || v.is_object();
}

class Counter {
 public:
  std::vector<NodeInfo> nodes;
  std::vector<std::uint64_t> occurrences;  // by class

  void visit(const json::Value& value) {
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    NodeInfo info;
    if (value.is_array()) {
      const json::Array& array = value.get_array();
      const std::size_t start = pending_.size();
      pending_.push_back(kArrayTag);
      std::uint64_t length = 2 + (array.empty() ? 0 : array.size() - 1);
      std::uint64_t height = 0;
      for (const json::Value& element : array) {
        const std::size_t child = nodes.size();
        visit(element);
        pending_.push_back(nodes[child].cls);
        length += nodes[child].length;
        height = std::max(height, nodes[child].height);
      }
      info.cls = classes_.container_class(pending_.data() + start, pending_.size() - start);
      pending_.resize(start);
      info.length = length;
      info.height = height + 1;
    } else if (value.is_object()) {
      const json::Object& object = value.get_object();
      const std::size_t start = pending_.size();
      pending_.push_back(kObjectTag);
      std::uint64_t length = 2 + (object.empty() ? 0 : object.size() - 1);
      std::uint64_t height = 0;
      for (const auto& member : object) {
        const std::string_view key(member.key().data(), member.key().size());
        pending_.push_back(classes_.string_class(key));
        length += json::string_literal_size(key) + 1;
        const std::size_t child = nodes.size();
        visit(member.value());
        pending_.push_back(nodes[child].cls);
        length += nodes[child].length;
        height = std::max(height, nodes[child].height);
      }
      info.cls = classes_.container_class(pending_.data() + start, pending_.size() - start);
      pending_.resize(start);
      info.length = length;
      info.height = height + 1;
    } else if (value.is_string()) {
      const json::String& s = value.get_string();
      const std::string_view bytes(s.data(), s.size());
      info.cls = classes_.string_class(bytes);
      info.length = json::string_literal_size(bytes);
    } else {
      scratch_.clear();
      json::append_compact(value, scratch_);
      info.cls = classes_.scalar_class(scratch_);
      info.length = scratch_.size();
    }
    info.subtree = nodes.size() - index;
    nodes[index] = info;
    if (is_candidate_kind(value) && info.length >= kMinCandidateLength) {
      if (occurrences.size() <= info.cls) occurrences.resize(classes_.count(), 0);
      ++occurrences[info.cls];
    }
  }

  std::uint64_t class_count() const { return classes_.count(); }

 private:
  Classifier classes_;
  std::vector<std::uint64_t> pending_;
  std::string scratch_;
};

// Replaces repeated candidates in place, top-down in document order, moving
// the first replaced copy of each into `entries`.
class Replacer {
 public:
  Replacer(const Counter& counter)
      : nodes_(counter.nodes),
        occurrences_(counter.occurrences),
        index_of_(counter.class_count(), kNoIndex) {}

  std::vector<json::Value> entries;
  std::uint64_t entry_height = 0;

  // Returns the height of the replaced node.
  std::uint64_t visit(json::Value& value) {
    const NodeInfo& info = nodes_[next_];
    if (is_candidate_kind(value) && info.length >= kMinCandidateLength &&
        info.cls < occurrences_.size() && occurrences_[info.cls] >= kMinOccurrences) {
      std::uint64_t& index = index_of_[info.cls];
      if (index == kNoIndex) {
        index = entries.size();
        entries.push_back(std::move(value));
        entry_height = std::max(entry_height, info.height);
      }
      json::Object ref(value.storage());
      ref.emplace(kFrameRefKey, static_cast<std::int64_t>(index));
      value = std::move(ref);
      next_ += info.subtree;
      return 1;
    }
    ++next_;
    std::uint64_t height = 0;
    if (value.is_array()) {
      for (json::Value& element : value.get_array()) height = std::max(height, visit(element));
      return height + 1;
    }
    if (value.is_object()) {
      for (auto& member : value.get_object()) height = std::max(height, visit(member.value()));
      return height + 1;
    }
    return 0;
  }

 private:
  const std::vector<NodeInfo>& nodes_;
  const std::vector<std::uint64_t>& occurrences_;
  std::vector<std::uint64_t> index_of_;  // dictionary index by class
  std::size_t next_ = 0;
};

// The entry index of a reference object's value, when it is a non-negative
// integer.
bool reference_index(const json::Value& v, std::uint64_t& index) {
  if (v.is_uint64()) {
    index = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    index = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

// Resolves references against the dictionary, with a budget for the bytes
// the copied entries add: a small hostile frame could otherwise reference a
// large entry enough times to expand to an arbitrarily large document.
class Resolver {
 public:
  // The result is built in `storage`.
  Resolver(const json::Array& dict, std::size_t allowance, json::StoragePtr storage = {})
      : dict_(dict),
        sp_(std::move(storage)),
        allowance_(allowance),
        entry_sizes_(allowance == kUnlimitedOutput ? 0 : dict.size(), 0) {}

  bool exceeded() const { return exceeded_; }

  json::Value run(const json::Value& value) {
    if (exceeded_) return nullptr;
    if (value.is_array()) {
      json::Array out(sp_);
      out.reserve(value.get_array().size());
      for (const json::Value& element : value.get_array()) out.push_back(run(element));
      return out;
    }
    if (!value.is_object()) return json::Value(value, sp_);
    const json::Object& object = value.get_object();
    const json::Object* escaped = nullptr;
    if (read_escape(object, escaped)) {
      // The escape stays for the unfolding that follows; only the values of
      // the escaped object's members are resolved.
      json::Object inner(sp_);
      inner.reserve(escaped->size());
      for (const auto& member : *escaped) inner.emplace(member.key(), run(member.value()));
      json::Object out(sp_);
      out.emplace(kFrameEscapeKey, std::move(inner));
      return out;
    }
    if (object.size() == 1 && object.begin()->key() == kFrameRefKey) {
      std::uint64_t index = 0;
      if (reference_index(object.begin()->value(), index)) {
        // An out-of-range reference stays as it is.
        if (index >= dict_.size()) return json::Value(value, sp_);
        if (!charge(index)) return nullptr;
        return json::Value(dict_[index], sp_);
      }
    }
    json::Object out(sp_);
    out.reserve(object.size());
    for (const auto& member : object) out.emplace(member.key(), run(member.value()));
    return out;
  }

 private:
  bool charge(std::uint64_t index) {
    if (allowance_ == kUnlimitedOutput) return true;
    std::size_t& size = entry_sizes_[index];
    if (size == 0) size = json::write_compact(dict_[index]).size();
    if (size > allowance_ - used_) {
      exceeded_ = true;
      return false;
    }
    used_ += size;
    return true;
  }

  const json::Array& dict_;
  json::StoragePtr sp_;
  std::size_t allowance_;
  std::size_t used_ = 0;
  std::vector<std::size_t> entry_sizes_;  // compact sizes, 0 until needed
  bool exceeded_ = false;
};

// Whether `value`, its references resolved against `dict`, deep-equals
// `original`: what comparing Resolver(dict).run(value) with it says, without
// building the copy.
bool resolves_to(const json::Array& dict, const json::Value& value, const json::Value& original) {
  if (value.is_array()) {
    if (!original.is_array()) return false;
    const json::Array& v = value.get_array();
    const json::Array& o = original.get_array();
    if (v.size() != o.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!resolves_to(dict, v[i], o[i])) return false;
    }
    return true;
  }
  if (!value.is_object()) return json::deep_equal(value, original);
  const json::Object& object = value.get_object();
  const json::Object* escaped = nullptr;
  if (read_escape(object, escaped)) {
    // The escape stays; only the values of its object's members resolve.
    if (!original.is_object()) return false;
    const json::Object& o = original.get_object();
    if (o.size() != 1) return false;
    auto wrapped = o.find(kFrameEscapeKey);
    if (wrapped == o.end() || !wrapped->value().is_object()) return false;
    const json::Object& inner = wrapped->value().get_object();
    if (inner.size() != escaped->size()) return false;
    for (const auto& member : *escaped) {
      auto it = inner.find(member.key());
      if (it == inner.end() || !resolves_to(dict, member.value(), it->value())) return false;
    }
    return true;
  }
  if (object.size() == 1 && object.begin()->key() == kFrameRefKey) {
    std::uint64_t index = 0;
    if (reference_index(object.begin()->value(), index)) {
      // An out-of-range reference stays as it is.
      if (index >= dict.size()) return json::deep_equal(value, original);
      return json::deep_equal(dict[index], original);
    }
  }
  if (!original.is_object()) return false;
  const json::Object& o = original.get_object();
  if (o.size() != object.size()) return false;
  for (const auto& member : object) {
    auto it = o.find(member.key());
    if (it == o.end() || !resolves_to(dict, member.value(), it->value())) return false;
  }
  return true;
}

// The frame's dictionary and data when `value` is a dictionary frame.
bool read_frame(const json::Value& value, const json::Array*& dict, const json::Value*& data) {
  if (!value.is_object()) return false;
  const json::Object& object = value.get_object();
  if (object.size() != 2) return false;
  auto d = object.find(kFrameDictKey);
  auto v = object.find(kFrameDataKey);
  if (d == object.end() || v == object.end() || !d->value().is_array()) return false;
  dict = &d->value().get_array();
  data = &v->value();
  return true;
}

// Whether the counting pass found a value worth replacing.
bool any_repeated(const Counter& counter) {
  for (const NodeInfo& info : counter.nodes) {
    if (info.length >= kMinCandidateLength && info.cls < counter.occurrences.size() &&
        counter.occurrences[info.cls] >= kMinOccurrences) {
      return true;
    }
  }
  return false;
}

// Replaces the repeated values of `document`, which `counter` has visited,
// and turns it into the dictionary frame. Fails when the frame would nest too
// deep; `document` is then left half rewritten.
Result<void> frame_in_place(json::Value& document, const Counter& counter) {
  Replacer replacer(counter);
  const std::uint64_t data_height = replacer.visit(document);

  // {"__qm_dict__":[entries],"__qm_data__":data}
  const std::uint64_t height = 1 + std::max(1 + replacer.entry_height, data_height);
  if (height > json::kMaxDepth) {
    return make_error(ErrorKind::kInvalidInput, "dictionary frame would nest deeper than " +
                                                    std::to_string(json::kMaxDepth) + " levels");
  }
  const json::StoragePtr& sp = document.storage();
  json::Array dict(sp);
  dict.reserve(replacer.entries.size());
  for (json::Value& entry : replacer.entries) dict.push_back(std::move(entry));
  json::Object frame(sp);
  frame.reserve(2);
  frame.emplace(kFrameDictKey, std::move(dict));
  frame.emplace(kFrameDataKey, std::move(document));
  document = std::move(frame);
  return {};
}

// --- The text forms: the dictionary of a text, read in place ----------------
//
// The counting pass above numbers every distinct compact text exactly, which
// takes a table entry for each (most of all for a document of many small
// distinct objects). The text form gives each value a 64-bit hash of its
// compact text instead, built bottom-up like the classes, and keeps only the
// hashes of values long enough to be entries. Values replaced by one entry
// are then compared with it exactly; should two of them differ (their
// hashes collided), the document is counted exactly after all.

namespace text = json::text;

constexpr std::uint64_t kStringSeed = 0x243f6a8885a308d3ULL;
constexpr std::uint64_t kScalarSeed = 0x13198a2e03707344ULL;

std::uint64_t hash_bytes(std::uint64_t seed, std::string_view bytes) {
  return mix(seed ^ mix(std::hash<std::string_view>{}(bytes) + bytes.size()));
}

// The hashing pass: for each value its hash and compact length. Every value
// that could be an entry (a string, an array, an object) gets a slot, in
// document order: its hash when it is long enough, else kShort.
constexpr std::uint64_t kShort = 0;

class DictHasher {
 public:
  explicit DictHasher(std::string_view t) : t_(t) {}

  std::vector<std::uint64_t> slots;

  struct Seen {
    std::uint64_t hash;
    std::uint64_t length;
  };

  Seen read(std::size_t pos, std::size_t& end) {
    Seen seen{0, 0};
    const text::Kind kind = text::kind_at(t_, pos);
    if (kind != text::Kind::kString && kind != text::Kind::kArray &&
        kind != text::Kind::kObject) {
      end = text::value_end(t_, pos);
      return {hash_bytes(kScalarSeed, t_.substr(pos, end - pos)), end - pos};
    }
    const std::size_t slot = slots.size();
    slots.push_back(kShort);
    switch (kind) {
      case text::Kind::kString: {
        end = text::string_end(t_, pos);
        const std::string_view bytes = text::string_content(t_.substr(pos, end - pos), scratch_);
        seen = {hash_bytes(kStringSeed, bytes), json::string_literal_size(bytes)};
        break;
      }
      case text::Kind::kArray: {
        std::uint64_t h = kArrayTag;
        std::uint64_t length = 2;
        std::uint64_t n = 0;
        end = text::for_each_element(t_, pos, [&](std::size_t at) {
          std::size_t e = 0;
          const Seen child = read(at, e);
          h = mix(h ^ child.hash) + n;
          length += child.length + (n > 0 ? 1 : 0);
          ++n;
          return e;
        });
        seen = {mix(h ^ n), length};
        break;
      }
      case text::Kind::kObject: {
        std::uint64_t h = kObjectTag;
        std::uint64_t length = 2;
        std::uint64_t n = 0;
        end = text::for_each_member(t_, pos, [&](std::string_view key, std::size_t at) {
          const std::string_view name = text::string_content(key, scratch_);
          h = mix(h ^ hash_bytes(kStringSeed, name)) + n;
          length += json::string_literal_size(name) + 1 + (n > 0 ? 1 : 0);
          std::size_t e = 0;
          const Seen child = read(at, e);
          h = mix(h ^ child.hash) + n;
          length += child.length;
          ++n;
          return e;
        });
        seen = {mix(h ^ n), length};
        break;
      }
      default:
        break;
    }
    // A long value's slot never reads as short; a hash moved to 1 only
    // shares its class with more values, which the check of every replaced
    // value then tells apart.
    if (seen.length >= kMinCandidateLength) slots[slot] = seen.hash == kShort ? 1 : seen.hash;
    return seen;
  }

 private:
  std::string_view t_;
  std::string scratch_;
};

// Whether the values at `x` and `y` of `t` have the same compact text.
bool compact_equal(std::string_view t, std::size_t x, std::size_t y, std::size_t& x_end,
                   std::size_t& y_end, std::string& sx, std::string& sy) {
  const text::Kind kx = text::kind_at(t, x);
  if (kx != text::kind_at(t, y)) return false;
  if (kx == text::Kind::kString) {
    x_end = text::string_end(t, x);
    y_end = text::string_end(t, y);
    return text::string_content(t.substr(x, x_end - x), sx) ==
           text::string_content(t.substr(y, y_end - y), sy);
  }
  if (kx != text::Kind::kArray && kx != text::Kind::kObject) {
    x_end = text::value_end(t, x);
    y_end = text::value_end(t, y);
    return t.substr(x, x_end - x) == t.substr(y, y_end - y);
  }
  const bool object = kx == text::Kind::kObject;
  const char close = object ? '}' : ']';
  x = text::skip_space(t, x + 1);
  y = text::skip_space(t, y + 1);
  while (true) {
    if (t[x] == close || t[y] == close) {
      x_end = x + 1;
      y_end = y + 1;
      return t[x] == t[y];
    }
    std::size_t xe = 0;
    std::size_t ye = 0;
    if (object) {
      if (!compact_equal(t, x, y, xe, ye, sx, sy)) return false;  // the keys
      x = text::skip_space(t, text::skip_space(t, xe) + 1);
      y = text::skip_space(t, text::skip_space(t, ye) + 1);
    }
    if (!compact_equal(t, x, y, xe, ye, sx, sy)) return false;
    x = text::skip_space(t, xe);
    y = text::skip_space(t, ye);
    if (t[x] == ',') x = text::skip_space(t, x + 1);
    if (t[y] == ',') y = text::skip_space(t, y + 1);
  }
}

// The height of the value at `pos` (0 for a scalar); `end` is set past it.
std::uint64_t text_height(std::string_view t, std::size_t pos, std::size_t& end) {
  const text::Kind kind = text::kind_at(t, pos);
  std::uint64_t height = 0;
  if (kind == text::Kind::kArray) {
    end = text::for_each_element(t, pos, [&](std::size_t at) {
      std::size_t e = 0;
      height = std::max(height, text_height(t, at, e));
      return e;
    });
    return height + 1;
  }
  if (kind == text::Kind::kObject) {
    end = text::for_each_member(t, pos, [&](std::string_view, std::size_t at) {
      std::size_t e = 0;
      height = std::max(height, text_height(t, at, e));
      return e;
    });
    return height + 1;
  }
  end = text::value_end(t, pos);
  return 0;
}

// Whether the value at `pos` takes a slot.
bool has_slot(std::string_view t, std::size_t pos) {
  const text::Kind kind = text::kind_at(t, pos);
  return kind == text::Kind::kString || kind == text::Kind::kArray || kind == text::Kind::kObject;
}

// The number of slots the value at `pos` takes, itself included; `end` is
// set past it.
std::size_t count_slots(std::string_view t, std::size_t pos, std::size_t& end) {
  const text::Kind kind = text::kind_at(t, pos);
  std::size_t n = has_slot(t, pos) ? 1 : 0;
  if (kind == text::Kind::kArray) {
    end = text::for_each_element(t, pos, [&](std::size_t at) {
      std::size_t e = 0;
      n += count_slots(t, at, e);
      return e;
    });
  } else if (kind == text::Kind::kObject) {
    end = text::for_each_member(t, pos, [&](std::string_view, std::size_t at) {
      std::size_t e = 0;
      n += count_slots(t, at, e);
      return e;
    });
  } else {
    end = text::value_end(t, pos);
  }
  return n;
}

// The replacement passes: which values become references, and the frame.
class DictPlan {
 public:
  // `slots` from the hashing pass; `classes`: the hashes that occur twice
  // or more, sorted.
  DictPlan(std::string_view t, std::vector<std::uint64_t> slots,
           std::vector<std::uint64_t> classes)
      : t_(t),
        slots_(std::move(slots)),
        classes_(std::move(classes)),
        index_of_(classes_.size(), kNoIndex) {}

  // Numbers the entries top-down in document order, as the Replacer does,
  // and checks every replaced value against its entry. Returns the height of
  // the data; false in `same` when two values of one hash differ.
  std::uint64_t plan(std::size_t pos, std::size_t& end, bool& same) {
    if (const std::size_t cls = replaced(pos); cls != kNone) {
      std::uint64_t& index = index_of_[cls];
      if (index == kNoIndex) {
        index = entries_.size();
        std::size_t entry_end = 0;
        entry_height = std::max(entry_height, text_height(t_, pos, entry_end));
        entries_.push_back(pos);
      } else {
        std::size_t entry_end = 0;
        std::size_t value_end = 0;
        if (!compact_equal(t_, entries_[index], pos, entry_end, value_end, sx_, sy_)) same = false;
      }
      next_ += count_slots(t_, pos, end) - 1;  // past the slots inside
      return 1;
    }
    std::uint64_t height = 0;
    const text::Kind kind = text::kind_at(t_, pos);
    if (kind == text::Kind::kArray) {
      end = text::for_each_element(t_, pos, [&](std::size_t at) {
        std::size_t e = 0;
        height = std::max(height, plan(at, e, same));
        return e;
      });
      return height + 1;
    }
    if (kind == text::Kind::kObject) {
      end = text::for_each_member(t_, pos, [&](std::string_view, std::size_t at) {
        std::size_t e = 0;
        height = std::max(height, plan(at, e, same));
        return e;
      });
      return height + 1;
    }
    end = text::value_end(t_, pos);
    return 0;
  }

  // {"__qm_dict__":[entries],"__qm_data__":data}
  std::string write(std::size_t root) {
    std::string out;
    out.reserve(t_.size() + 64);
    out.push_back('{');
    json::append_string_literal(kFrameDictKey, out);
    out += ":[";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) out.push_back(',');
      text::append_compact(t_, entries_[i], out);
    }
    out += "],";
    json::append_string_literal(kFrameDataKey, out);
    out.push_back(':');
    next_ = 0;
    write_data(root, out);
    out.push_back('}');
    return out;
  }

  std::uint64_t entry_height = 0;

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The class of the value at `pos` when it is replaced, else kNone; takes
  // its slot.
  std::size_t replaced(std::size_t pos) {
    if (!has_slot(t_, pos)) return kNone;
    const std::uint64_t hash = slots_[next_++];
    if (hash == kShort) return kNone;
    auto it = std::lower_bound(classes_.begin(), classes_.end(), hash);
    if (it == classes_.end() || *it != hash) return kNone;
    return static_cast<std::size_t>(it - classes_.begin());
  }

  std::size_t write_data(std::size_t pos, std::string& out) {
    if (const std::size_t cls = replaced(pos); cls != kNone) {
      out.push_back('{');
      json::append_string_literal(kFrameRefKey, out);
      out.push_back(':');
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, index_of_[cls]);
      out.append(buf, r.ptr);
      out.push_back('}');
      std::size_t end = 0;
      next_ += count_slots(t_, pos, end) - 1;
      return end;
    }
    switch (text::kind_at(t_, pos)) {
      case text::Kind::kArray: {
        out.push_back('[');
        bool first = true;
        const std::size_t end = text::for_each_element(t_, pos, [&](std::size_t at) {
          if (!first) out.push_back(',');
          first = false;
          return write_data(at, out);
        });
        out.push_back(']');
        return end;
      }
      case text::Kind::kObject: {
        out.push_back('{');
        bool first = true;
        const std::size_t end =
            text::for_each_member(t_, pos, [&](std::string_view key, std::size_t at) {
              if (!first) out.push_back(',');
              first = false;
              text::append_compact(key, 0, out);
              out.push_back(':');
              return write_data(at, out);
            });
        out.push_back('}');
        return end;
      }
      default:
        return text::append_compact(t_, pos, out);
    }
  }

  std::string_view t_;
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t> classes_;
  std::vector<std::uint64_t> index_of_;  // entry index by class
  std::vector<std::size_t> entries_;     // first replaced values
  std::size_t next_ = 0;                 // into slots_
  std::string sx_;
  std::string sy_;
};

// The dictionary frame of the document `t` reads as (which repeats no key);
// nullopt when no value repeats; a kInternal error when two values that
// hash alike differ.
Result<std::optional<std::string>> frame_text(std::string_view t) {
  const std::size_t root = text::skip_space(t, 0);
  std::vector<std::uint64_t> slots;
  {
    DictHasher hasher(t);
    std::size_t end = 0;
    hasher.read(root, end);
    slots = std::move(hasher.slots);
  }
  // The hashes that occur twice or more.
  std::vector<std::uint64_t> classes;
  {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(slots.size() - static_cast<std::size_t>(
                                      std::count(slots.begin(), slots.end(), kShort)));
    for (std::uint64_t h : slots) {
      if (h != kShort) hashes.push_back(h);
    }
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t i = 0; i + 1 < hashes.size(); ++i) {
      if (hashes[i] == hashes[i + 1] && (classes.empty() || classes.back() != hashes[i])) {
        classes.push_back(hashes[i]);
      }
    }
  }
  if (classes.empty()) return std::nullopt;
  DictPlan plan(t, std::move(slots), std::move(classes));
  std::size_t end = 0;
  bool same = true;
  const std::uint64_t data_height = plan.plan(root, end, same);
  if (!same) return make_error(ErrorKind::kInternal, "value hashes collided");
  const std::uint64_t height = 1 + std::max(1 + plan.entry_height, data_height);
  if (height > json::kMaxDepth) {
    return make_error(ErrorKind::kInvalidInput, "dictionary frame would nest deeper than " +
                                                    std::to_string(json::kMaxDepth) + " levels");
  }
  return plan.write(root);
}

// The dictionary frame's entries and data, read from the text: an object of
// exactly the two frame keys whose dictionary is an array.
bool read_frame_text(std::string_view t, std::size_t pos, std::vector<std::size_t>& entries,
                     std::size_t& data) {
  if (text::kind_at(t, pos) != text::Kind::kObject) return false;
  std::string scratch;
  std::size_t dict = std::string_view::npos;
  data = std::string_view::npos;
  std::size_t members = 0;
  text::for_each_member(t, pos, [&](std::string_view key, std::size_t at) {
    const std::string_view name = text::string_content(key, scratch);
    if (name == kFrameDictKey && dict == std::string_view::npos) dict = at;
    if (name == kFrameDataKey && data == std::string_view::npos) data = at;
    ++members;
    return text::value_end(t, at);
  });
  if (members != 2 || dict == std::string_view::npos || data == std::string_view::npos ||
      text::kind_at(t, dict) != text::Kind::kArray) {
    return false;
  }
  text::for_each_element(t, dict, [&](std::size_t at) {
    entries.push_back(at);
    return text::value_end(t, at);
  });
  return true;
}

// The single member of the object at `pos`, when it has exactly one: its
// decoded key into `key`, and its value's position.
bool single_member(text::Comparer& compare, std::string_view t, bool in_b, std::size_t pos,
                   std::string& key, std::size_t& value) {
  const std::size_t k = text::skip_space(t, pos + 1);
  if (t[k] != '"') return false;
  const std::size_t k_end = text::string_end(t, k);
  std::string scratch;
  key = std::string(text::string_content(t.substr(k, k_end - k), scratch));
  if (key != kFrameEscapeKey && key != kFrameRefKey) return false;  // all that is asked
  value = text::skip_space(t, text::skip_space(t, k_end) + 1);
  const std::size_t v_end = in_b ? compare.skip_b(value) : compare.skip_a(value);
  return v_end != std::string_view::npos && t[text::skip_space(t, v_end)] == '}';
}

// A reference's entry index: a non-negative integer that fits 64 bits.
bool text_reference_index(std::string_view number, std::uint64_t& index) {
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto r = std::from_chars(number.data(), number.data() + number.size(), index);
  return r.ec == std::errc() && r.ptr == number.data() + number.size();
}

// resolves_to on the texts of the comparison: the candidate's data (first
// text) at `x` against the original (second text) at `y`; `entries` are the
// positions of the dictionary's entries in the first text.
bool resolves_to_text(text::Comparer& compare, const std::vector<std::size_t>& entries,
                      std::size_t x, std::size_t y, std::size_t& x_end, std::size_t& y_end) {
  if (compare.gave_up()) return false;
  const std::string_view a = compare.a();
  const std::string_view b = compare.b();
  const text::Kind kx = text::kind_at(a, x);
  if (kx == text::Kind::kArray) {
    if (text::kind_at(b, y) != text::Kind::kArray) return false;
    return compare.arrays_equal(
        x, y, x_end, y_end, [&](std::size_t xv, std::size_t yv, std::size_t& xe, std::size_t& ye) {
          return resolves_to_text(compare, entries, xv, yv, xe, ye);
        });
  }
  if (kx != text::Kind::kObject) return compare.equal(x, y, x_end, y_end);
  auto resolve = [&](std::size_t xv, std::size_t yv, std::size_t& xe, std::size_t& ye) {
    return resolves_to_text(compare, entries, xv, yv, xe, ye);
  };
  std::string key;
  std::size_t value = 0;
  if (single_member(compare, a, false, x, key, value)) {
    if (key == kFrameEscapeKey && text::kind_at(a, value) == text::Kind::kObject) {
      // The escape stays; only the values of its object's members resolve.
      std::string original_key;
      std::size_t inner = 0;
      if (text::kind_at(b, y) != text::Kind::kObject ||
          !single_member(compare, b, true, y, original_key, inner) ||
          original_key != kFrameEscapeKey || text::kind_at(b, inner) != text::Kind::kObject) {
        return false;
      }
      std::size_t xe = 0;
      std::size_t ye = 0;
      if (!compare.objects_equal(value, inner, xe, ye, resolve)) return false;
      x_end = text::skip_space(a, xe) + 1;
      y_end = text::skip_space(b, ye) + 1;
      return true;
    }
    std::uint64_t index = 0;
    if (key == kFrameRefKey && text::kind_at(a, value) == text::Kind::kNumber &&
        text_reference_index(a.substr(value, text::value_end(a, value) - value), index)) {
      // An out-of-range reference stays as it is.
      if (index >= entries.size()) return compare.equal(x, y, x_end, y_end);
      std::size_t entry_end = 0;
      if (!compare.equal(entries[index], y, entry_end, y_end)) return false;
      x_end = text::skip_space(a, text::value_end(a, value)) + 1;
      return true;
    }
  }
  if (text::kind_at(b, y) != text::Kind::kObject) return false;
  return compare.objects_equal(x, y, x_end, y_end, resolve);
}

CoreError expanded_too_large(std::size_t max_output) {
  return CoreError{ErrorKind::kInvalidInput,
                   "expanded document would exceed " + std::to_string(max_output) + " bytes"};
}

// The size of what append_compact writes for the value at `pos`.
std::size_t compact_size(std::string_view t, std::size_t pos, std::string& scratch) {
  switch (text::kind_at(t, pos)) {
    case text::Kind::kString: {
      const std::size_t end = text::string_end(t, pos);
      return json::string_literal_size(text::string_content(t.substr(pos, end - pos), scratch));
    }
    case text::Kind::kArray: {
      std::size_t size = 2;
      std::size_t n = 0;
      text::for_each_element(t, pos, [&](std::size_t at) {
        size += compact_size(t, at, scratch) + (n++ > 0 ? 1 : 0);
        return text::value_end(t, at);
      });
      return size;
    }
    case text::Kind::kObject: {
      std::size_t size = 2;
      std::size_t n = 0;
      text::for_each_member(t, pos, [&](std::string_view key, std::size_t at) {
        size += json::string_literal_size(text::string_content(key, scratch)) + 1 +
                compact_size(t, at, scratch) + (n++ > 0 ? 1 : 0);
        return text::value_end(t, at);
      });
      return size;
    }
    default:
      return text::value_end(t, pos) - pos;
  }
}

// What the Resolver makes of a dictionary frame's data, written from the
// text: in-range references become their entries as written, escapes stay
// with their members' values resolved. The first pass (`out` null) only
// adds up what the copied entries add; the second writes.
class TextResolver {
 public:
  TextResolver(std::string_view t, const std::vector<std::size_t>& entries)
      : t_(t), entries_(entries) {}

  std::size_t charged = 0;  // bytes of the entries copied, in the first pass

  std::size_t run(std::size_t pos, std::string* out) {
    switch (text::kind_at(t_, pos)) {
      case text::Kind::kArray: {
        if (out != nullptr) out->push_back('[');
        bool first = true;
        const std::size_t end = text::for_each_element(t_, pos, [&](std::size_t at) {
          if (out != nullptr && !first) out->push_back(',');
          first = false;
          return run(at, out);
        });
        if (out != nullptr) out->push_back(']');
        return end;
      }
      case text::Kind::kObject:
        return run_object(pos, out);
      default:
        if (out != nullptr) return text::append_compact(t_, pos, *out);
        return text::value_end(t_, pos);
    }
  }

 private:
  std::size_t run_object(std::size_t pos, std::string* out) {
    // A one-member object may be an escape or a reference.
    const std::size_t key = text::skip_space(t_, pos + 1);
    if (t_[key] == '"') {
      const std::size_t key_end = text::string_end(t_, key);
      const std::string name(text::string_content(t_.substr(key, key_end - key), scratch_));
      const std::size_t value = text::skip_space(t_, text::skip_space(t_, key_end) + 1);
      const text::Kind kind = text::kind_at(t_, value);
      if ((name == kFrameEscapeKey && kind == text::Kind::kObject) ||
          (name == kFrameRefKey && kind == text::Kind::kNumber)) {
        const std::size_t value_end = text::value_end(t_, value);
        const std::size_t close = text::skip_space(t_, value_end);
        if (t_[close] == '}') {
          if (name == kFrameEscapeKey) {
            // The escape stays for the unfolding that follows; only the
            // values of the escaped object's members are resolved.
            if (out != nullptr) {
              out->push_back('{');
              json::append_string_literal(kFrameEscapeKey, *out);
              out->push_back(':');
            }
            members(value, out);
            if (out != nullptr) out->push_back('}');
            return close + 1;
          }
          std::uint64_t index = 0;
          if (text_reference_index(t_.substr(value, value_end - value), index)) {
            if (index >= entries_.size()) {
              // An out-of-range reference stays as it is.
              if (out != nullptr) text::append_compact(t_, pos, *out);
            } else if (out != nullptr) {
              text::append_compact(t_, entries_[index], *out);
            } else {
              if (sizes_.empty()) sizes_.assign(entries_.size(), kUnknown);
              std::size_t& size = sizes_[index];
              if (size == kUnknown) size = compact_size(t_, entries_[index], scratch_);
              charged = size > kUnlimitedOutput - charged ? kUnlimitedOutput : charged + size;
            }
            return close + 1;
          }
        }
      }
    }
    return members(pos, out);
  }

  // The object at `pos` with its members' values resolved.
  std::size_t members(std::size_t pos, std::string* out) {
    if (out != nullptr) out->push_back('{');
    bool first = true;
    const std::size_t end = text::for_each_member(t_, pos, [&](std::string_view k, std::size_t at) {
      if (out != nullptr) {
        if (!first) out->push_back(',');
        text::append_compact(k, 0, *out);
        out->push_back(':');
      }
      first = false;
      return run(at, out);
    });
    if (out != nullptr) out->push_back('}');
    return end;
  }

  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  std::string_view t_;
  const std::vector<std::size_t>& entries_;
  std::vector<std::size_t> sizes_;  // compact sizes of the entries, once charged
  std::string scratch_;
};

// expand_value_dict_text for a text that repeats no key.
Result<std::string> expand_text(std::string_view t, std::size_t allowance, std::size_t max_output) {
  const std::size_t root = text::skip_space(t, 0);
  std::vector<std::size_t> entries;
  std::size_t data = 0;
  std::string out;
  if (!read_frame_text(t, root, entries, data)) {
    text::append_compact(t, root, out);
    return out;
  }
  TextResolver resolver(t, entries);
  resolver.run(data, nullptr);
  if (resolver.charged > allowance) return std::unexpected(expanded_too_large(max_output));
  // The data as written is no longer than its text; each reference gives
  // way to its entry.
  if (resolver.charged <= kUnlimitedOutput - t.size()) out.reserve(t.size() + resolver.charged);
  resolver.run(data, &out);
  return out;
}

}  // namespace

Result<std::string> apply_value_dict(std::string_view text) {
  auto framed = value_dict_text(text);
  if (!framed) return std::unexpected(std::move(framed.error()));
  if (!*framed) return std::string(text);
  return std::move(**framed);
}

Result<std::optional<std::string>> value_dict_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  json::ParseInfo info;
  if (auto checked = json::check(text, &info); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (info.duplicate_keys) {
    return make_error(ErrorKind::kInvalidInput, std::string(kDuplicateKeysMessage));
  }
  auto framed = frame_text(text);
  if (framed) return framed;
  if (framed.error().kind != ErrorKind::kInternal) return framed;
  // Two values that hash alike differ: the document is read and counted
  // exactly instead.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Value& document = *parsed;
  {
    Counter counter;
    counter.visit(document);
    if (!any_repeated(counter)) return std::nullopt;
    if (auto done = frame_in_place(document, counter); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return json::write_compact(document);
}

Result<std::optional<std::string>> apply_value_dict_document(const json::Value& document,
                                                             json::Value& framed) {
  {
    // The counting pass's tables take about as much as the text: they go
    // before the text is written.
    Counter counter;
    counter.visit(document);
    if (!any_repeated(counter)) return std::nullopt;
    framed = document;
    if (auto done = frame_in_place(framed, counter); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return json::write_compact(framed);
}

json::Value expand_value_dict(const json::Value& value) {
  const json::Array* dict = nullptr;
  const json::Value* data = nullptr;
  if (!read_frame(value, dict, data)) return value;
  return Resolver(*dict, kUnlimitedOutput).run(*data);
}

Result<std::string> expand_value_dict_text(std::string_view text, std::size_t max_output) {
  if (text.empty()) return std::string();
  json::ParseInfo info;
  if (auto checked = json::check(text, &info); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::size_t allowance = max_output == kUnlimitedOutput
                                    ? kUnlimitedOutput
                                    : (max_output > text.size() ? max_output - text.size() : 0);
  if (!info.duplicate_keys) {
    // In place: a repeated key would have to lose all but its last value.
    return expand_text(text, allowance, max_output);
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::Array* dict = nullptr;
  const json::Value* data = nullptr;
  if (!read_frame(*parsed, dict, data)) return json::write_compact(*parsed);
  Resolver resolver(*dict, allowance);
  json::Value out = resolver.run(*data);
  if (resolver.exceeded()) return std::unexpected(expanded_too_large(max_output));
  return json::write_compact(out);
}

bool is_dictionary_frame_text(std::string_view json_text) {
  std::vector<std::size_t> entries;
  std::size_t data = 0;
  return read_frame_text(json_text, json::text::skip_space(json_text, 0), entries, data);
}

bool is_dictionary_frame(const json::Value& value) {
  const json::Array* dict = nullptr;
  const json::Value* data = nullptr;
  return read_frame(value, dict, data);
}

bool verify_value_dict(std::string_view before, std::string_view after) {
  json::ParseInfo before_info;
  json::ParseInfo after_info;
  if (!json::check(before, &before_info) || !json::check(after, &after_info)) return false;
  if (!before_info.duplicate_keys && !after_info.duplicate_keys) {
    // Read in place; only a comparison that gave up reads the documents.
    json::text::Comparer compare(after, before);
    const std::size_t x = json::text::skip_space(after, 0);
    const std::size_t y = json::text::skip_space(before, 0);
    std::size_t x_end = 0;
    std::size_t y_end = 0;
    std::vector<std::size_t> entries;
    std::size_t data = 0;
    const bool same = read_frame_text(after, x, entries, data)
                          ? resolves_to_text(compare, entries, data, y, x_end, y_end)
                          : compare.equal(x, y, x_end, y_end);
    if (!compare.gave_up()) return same;
  }
  auto original = json::parse(before);
  auto candidate = json::parse(after);
  return original && candidate && verify_value_dict_document(*original, *candidate);
}

bool verify_value_dict_document(const json::Value& before, const json::Value& after) {
  const json::Array* dict = nullptr;
  const json::Value* data = nullptr;
  if (!read_frame(after, dict, data)) return json::deep_equal(after, before);
  return resolves_to(*dict, *data, before);
}

}  // namespace quillmere
