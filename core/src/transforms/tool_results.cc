// tool_result_compaction: every tool result of a chat request is compressed
// on its own, by what it holds, and spliced back in place of its string; the
// rest of the request keeps its bytes.
#include "quillmere/tool_results.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/adapter.h"
#include "json/spans.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/numbered_lines.h"
#include "quillmere/redaction.h"
#include "quillmere/text_refs.h"
#include "quillmere/toon.h"
#include "quillmere/transforms.h"

namespace quillmere {
namespace {

using json::Span;
using json::first_byte;
using json::skip_space;

// --- Where the tool results are ------------------------------------------------

// The tool results of a chat request, as its format's adapter finds them;
// none for a format without one. `text` must be JSON (the callers check it
// once); on other text the scan still ends, with spans that mean nothing.
chat::RequestLayout scan_slots(std::string_view text, InputFormat format,
                               bool protect_last_user_message) {
  const chat::Adapter* adapter = chat::adapter_for(format);
  if (adapter == nullptr) return {};
  chat::ScanOptions options;
  options.protect_last_user_message = protect_last_user_message;
  return adapter->scan(text, options);
}

// --- One result ------------------------------------------------------------------

enum class Kind { kJson, kToon, kText, kDiff };

struct Candidate {
  std::string text;
  Kind kind;
  bool lossy = false;  // restores to less than the original text
  // For a log-fold frame: the text it must unfold to. Checked only when the
  // candidate is chosen, since unfolding costs as much as folding.
  std::string unfolds_to;
  // For a JSON form written from a document: that document, so that its
  // check needs no read of the text.
  const json::Value* document = nullptr;
  // For a reference form: the candidate it was made of.
  std::optional<std::size_t> refs_of = std::nullopt;
};

// Documents that JSON candidates were written from, alive as long as they.
struct JsonForms {
  std::optional<json::Value> folded;
  std::optional<json::Value> framed;
};

// Whether `needle` occurs in `text`. memchr looks for the needle's byte at
// `anchor`, one that is rare in results (a "q", a backslash), and each hit is
// compared whole: string_view::find stops at every quote of a JSON text, and
// memmem reads short needles a byte at a time.
bool contains(std::string_view text, std::string_view needle, std::size_t anchor) {
  const char* const data = text.data();
  for (std::size_t p = anchor; p < text.size();) {
    const void* hit = std::memchr(data + p, needle[anchor], text.size() - p);
    if (hit == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t start = at - anchor;
    if (start + needle.size() <= text.size() &&
        std::memcmp(data + start, needle.data(), needle.size()) == 0) {
      return true;
    }
    p = at + 1;
  }
  return false;
}

// Whether the mark "__qm_" stands anywhere in `text`.
bool contains_mark(std::string_view text) { return contains(text, "__qm_", 2); }

// Whether a backslash in `text` stands right before one of `after`.
bool contains_escape(std::string_view text, std::string_view after) {
  const char* const data = text.data();
  for (std::size_t p = 0; p + 1 < text.size();) {
    const void* hit = std::memchr(data + p, '\\', text.size() - 1 - p);
    if (hit == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (after.find(data[at + 1]) != std::string_view::npos) return true;
    p = at + 1;
  }
  return false;
}

bool holds_frame_key(std::string_view text) { return contains(text, "\"__qm_", 3); }

bool marked(std::string_view text) {
  return text.starts_with("__qm_") || holds_frame_key(text);
}

bool starts_json_container(std::string_view text) {
  std::size_t p = skip_space(text, 0);
  return p < text.size() && (text[p] == '{' || text[p] == '[');
}

std::string toon_result(std::string_view toon_text) {
  std::string out(kToonResultHeader);
  out.push_back('\n');
  out.append(toon_text);
  return out;
}

bool is_unified_diff(std::string_view text) {
  bool minus = false;
  bool plus = false;
  for (std::string_view line : split_terminated_lines(text)) {
    if (line.starts_with("diff --git ")) return true;
    if (line.starts_with("--- ")) {
      minus = true;
    } else if (minus && line.starts_with("+++ ")) {
      plus = true;
    } else if (plus && line.starts_with("@@ ")) {
      return true;
    }
  }
  return false;
}

bool has_header(std::string_view text, std::string_view header) {
  return text.size() > header.size() && text.starts_with(header) && text[header.size()] == '\n';
}

// The document a JSON form stands for: TOON after its mark, or a frame
// expanded and unfolded; nullopt for text that is neither.
Result<std::optional<json::Value>> restore_document(std::string_view compressed) {
  if (has_header(compressed, kToonResultHeader)) {
    auto value = decode_toon(compressed.substr(kToonResultHeader.size() + 1));
    if (!value) {
      return make_error(ErrorKind::kInvalidInput,
                        "invalid TOON tool result: " + value.error().message);
    }
    return *std::move(value);
  }
  if (holds_frame_key(compressed) && starts_json_container(compressed)) {
    if (auto value = json::parse(compressed)) return unfold_fields(expand_value_dict(*value));
  }
  return std::optional<json::Value>();
}

// What a form other than the reference form and the escape restores to.
Result<std::optional<std::string>> restore_inner(std::string_view compressed, std::size_t limit) {
  if (has_header(compressed, kLogFoldHeader) || has_header(compressed, kLogFoldHeader2)) {
    return unfold_log_fields_bounded(compressed, limit);
  }
  if (has_header(compressed, kNumberedLinesHeader)) return restore_line_numbers(compressed, limit);
  if (has_header(compressed, kToonResultHeader)) {
    auto value = decode_toon(compressed.substr(kToonResultHeader.size() + 1), limit);
    if (!value) {
      return make_error(ErrorKind::kInvalidInput,
                        "invalid TOON tool result: " + value.error().message);
    }
    return json::write_compact(*value);
  }
  if (holds_frame_key(compressed) && starts_json_container(compressed)) {
    auto document = json::parse(compressed);
    if (!document) return std::optional<std::string>();
    auto expanded = expand_value_dict_text(compressed, limit);
    if (!expanded) return std::unexpected(expanded.error());
    auto unfolded = unfold_fields_text(*expanded, limit);
    if (!unfolded) return std::unexpected(unfolded.error());
    // A document that only mentions a frame key (in a string, or in an
    // object that is no frame) holds no frame: it stays as written.
    if (*unfolded == json::write_compact(*document)) return std::optional<std::string>();
    return *std::move(unfolded);
  }
  return std::optional<std::string>();
}

// What `compressed` restores to; nullopt when it is not one of our forms.
// Every expansion is held to `limit` bytes of output, so that decoding
// untrusted input stays bounded. A reference form is expanded, and what it
// expands to is restored once more (it is never itself a reference form).
Result<std::optional<std::string>> restore_text(std::string_view compressed, std::size_t limit) {
  if (has_header(compressed, kTextResultHeader)) {
    return std::optional<std::string>(compressed.substr(kTextResultHeader.size() + 1));
  }
  if (!has_header(compressed, kRefsHeader)) return restore_inner(compressed, limit);
  auto expanded = expand_text_refs(compressed, limit);
  if (!expanded || !*expanded) return expanded;
  auto restored = restore_inner(**expanded, limit);
  if (!restored || *restored) return restored;
  return expanded;
}

// The text a reference form expands to (without a limit: the forms checked
// with it are the compressor's own); nullopt for any other text.
std::optional<std::string> expand_own_refs(std::string_view compressed) {
  if (!has_header(compressed, kRefsHeader)) return std::nullopt;
  auto expanded = expand_text_refs(compressed, kUnlimitedOutput);
  if (!expanded || !*expanded) return std::nullopt;
  return *std::move(*expanded);
}

// Whether the JSON form `text`, written by this row from the document
// `form`, restores to `original`: what restore_document gives for the text,
// without reading it again.
bool restores_from(std::string_view text, const json::Value& form, const json::Value& original) {
  // Without a frame key the text restores to its own document as it stands;
  // with one (a key the caller escaped is written out plainly), frames are
  // expanded and unfolded.
  if (!holds_frame_key(text)) return &form == &original || json::deep_equal(form, original);
  return json::deep_equal(unfold_fields(expand_value_dict(form)), original);
}

// Whether the JSON form `compressed` restores to the document `original`:
// deep-equal, or for TOON, written alike (TOON writes 1.0 as 1 and 1E2 as
// 100, which must not pass for the number the result held). When the text
// of `original` repeated a key (`duplicate_keys`), the document holds only
// its last value, and no TOON form stands for the text.
bool restores_document(std::string_view compressed, const json::Value& original,
                       bool duplicate_keys = false) {
  const std::optional<std::string> expanded = expand_own_refs(compressed);
  if (has_header(compressed, kRefsHeader) && !expanded) return false;
  if (expanded) compressed = *expanded;
  auto restored = restore_document(compressed);
  if (!restored) return false;
  if (!*restored) {
    auto value = json::parse(compressed);
    return value && json::deep_equal(*value, original);
  }
  if (has_header(compressed, kToonResultHeader)) {
    return !duplicate_keys && toon::compare_written(**restored, original) == toon::Likeness::kSame;
  }
  return json::deep_equal(**restored, original);
}

// Whether the JSON candidate `index` restores to `original`. A reference form
// that expands to the candidate it was made of restores as that one does.
bool restores_candidate(const std::vector<Candidate>& candidates, std::size_t index,
                        const json::Value& original) {
  const Candidate* form = &candidates[index];
  if (form->refs_of) {
    const std::optional<std::string> expanded = expand_own_refs(form->text);
    if (!expanded || *expanded != candidates[*form->refs_of].text) {
      return restores_document(form->text, original);
    }
    form = &candidates[*form->refs_of];
  }
  return form->document ? restores_from(form->text, *form->document, original)
                        : restores_document(form->text, original);
}

// Whether `form`, a candidate of this row, restores to the text `expected`:
// a reference form expanded first, then a log-fold frame unfolded.
bool verify_text_form(std::string_view expected, std::string_view form) {
  const std::optional<std::string> expanded = expand_own_refs(form);
  if (has_header(form, kRefsHeader) && !expanded) return false;
  const std::string_view inner = expanded ? std::string_view(*expanded) : form;
  if (has_header(inner, kNumberedLinesHeader)) {
    auto restored = restore_line_numbers(inner, expected.size());
    return restored && *restored && **restored == expected;
  }
  if (expanded && !has_header(inner, kLogFoldHeader) && !has_header(inner, kLogFoldHeader2)) {
    return inner == expected;
  }
  return verify_log_field_fold(expected, inner);
}

// Adds the reference form of the shortest candidate from `first` on, when it
// has one: repeated URLs, paths and ids are as common in JSON as in text. (A
// form of each candidate saves little more and costs a count each.)
void add_refs_candidate(std::vector<Candidate>& out, std::size_t first) {
  if (first >= out.size()) return;
  std::size_t shortest = first;
  for (std::size_t i = first + 1; i < out.size(); ++i) {
    if (out[i].text.size() < out[shortest].text.size()) shortest = i;
  }
  auto refs = build_text_refs(out[shortest].text);
  if (!refs) return;
  const Candidate& base = out[shortest];
  Candidate c{*std::move(refs), base.kind, base.lossy, base.unfolds_to};
  c.refs_of = shortest;
  out.push_back(std::move(c));
}

void json_candidates(std::string_view text, const json::Value& document, bool duplicate_keys,
                     const ToolResultOptions& options, JsonForms& forms,
                     std::vector<Candidate>& out) {
  const std::size_t first = out.size();
  // `document` is `text` parsed, so minifying needs no parse of its own.
  std::string base = options.json_minify ? minify_parsed_json(text) : std::string(text);
  if (options.json_minify) out.push_back({base, Kind::kJson, false, {}, &document});
  // Folding and the dictionary work on the document already read; with a
  // repeated key they do not apply (the text forms decline it as well).
  std::string folded = base;
  const json::Value* current = &document;
  if (options.json_field_fold && !duplicate_keys) {
    forms.folded.emplace(document.storage());
    if (auto f = apply_field_fold_document(document, *forms.folded); f && *f != base) {
      folded = *std::move(f);
      current = &*forms.folded;
      out.push_back({folded, Kind::kJson, false, {}, current});
    }
  }
  if (options.json_value_dict && !duplicate_keys) {
    forms.framed.emplace(document.storage());
    if (auto d = apply_value_dict_document(*current, *forms.framed); d && *d && **d != folded) {
      out.push_back({**d, Kind::kJson, false, {}, &*forms.framed});
    }
  }
  // Only a TOON form that decodes to the result as written is a candidate
  // (TOON keeps one value per key, and writes 1.0 as 1): one that could not
  // be taken would crowd the forms that can out of the counting below.
  if (options.toon) {
    if (auto encoded = encode_toon_document(document, duplicate_keys); encoded) {
      out.push_back({toon_result(*encoded), Kind::kToon, false, {}});
    }
  }
  add_refs_candidate(out, first);
}

void text_candidates(std::string_view text, const ToolResultOptions& options,
                     std::vector<Candidate>& out) {
  std::string rendered = options.terminal_render ? render_terminal(text) : std::string(text);
  const bool lossy = rendered != text;
  if (lossy) out.push_back({rendered, Kind::kText, true, {}});
  std::string folded = options.log_field_fold ? fold_log_fields(rendered) : rendered;
  std::optional<std::string> unnumbered = strip_line_numbers(rendered);
  // The reference form of the fold and of the numbered-lines form (a file
  // view folds into a table of its lines, shorter in bytes but not in
  // tokens), and of the text itself unless one of them is shorter.
  std::optional<std::string> refs_of_folded;
  if (folded != rendered) refs_of_folded = build_text_refs(folded);
  std::optional<std::string> refs_of_unnumbered;
  if (unnumbered) refs_of_unnumbered = build_text_refs(*unnumbered);
  std::optional<std::string> refs_of_rendered;
  if (!unnumbered && (folded == rendered || rendered.size() <= folded.size())) {
    refs_of_rendered = build_text_refs(rendered);
  }
  if (folded != rendered) out.push_back({std::move(folded), Kind::kText, lossy, rendered});
  if (unnumbered) out.push_back({*std::move(unnumbered), Kind::kText, lossy, rendered});
  for (auto* refs : {&refs_of_folded, &refs_of_unnumbered, &refs_of_rendered}) {
    if (*refs) out.push_back({*std::move(*refs), Kind::kText, lossy, rendered});
  }
}

void diff_candidates(std::string_view text, const ToolResultOptions& options,
                     std::vector<Candidate>& out) {
  if (options.diff_compaction) {
    std::string compacted = compact_diff(text, options.diff_keep_changes);
    if (compacted != text) {
      auto refs = build_text_refs(compacted);
      if (refs) out.push_back({*std::move(refs), Kind::kDiff, true, compacted});
      out.push_back({std::move(compacted), Kind::kDiff, true, {}});
    }
  }
  if (auto refs = build_text_refs(text)) {
    out.push_back({*std::move(refs), Kind::kDiff, false, std::string(text)});
  }
}

std::string literal_of(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  json::append_string_literal(text, out);
  return out;
}

struct Replacement {
  Span literal;
  std::string text;  // the new value
};

// An object slot in the marked form: {"__qm_result1__": "..."}; the text its
// string holds, else nullopt.
std::optional<std::string> marked_object_text(std::string_view value) {
  const Span object{skip_space(value, 0), value.size()};
  if (first_byte(value, object) != '{') return std::nullopt;
  auto members = json::object_members(value, object);
  if (members.size() != 1 || members[0].key != chat::kMarkedResultKey) return std::nullopt;
  return json::string_member(value, &members[0]);
}

// The result a slot's value stands for, as this row writes it: a string's
// text; an object's JSON text, or the text that a marked object holds.
// nullopt for a string literal that does not decode.
std::optional<std::string> read_slot(std::string_view value, chat::SlotForm form) {
  if (form == chat::SlotForm::kString) return json::string_literal_text(value);
  if (auto marked = marked_object_text(value)) return marked;
  return std::string(value);
}

// The value that puts the result text `text` into a slot of this form. A
// form of an object that is itself a JSON object (minified, a frame) is
// written as it is; the forms that are text go into a marked object.
std::string write_slot(std::string_view text, chat::SlotForm form) {
  if (form == chat::SlotForm::kString) return literal_of(text);
  if (text.starts_with('{')) return std::string(text);
  std::string out = "{";
  json::append_string_literal(chat::kMarkedResultKey, out);
  out.push_back(':');
  json::append_string_literal(text, out);
  out.push_back('}');
  return out;
}

// What restoring writes in place of the value of an object slot; nullopt
// when it leaves the value as it is. What it writes is always an object: a
// marked object that holds no form of one stays as it is.
Result<std::optional<std::string>> restore_object(std::string_view value, std::size_t limit) {
  const std::optional<std::string> marked = marked_object_text(value);
  const std::string_view text = marked ? std::string_view(*marked) : value;
  auto restored = restore_text(text, limit);
  if (!restored) return std::unexpected(restored.error());
  if (!*restored && !marked) return std::optional<std::string>();
  std::string out = *restored ? **std::move(restored) : std::string(text);
  const Span object{skip_space(out, 0), out.size()};
  if (first_byte(out, object) != '{' || !json::parses(out)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// What restoring writes in place of a slot's value; nullopt when it leaves
// it as it is. `text` is read_slot of the value.
Result<std::optional<std::string>> restore_slot(std::string_view value, std::string_view text,
                                                chat::SlotForm form, std::size_t limit) {
  if (form == chat::SlotForm::kObject) return restore_object(value, limit);
  auto restored = restore_text(text, limit);
  if (!restored || !*restored) return restored;
  return std::optional<std::string>(literal_of(**restored));
}

// Results whose new form compress_slot has already checked the way
// result_restores would, as (old literal, new literal): JSON forms restored
// and compared with the original document, log-fold frames unfolded to the
// (rendered) text. verify_tool_results would decode, restore and compare both
// again, at about the cost of compressing; a pair found here, byte for byte,
// is known to hold. Filled by the last compress_tool_results call on this
// thread.
struct VerifiedPair {
  std::string before;
  std::string after;
};
thread_local std::vector<VerifiedPair> verified_pairs;

// The request that the last compress_tool_results call on this thread
// scanned, and what the scan found: verify_tool_results reads the same text
// the same way, so it takes the slots from here when the text is the same.
struct ScannedRequest {
  std::string text;
  InputFormat format = InputFormat::kAuto;
  chat::RequestLayout layout;
};
thread_local ScannedRequest scanned_request;

// Pairs are recorded in request order and looked up in request order, so a
// cursor finds each one without a search.
bool known_to_restore(std::string_view before, std::string_view after, std::size_t& cursor) {
  if (cursor >= verified_pairs.size()) return false;
  const VerifiedPair& p = verified_pairs[cursor];
  if (p.before != before || p.after != after) return false;
  ++cursor;
  return true;
}

// A caller's result that restoring would read as one of the forms (and so
// change, or refuse as too large) is written after the escape line, which
// restores to it as it stands; nullopt leaves any other result as it is.
// `text` is read_slot of the slot's value in `request`.
std::optional<Replacement> escape_if_restorable(std::string_view request, const chat::Slot& slot,
                                                std::string_view text) {
  const std::string_view value = slot.value.of(request);
  const std::size_t limit = 8 * value.size() + (std::size_t{1} << 20);
  if (slot.form == chat::SlotForm::kObject) {
    auto restored = restore_object(value, limit);
    if (restored && (!*restored || **restored == value)) return std::nullopt;
    text = value;
  } else {
    auto restored = restore_text(text, limit);
    if (restored && (!*restored || **restored == text)) return std::nullopt;
  }
  std::string escaped(kTextResultHeader);
  escaped.push_back('\n');
  escaped.append(text);
  return Replacement{slot.value, write_slot(escaped, slot.form)};
}

// Compresses one result text; nullopt leaves it as it is.
std::optional<Replacement> compress_slot(std::string_view request, const chat::Slot& slot,
                                         const ToolResultOptions& options,
                                         const EditCounter& counter, ToolResultCounts& counts) {
  const std::string_view old_literal = slot.value.of(request);
  // The caller's result: an object slot as it is written, a marked one too
  // (it is escaped below).
  const std::optional<std::string> decoded = slot.form == chat::SlotForm::kObject
                                                 ? std::string(old_literal)
                                                 : json::string_literal_text(old_literal);
  if (!decoded) {
    ++counts.verbatim_not_text;
    return std::nullopt;
  }
  const std::string_view text = *decoded;
  if (text.size() < options.min_bytes) {
    ++counts.verbatim_small;
    return std::nullopt;
  }
  if (marked(text) ||
      (slot.form == chat::SlotForm::kObject && marked_object_text(text).has_value())) {
    ++counts.verbatim_marked;
    if (options.forms_escaped) return std::nullopt;
    auto escaped = escape_if_restorable(request, slot, text);
    if (escaped) verified_pairs.push_back({std::string(old_literal), escaped->text});
    return escaped;
  }

  std::vector<Candidate> candidates;
  // The result's document and the ones built from it live in one arena,
  // released at once when the slot is done.
  json::Arena arena;
  std::optional<json::Value> document;
  json::ParseInfo info;
  if (starts_json_container(text)) {
    if (auto value = json::parse(text, &info, arena.storage());
        value && (value->is_object() || value->is_array())) {
      document = *std::move(value);
    }
  }
  JsonForms forms;
  if (document) {
    json_candidates(text, *document, info.duplicate_keys, options, forms, candidates);
  } else if (is_unified_diff(text)) {
    diff_candidates(text, options, candidates);
  } else {
    text_candidates(text, options, candidates);
  }

  struct Scored {
    std::size_t index;
    std::int64_t delta;  // what the request's count changes by
    std::string literal;
  };
  std::vector<Scored> scored;
  if (candidates.empty()) {
    ++counts.verbatim_no_saving;
    return std::nullopt;
  }
  // Counting is the costly step: only the candidates shorter than the
  // original and within a quarter of the shortest one's bytes are counted,
  // since a longer one is not going to have fewer tokens.
  // A literal is at least its text and two quotes long, so the literals are
  // written shortest text first, and once a text alone is past the bound no
  // later one can be the shortest literal or come within the bound: those
  // are never written.
  std::vector<std::size_t> by_size(candidates.size());
  for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a].text.size() < candidates[b].text.size();
  });
  std::vector<std::string> literals(candidates.size());
  std::vector<bool> written(candidates.size(), false);
  std::size_t shortest = std::string::npos;
  for (std::size_t i : by_size) {
    const std::size_t at_least =
        candidates[i].text.size() + (slot.form == chat::SlotForm::kString ? 2 : 0);
    if (shortest != std::string::npos && at_least > shortest + shortest / 4) break;
    literals[i] = write_slot(candidates[i].text, slot.form);
    written[i] = true;
    shortest = std::min(shortest, literals[i].size());
  }
  // Each literal is counted in place, in the request, as it will be paid.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!written[i] || literals[i].size() > shortest + shortest / 4 ||
        literals[i].size() >= old_literal.size()) {
      continue;
    }
    auto delta = counter.edit_delta({slot.value.begin, old_literal.size(), literals[i]});
    if (delta && *delta < 0) scored.push_back({i, *delta, std::move(literals[i])});
  }
  // A credential can hide from redaction only behind an escape ("\u0073k-",
  // "https:\/\/"), and a new form may write it out plainly.
  const bool may_hide_secret = contains_escape(old_literal, "u/");
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.delta < b.delta; });
  for (Scored& s : scored) {
    const Candidate& c = candidates[s.index];
    if (document && !restores_candidate(candidates, s.index, *document)) continue;
    if (!c.unfolds_to.empty() && !verify_text_form(c.unfolds_to, c.text)) continue;
    // Decoding the string's escapes (and TOON's lighter quoting) must not put
    // a credential that redaction could not see into plain text.
    if (may_hide_secret && contains_secret(c.text) && !contains_secret(old_literal)) continue;
    ++counts.compressed;
    switch (c.kind) {
      case Kind::kJson:
        ++counts.as_json;
        break;
      case Kind::kToon:
        ++counts.as_toon;
        break;
      case Kind::kText:
        ++counts.as_text;
        break;
      case Kind::kDiff:
        ++counts.as_diff;
        break;
    }
    if (c.lossy) counts.reversible = false;
    if (document || !c.unfolds_to.empty()) {
      verified_pairs.push_back({std::string(old_literal), s.literal});
    }
    return Replacement{slot.value, std::move(s.literal)};
  }
  ++counts.verbatim_no_saving;
  return std::nullopt;
}

