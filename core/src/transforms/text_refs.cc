// The reference form: repeated long words and path prefixes written once.
#include "quillmere/text_refs.h"

#include <algorithm>
#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

constexpr std::string_view kMark = "\xC2\xA7";  // U+00A7 SECTION SIGN
constexpr std::size_t kMinEntry = 12;
// Longer words are not entries, and only a word's first prefixes are
// candidates: together they bound the bytes hashed per byte of text.
constexpr std::size_t kMaxEntry = 256;
constexpr std::size_t kMaxPrefixes = 8;
// What an entry costs besides its bytes: its quotes and comma, escaped.
constexpr std::size_t kEntryOverhead = 8;

// Maps keyed by a stretch of the text; open addressing, since one entry per
// long word is made and looked up.
template <typename T>
using TextMap = boost::unordered_flat_map<std::string_view, T, std::hash<std::string_view>>;

constexpr std::array<bool, 256> kDelimiters = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view(" \t\r\n\"'`,()[]{}<>\\|;=")) table[c] = true;
  return table;
}();

bool is_delimiter(char c) { return kDelimiters[static_cast<unsigned char>(c)]; }

char letter(std::size_t index) {
  return static_cast<char>(index < 26 ? 'a' + index : 'A' + (index - 26));
}

std::optional<std::size_t> index_of(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::size_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::size_t>(c - 'A') + 26;
  return std::nullopt;
}

// The end of the word starting at `p` (the next delimiter or the end).
std::size_t word_end(std::string_view text, std::size_t p) {
  while (p < text.size() && !is_delimiter(text[p])) ++p;
  return p;
}

// Calls `f` with every entry the word may give: its first kMaxPrefixes
// prefixes ending at a "/" and the whole word, each at least kMinEntry and at
// most kMaxEntry bytes.
template <typename F>
void for_each_candidate(std::string_view word, F&& f) {
  const std::size_t limit = std::min(word.size(), kMaxEntry);
  std::size_t prefixes = 0;
  for (std::size_t k = kMinEntry - 1; k < limit && prefixes < kMaxPrefixes; ++k) {
    if (word[k] == '/') {
      f(word.substr(0, k + 1));
      ++prefixes;
    }
  }
  if (word.size() >= kMinEntry && word.size() <= kMaxEntry && word.back() != '/') f(word);
}

// The bytes an entry saves: per occurrence its length less its reference,
// or, where a word would otherwise take the chosen entry of `covered` bytes
// it starts with, the bytes past that; less the entry's own place in the
// table.
std::int64_t score(std::size_t count, std::size_t size, std::size_t covered = 0) {
  const auto n = static_cast<std::int64_t>(count);
  const auto len = static_cast<std::int64_t>(size);
  const auto ref = static_cast<std::int64_t>(kMark.size() + 1);
  const std::int64_t per = covered > 0 ? len - static_cast<std::int64_t>(covered) : len - ref;
  return n * per - len - static_cast<std::int64_t>(kEntryOverhead);
}

// Appends `text` with every mark doubled.
void append_escaped(std::string_view text, std::string& out) {
  for (std::size_t p = 0;;) {
    const std::size_t at = text.find(kMark, p);
    out.append(text.substr(p, at == std::string_view::npos ? std::string_view::npos : at - p));
    if (at == std::string_view::npos) return;
    out.append(kMark);
    out.append(kMark);
    p = at + kMark.size();
  }
}

}  // namespace

