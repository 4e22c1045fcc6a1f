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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace

Result<std::string> apply_value_dict(std::string_view text) {
  if (text.empty()) return std::string();
  auto parsed = read_without_repeated_keys(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Value& document = *parsed;
  {
    Counter counter;
    counter.visit(document);
    if (!any_repeated(counter)) return std::string(text);
    if (auto framed = frame_in_place(document, counter); !framed) {
      return std::unexpected(std::move(framed.error()));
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
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::Array* dict = nullptr;
  const json::Value* data = nullptr;
  if (!read_frame(*parsed, dict, data)) return json::write_compact(*parsed);
  Resolver resolver(*dict, max_output == kUnlimitedOutput
                               ? kUnlimitedOutput
                               : (max_output > text.size() ? max_output - text.size() : 0));
  json::Value out = resolver.run(*data);
  if (resolver.exceeded()) {
    return make_error(ErrorKind::kInvalidInput,
                      "expanded document would exceed " + std::to_string(max_output) + " bytes");
  }
  return json::write_compact(out);
}

bool is_dictionary_frame(const json::Value& value) {
  const json::Array* dict = nullptr;
  const json::Value* data = nullptr;
  return read_frame(value, dict, data);
}

bool verify_value_dict(std::string_view before, std::string_view after) {
  auto original = json::parse(before);
  if (!original) return false;
  auto candidate = json::parse(after);
  if (!candidate) return false;
  return verify_value_dict_document(*original, *candidate);
}

bool verify_value_dict_document(const json::Value& before, const json::Value& after) {
  const json::Array* dict = nullptr;
  const json::Value* data = nullptr;
  if (!read_frame(after, dict, data)) return json::deep_equal(after, before);
  return resolves_to(*dict, *data, before);
}

}  // namespace quillmere