std::string splice(std::string_view text, const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& r : replacements) {
    out.append(text.substr(pos, r.literal.begin - pos));
    out.append(r.text);
    pos = r.literal.end;
  }
  out.append(text.substr(pos));
  return out;
}

// Whether the result `after` stands for the result `before`.
bool result_restores(std::string_view before, std::string_view after) {
  if (before == after) return true;
  if (has_header(after, kTextResultHeader)) {
    return after.substr(kTextResultHeader.size() + 1) == before;
  }
  if (starts_json_container(before)) {
    json::ParseInfo info;
    if (auto document = json::parse(before, &info)) {
      return restores_document(after, *document, info.duplicate_keys);
    }
  }
  if (is_unified_diff(before)) {
    const std::optional<std::string> expanded = expand_own_refs(after);
    if (has_header(after, kRefsHeader) && !expanded) return false;
    const std::string_view form = expanded ? std::string_view(*expanded) : after;
    return form == before || compact_diff(before, true) == form ||
           compact_diff(before, false) == form;
  }
  auto restored = restore_text(after, kUnlimitedOutput);
  if (!restored) return false;
  const std::string_view text = *restored ? std::string_view(**restored) : after;
  return text == before || render_terminal(before) == text;
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> ToolResultCounts::named() const {
  std::vector<std::pair<std::string, std::uint64_t>> out = {{"results", results},
          {"compressed", compressed},
          {"as_json", as_json},
          {"as_toon", as_toon},
          {"as_text", as_text},
          {"as_diff", as_diff},
          {"verbatim_protected", verbatim_protected},
          {"verbatim_error", verbatim_error},
          {"verbatim_small", verbatim_small},
          {"verbatim_keep_tools", verbatim_keep_tools},
          {"verbatim_not_text", verbatim_not_text},
          {"verbatim_marked", verbatim_marked},
          {"verbatim_no_saving", verbatim_no_saving}};
  if (verbatim_compacted) out.emplace_back("verbatim_compacted", *verbatim_compacted);
  return out;
}

Result<ToolResultOutcome> compress_tool_results(std::string_view request_text,
                                                const ToolResultOptions& options,
                                                const TokenEstimator& estimator,
                                                const EditCounter* counted) {
  // Only literals that parse as strings are replaced, so a request that is
  // not JSON cannot be made worse; it is still refused, as documented.
  if (first_byte(request_text, {skip_space(request_text, 0), request_text.size()}) != '{' &&
      !json::parses(request_text)) {
    return make_error(ErrorKind::kInvalidInput, "chat request is not JSON");
  }
  verified_pairs.clear();
  scanned_request = {};
  std::unique_ptr<EditCounter> own_counter;
  if (counted == nullptr) own_counter = estimator.count_for_edits(request_text);
  const EditCounter* counter = counted != nullptr ? counted : own_counter.get();
  auto layout = scan_slots(request_text, options.format, options.protect_last_user_message);
  ToolResultOutcome outcome;
  ToolResultCounts& counts = outcome.counts;
  counts.results = layout.results_without_text;
  counts.verbatim_not_text = layout.results_without_text;
  std::vector<Replacement> replacements;
  if (options.compacted_paths) counts.verbatim_compacted = 0;
  for (const chat::Slot& slot : layout.slots) {
    if (slot.observation && !options.user_observations) continue;
    ++counts.results;
    if (options.compacted_paths &&
        std::find(options.compacted_paths->begin(), options.compacted_paths->end(), slot.path) !=
            options.compacted_paths->end()) {
      ++*counts.verbatim_compacted;
      continue;
    }
    if (chat::count_verbatim(slot, options.keep_tools, counts)) continue;
    if (auto r = compress_slot(request_text, slot, options, *counter, counts)) {
      replacements.push_back(*std::move(r));
    }
  }
  outcome.text = replacements.empty() ? std::string(request_text)
                                      : splice(request_text, replacements);
  scanned_request = {std::string(request_text), options.format, std::move(layout)};
  std::vector<TextEdit> edits;
  edits.reserve(replacements.size());
  for (const Replacement& r : replacements) {
    edits.push_back({r.literal.begin, r.literal.end - r.literal.begin, r.text});
  }
  if (auto tokens = counter->count_edited(edits)) outcome.tokens = *tokens;
  return outcome;
}

std::optional<std::string> escape_result_forms(std::string_view request_text,
                                               InputFormat format) {
  // Cheap test first: a result can read as a form only if its literal holds
  // a mark, or an escape that may spell one.
  if (!contains_mark(request_text) && !contains_escape(request_text, "u")) return std::nullopt;
  // Only literals that read as strings are replaced, by string literals, so
  // a text that is not JSON cannot be made worse; the driver's is JSON.
  if (first_byte(request_text, {skip_space(request_text, 0), request_text.size()}) != '{') {
    return std::nullopt;
  }
  auto layout = scan_slots(request_text, format, true);
  std::vector<Replacement> replacements;
  for (const chat::Slot& slot : layout.slots) {
    const std::string_view literal = slot.value.of(request_text);
    if (!contains_mark(literal) && !contains_escape(literal, "u")) continue;
    auto text = read_slot(literal, slot.form);
    // An object's keys may spell the mark with escapes; restoring tells.
    if (!text || (slot.form == chat::SlotForm::kString && !marked(*text))) continue;
    if (auto r = escape_if_restorable(request_text, slot, *text)) {
      replacements.push_back(*std::move(r));
    }
  }
  if (replacements.empty()) return std::nullopt;
  return splice(request_text, replacements);
}

Result<std::string> restore_tool_results(std::string_view request_text, InputFormat format,
                                         std::size_t max_output) {
  if (!json::parses(request_text)) {
    return make_error(ErrorKind::kInvalidInput, "chat request is not JSON");
  }
  auto over_limit = [&] {
    return make_error(ErrorKind::kInvalidInput, "decoded output would exceed the limit of " +
                                                    std::to_string(max_output) + " bytes");
  };
  if (request_text.size() > max_output) return over_limit();
  std::size_t size = request_text.size();
  auto layout = scan_slots(request_text, format, true);
  std::vector<Replacement> replacements;
  for (const chat::Slot& slot : layout.slots) {
    const std::size_t literal_size = slot.value.size();
    auto text = read_slot(slot.value.of(request_text), slot.form);
    if (!text) continue;
    auto restored = restore_slot(slot.value.of(request_text), *text, slot.form, max_output - size);
    if (!restored) {
      if (restored.error().message.find("exceed") != std::string::npos) return over_limit();
      return std::unexpected(restored.error());
    }
    if (!*restored) continue;
    std::string literal = **std::move(restored);
    size = size - literal_size + literal.size();
    if (size > max_output) return over_limit();
    replacements.push_back({slot.value, std::move(literal)});
  }
  return replacements.empty() ? std::string(request_text) : splice(request_text, replacements);
}

bool verify_tool_results(std::string_view before, std::string_view after, InputFormat format) {
  // Both texts are JSON: the transform step checks `after`, and `before` is
  // the run's own text.
  struct Release {
    ~Release() {
      std::vector<VerifiedPair>().swap(verified_pairs);
      scanned_request = {};
    }
  } release;
  // The options only mark slots as eligible or not; the slots found are the
  // same, so the scan of the request just compressed stands for this one.
  const bool scanned = scanned_request.format == format && scanned_request.text == before;
  auto a = scanned ? std::move(scanned_request.layout) : scan_slots(before, format, true);
  auto b = scan_slots(after, format, true);
  if (a.slots.size() != b.slots.size()) return false;
  std::size_t pa = 0;
  std::size_t pb = 0;
  std::size_t verified = 0;
  for (std::size_t i = 0; i < a.slots.size(); ++i) {
    const Span sa = a.slots[i].value;
    const Span sb = b.slots[i].value;
    if (before.substr(pa, sa.begin - pa) != after.substr(pb, sb.begin - pb)) return false;
    const std::string_view la = before.substr(sa.begin, sa.end - sa.begin);
    const std::string_view lb = after.substr(sb.begin, sb.end - sb.begin);
    if (la != lb && !known_to_restore(la, lb, verified)) {
      if (a.slots[i].form != b.slots[i].form) return false;
      auto ta = read_slot(la, a.slots[i].form);
      auto tb = read_slot(lb, b.slots[i].form);
      if (!ta || !tb || !result_restores(*ta, *tb)) return false;
    }
    pa = sa.end;
    pb = sb.end;
  }
  return before.substr(pa) == after.substr(pb);
}

}  // namespace quillmere