std::optional<std::string> build_text_refs(std::string_view text) {
  if (text.size() < 2 * kMinEntry || !is_valid_utf8(text)) return std::nullopt;

  // How often each candidate starts a word. A word holding a mark gives none,
  // so that no entry holds one.
  // Only a text that holds a mark needs each word searched for one.
  const bool any_mark = text.find(kMark) != std::string_view::npos;
  TextMap<std::size_t> counts;
  // The words the output may rewrite, as (begin, end): those long enough to
  // take an entry, and those holding a mark. The output visits only these.
  std::vector<std::pair<std::size_t, std::size_t>> rewritable;
  for (std::size_t p = 0; p < text.size();) {
    if (is_delimiter(text[p])) {
      ++p;
      continue;
    }
    const std::size_t end = word_end(text, p);
    const std::string_view word = text.substr(p, end - p);
    if (any_mark && word.find(kMark) != std::string_view::npos) {
      rewritable.emplace_back(p, end);
    } else if (word.size() >= kMinEntry) {
      for_each_candidate(word, [&](std::string_view c) { ++counts[c]; });
      rewritable.emplace_back(p, end);
    }
    p = end;
  }

  struct Candidate {
    std::string_view text;
    std::size_t count;
    std::size_t covered = 0;  // the longest chosen entry it starts with
  };
  std::vector<Candidate> pool;
  for (const auto& [c, n] : counts) {
    if (n >= 2 && score(n, c.size()) > 0) pool.push_back({c, n});
  }
  // A fixed order, so that ties go the same way whatever the hashing.
  std::sort(pool.begin(), pool.end(),
            [](const Candidate& a, const Candidate& b) { return a.text < b.text; });
  TextMap<std::size_t> where;
  for (std::size_t i = 0; i < pool.size(); ++i) where[pool[i].text] = i;

  // Greedy: the entry that saves most, the first in the pool's order on a
  // tie. A word takes the longest entry it starts with, so a chosen entry's
  // occurrences leave the count of each shorter candidate it starts with, and
  // a longer candidate that starts with it saves only the bytes past it.
  // Choosing only ever lowers scores, so a heap of the scores last computed
  // finds the best: the top is taken when its score still stands, and goes
  // back with its new score otherwise.
  auto current = [&](std::size_t i) {
    return score(pool[i].count, pool[i].text.size(), pool[i].covered);
  };
  using Scored = std::pair<std::int64_t, std::size_t>;  // (score, pool index)
  auto after = [](const Scored& a, const Scored& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  };
  std::vector<Scored> heap;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (const std::int64_t s = current(i); s > 0) heap.emplace_back(s, i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  std::vector<std::string_view> entries;
  TextMap<std::size_t> entry_index;
  while (entries.size() < kMaxRefs && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const auto [stored, best] = heap.back();
    heap.pop_back();
    if (const std::int64_t s = current(best); s != stored) {
      if (s > 0) {
        heap.emplace_back(s, best);
        std::push_heap(heap.begin(), heap.end(), after);
      }
      continue;
    }
    Candidate& chosen = pool[best];
    entry_index[chosen.text] = entries.size();
    entries.push_back(chosen.text);
    for (std::size_t k = kMinEntry - 1; k + 1 < chosen.text.size(); ++k) {
      if (chosen.text[k] != '/') continue;
      auto it = where.find(chosen.text.substr(0, k + 1));
      if (it != where.end()) {
        Candidate& shorter = pool[it->second];
        shorter.count = shorter.count > chosen.count ? shorter.count - chosen.count : 0;
      }
    }
    // The pool is in byte order, so the longer candidates that start with
    // the chosen one come right after it. (One chosen already has left the
    // heap for good: what it covers no longer matters.)
    for (std::size_t j = best + 1; j < pool.size() && pool[j].text.starts_with(chosen.text); ++j) {
      pool[j].covered = std::max(pool[j].covered, chosen.text.size());
    }
  }
  if (entries.empty()) return std::nullopt;

  std::string out(kRefsHeader);
  out.append("\n[");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string_literal(entries[i], out);
  }
  out.append("]\n");
  out.reserve(out.size() + text.size());
  // The text is copied in runs: up to a word that is rewritten, and at the end.
  std::size_t copied = 0;
  for (const auto& [begin, end] : rewritable) {
    const std::string_view word = text.substr(begin, end - begin);
    // The longest entry the word starts with.
    std::optional<std::size_t> found;
    std::size_t found_size = 0;
    if (any_mark && word.find(kMark) != std::string_view::npos) {
      out.append(text.substr(copied, begin - copied));
      copied = end;
      append_escaped(word, out);
      continue;
    }
    for_each_candidate(word, [&](std::string_view c) {
      auto it = entry_index.find(c);
      if (it != entry_index.end() && c.size() > found_size) {
        found = it->second;
        found_size = c.size();
      }
    });
    if (!found) continue;
    out.append(text.substr(copied, begin - copied));
    copied = end;
    out.append(kMark);
    out.push_back(letter(*found));
    out.append(word.substr(found_size));
  }
  out.append(text.substr(copied));
  // The scores leave out the header and the escapes of the table's literals,
  // so a form that saves only a few bytes can come out longer than the text.
  if (out.size() >= text.size()) return std::nullopt;
  return out;
}

Result<std::optional<std::string>> expand_text_refs(std::string_view text, std::size_t max_output) {
  const std::optional<std::string> not_refs;
  auto form = read_form_table(text, kRefsHeader);
  if (!form || form->table.size() > kMaxRefs) return not_refs;
  std::vector<std::string_view> entries;
  for (const json::Value& e : form->table) {
    if (!e.is_string()) return not_refs;
    entries.emplace_back(e.get_string().data(), e.get_string().size());
  }
  const std::string_view body = form->body;

  // The first pass checks every reference and sums the size, so that a
  // damaged form is told from one that is merely too large.
  std::size_t size = 0;
  bool too_long = false;
  auto walk = [&](std::string* out) -> bool {
    for (std::size_t p = 0;;) {
      const std::size_t at = body.find(kMark, p);
      const std::string_view plain =
          body.substr(p, at == std::string_view::npos ? std::string_view::npos : at - p);
      if (out != nullptr) {
        out->append(plain);
      } else {
        size += plain.size();
      }
      if (at == std::string_view::npos) return true;
      const std::size_t next = at + kMark.size();
      if (body.substr(next).starts_with(kMark)) {
        if (out != nullptr) out->append(kMark);
        size += kMark.size();
        p = next + kMark.size();
      } else {
        if (next >= body.size()) return false;
        auto index = index_of(body[next]);
        if (!index || *index >= entries.size()) return false;
        if (out != nullptr) {
          out->append(entries[*index]);
        } else {
          size += entries[*index].size();
        }
        p = next + 1;
      }
      if (out == nullptr && size > max_output) too_long = true;
    }
  };
  if (!walk(nullptr)) return not_refs;
  if (too_long || size > max_output) {
    return make_error(ErrorKind::kInvalidInput,
                      "expanded text would exceed " + std::to_string(max_output) + " bytes");
  }
  std::string out;
  out.reserve(size);
  walk(&out);
  return std::optional<std::string>(std::move(out));
}

}  // namespace quillmere
