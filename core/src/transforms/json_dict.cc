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
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Numbers the distinct compact texts met in one document.
class Classifier {
 public:
  Classifier() : containers_(64, SignatureHash{}, SignatureEqual{&signatures_}) {}

  std::uint64_t count() const { return next_; }

  // Strings (values and keys alike) by their bytes; the views point into the
  // document, which outlives the classifier's use.
  std::uint64_t string_class(std::string_view bytes) { return intern(strings_, bytes); }

  // null, booleans and numbers by their compact text.
  std::uint64_t scalar_class(const std::string& compact) { return intern(scalars_, compact); }

  // Arrays and objects by their signature: a tag, then the classes of the
  // elements (of each key followed by its value, for an object).
  std::uint64_t container_class(const std::uint64_t* words, std::size_t n) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    for (std::size_t i = 0; i < n; ++i) h = mix(h ^ words[i]) + i;
    const std::size_t offset = signatures_.size();
    signatures_.insert(signatures_.end(), words, words + n);
    auto [it, inserted] = containers_.try_emplace(Signature{offset, n, h}, next_);
    if (!inserted) {
      signatures_.resize(offset);
      return it->second;
    }
    return next_++;
  }

 private:
  struct Signature {
    std::size_t offset;
    std::size_t size;
    std::uint64_t hash;
  };
  struct SignatureHash {
    std::size_t operator()(const Signature& s) const { return static_cast<std::size_t>(s.hash); }
  };
  struct SignatureEqual {
    const std::vector<std::uint64_t>* words;
    bool operator()(const Signature& a, const Signature& b) const {
      return a.hash == b.hash && a.size == b.size &&
             std::equal(words->begin() + static_cast<std::ptrdiff_t>(a.offset),
                        words->begin() + static_cast<std::ptrdiff_t>(a.offset + a.size),
                        words->begin() + static_cast<std::ptrdiff_t>(b.offset));
    }
  };

  template <class Map, class Key>
  std::uint64_t intern(Map& map, const Key& key) {
    auto [it, inserted] = map.try_emplace(key, next_);
    if (inserted) ++next_;
    return it->second;
  }

  std::uint64_t next_ = 0;
  std::unordered_map<std::string_view, std::uint64_t> strings_;
  std::unordered_map<std::string, std::uint64_t> scalars_;
  std::vector<std::uint64_t> signatures_;
  std::unordered_map<Signature, std::uint64_t, SignatureHash, SignatureEqual> containers_;
};

// What the counting pass learns about each node, in document (pre-)order.
struct NodeInfo {
  std::uint64_t cls = 0;
  std::uint64_t length = 0;   // bytes of the compact text
  std::uint64_t subtree = 0;  // nodes in the subtree, this one included
  std::uint64_t height = 0;   // 0 for a scalar, 1 + the highest child otherwise
};

bool is_candidate_kind(const json::Value& v) { return v.is_string() || v.is_array() || v.is_object(); }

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
        scratch_.clear();
        json::append_string_literal(key, scratch_);
        length += scratch_.size() + 1;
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
      scratch_.clear();
      json::append_string_literal(bytes, scratch_);
      info.length = scratch_.size();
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
      : nodes_(counter.nodes), occurrences_(counter.occurrences), index_of_(counter.class_count(), kNoIndex) {}

  std::vector<json::Value> entries;
  std::uint64_t entry_height = 0;

  // Returns the height of the replaced node.
  std::uint64_t visit(json::Value& value) {
    const NodeInfo& info = nodes_[next_];
    if (is_candidate_kind(value) && info.length >= kMinCandidateLength && info.cls < occurrences_.size() &&
        occurrences_[info.cls] >= kMinOccurrences) {
      std::uint64_t& index = index_of_[info.cls];
      if (index == kNoIndex) {
        index = entries.size();
        entries.push_back(std::move(value));
        entry_height = std::max(entry_height, info.height);
      }
      json::Object ref;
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

json::Value resolve(const json::Value& value, const json::Array& dict) {
  if (value.is_array()) {
    json::Array out;
    out.reserve(value.get_array().size());
    for (const json::Value& element : value.get_array()) out.push_back(resolve(element, dict));
    return out;
  }
  if (!value.is_object()) return value;
  const json::Object& object = value.get_object();
  if (object.size() == 1 && object.begin()->key() == kFrameRefKey) {
    std::uint64_t index = 0;
    if (reference_index(object.begin()->value(), index)) {
      // An out-of-range reference stays as it is.
      return index < dict.size() ? dict[index] : value;
    }
  }
  json::Object out;
  out.reserve(object.size());
  for (const auto& member : object) out.emplace(member.key(), resolve(member.value(), dict));
  return out;
}

}  // namespace

Result<std::string> apply_value_dict(std::string_view text) {
  if (text.empty()) return std::string();
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Value document = std::move(*parsed);

  Counter counter;
  counter.visit(document);
  Replacer replacer(counter);
  const std::uint64_t data_height = replacer.visit(document);
  if (replacer.entries.empty()) return std::string(text);

  // {"__qm_dict__":[entries],"__qm_data__":data}
  const std::uint64_t height = 1 + std::max(1 + replacer.entry_height, data_height);
  if (height > json::kMaxDepth) {
    return make_error(ErrorKind::kInvalidInput, "dictionary frame would nest deeper than " +
                                                    std::to_string(json::kMaxDepth) + " levels");
  }
  json::Array dict;
  dict.reserve(replacer.entries.size());
  for (json::Value& entry : replacer.entries) dict.push_back(std::move(entry));
  json::Object frame;
  frame.reserve(2);
  frame.emplace(kFrameDictKey, std::move(dict));
  frame.emplace(kFrameDataKey, std::move(document));
  return json::write_compact(json::Value(std::move(frame)));
}

json::Value expand_value_dict(const json::Value& value) {
  if (!value.is_object()) return value;
  const json::Object& object = value.get_object();
  if (object.size() != 2) return value;
  auto dict = object.find(kFrameDictKey);
  auto data = object.find(kFrameDataKey);
  if (dict == object.end() || data == object.end() || !dict->value().is_array()) return value;
  return resolve(data->value(), dict->value().get_array());
}

Result<std::string> expand_value_dict_text(std::string_view text) {
  if (text.empty()) return std::string();
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return json::write_compact(expand_value_dict(*parsed));
}

bool verify_value_dict(std::string_view before, std::string_view after) {
  auto original = json::parse(before);
  if (!original) return false;
  auto candidate = json::parse(after);
  if (!candidate) return false;
  return json::deep_equal(expand_value_dict(*candidate), *original);
}

}  // namespace quillmere
