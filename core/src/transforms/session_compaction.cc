// Session compaction: which results of a chat request become stubs, decided
// over the slots its format's adapter finds.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/adapter.h"
#include "chat/retrieval_tool.h"
#include "json/spans.h"
#include "quillmere/compaction.h"
#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

std::string literal_of(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  json::append_string_literal(text, out);
  return out;
}

// A stub in the slot's form: a string literal, or for a result that must stay
// an object, an object whose one member "output" holds it.
std::string write_slot(std::string_view text, chat::SlotForm form) {
  if (form != chat::SlotForm::kObject) return literal_of(text);
  return "{\"output\":" + literal_of(text) + "}";
}

struct Replacement {
  json::Span literal;
  std::string text;  // the new literal
};

std::string splice(std::string_view text, const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Replacement& r : replacements) {
    out.append(text.substr(pos, r.literal.begin - pos));
    out.append(r.text);
    pos = r.literal.end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> CompactionCounts::named() const {
  return {{"results", results},
          {"elided", elided},
          {"deduplicated", deduplicated},
          {"verbatim_recent", verbatim_recent},
          {"verbatim_small", verbatim_small},
          {"verbatim_protected", verbatim_protected},
          {"verbatim_error", verbatim_error},
          {"verbatim_keep_tools", verbatim_keep_tools},
          {"verbatim_not_text", verbatim_not_text},
          {"verbatim_no_saving", verbatim_no_saving},
          {"tokens_saved", tokens_saved},
          {"turns", turns},
          {"boundary_turn", boundary_turn},
          {"boundary_moved", boundary_moved ? 1u : 0u},
          {"stored_bytes", stored_bytes},
          {"store_failed", store_failed ? 1u : 0u}};
}

std::uint64_t elision_boundary(std::uint64_t turns, const CompactionPolicy& policy) {
  if (turns <= policy.keep_recent_turns || policy.step == 0) return 0;
  const std::uint64_t reach = turns - policy.keep_recent_turns;
  return reach - reach % policy.step;
}

CompactionPlan plan_compaction(std::string_view text, const CompactionPolicy& policy,
                               const CompactionScope& scope, const TokenEstimator& estimator) {
  CompactionPlan plan;
  const chat::Adapter* adapter = chat::adapter_for(scope.format);
  const bool object = json::first_byte(text, json::root_span(text)) == '{';
  if (adapter == nullptr || !object) {
    plan.compacted = plan.tool_only = std::string(text);
    return plan;
  }
  chat::ScanOptions scan_options;
  scan_options.protect_last_user_message = scope.protect_last_user_message;
  const chat::RequestLayout layout = adapter->scan(text, scan_options);
  CompactionCounts& counts = plan.counts;
  for (const chat::Message& message : layout.messages) {
    counts.turns = std::max<std::uint64_t>(counts.turns, message.turn);
  }
  counts.boundary_turn = elision_boundary(counts.turns, policy);
  counts.boundary_moved =
      counts.turns > 0 && counts.boundary_turn > elision_boundary(counts.turns - 1, policy);
  counts.results = layout.results_without_text;
  counts.verbatim_not_text = layout.results_without_text;

  StubOptions stub_options{static_cast<std::size_t>(policy.head_lines),
                           static_cast<std::size_t>(policy.tail_lines)};
  // Digests of the results seen so far, for dedupe; whether each was filed.
  std::unordered_map<std::string, bool> seen;
  std::vector<Replacement> replacements;
  for (const chat::Slot& slot : layout.slots) {
    if (slot.observation && !scope.user_observations) continue;
    ++counts.results;
    const std::string_view old_literal = slot.value.of(text);
    // An object slot's result is the object as written; a string's, its text.
    const std::optional<std::string> decoded = slot.form == chat::SlotForm::kObject
                                                   ? std::string(old_literal)
                                                   : json::string_literal_text(old_literal);
    if (!decoded) {
      ++counts.verbatim_not_text;
      continue;
    }
    const std::string digest = sha256_hex(*decoded);
    const bool earlier = seen.contains(digest);
    seen.emplace(digest, false);
    if (chat::count_verbatim(slot, scope.keep_tools, counts)) continue;
    if (slot.turn == 0 || slot.turn > counts.boundary_turn) {
      ++counts.verbatim_recent;
      continue;
    }
    const std::string handle = short_handle(digest);
    const std::uint64_t old_tokens = estimator.count_tokens(old_literal);
    std::string new_literal;
    bool duplicate = false;
    if (policy.dedupe && earlier) {
      new_literal = write_slot(duplicate_reference(handle), slot.form);
      duplicate = true;
    } else {
      const std::uint64_t text_tokens = estimator.count_tokens(*decoded);
      if (text_tokens < policy.min_result_tokens) {
        ++counts.verbatim_small;
        continue;
      }
      new_literal =
          write_slot(build_stub(*decoded, text_tokens, handle, stub_options).text, slot.form);
    }
    const std::uint64_t new_tokens = estimator.count_tokens(new_literal);
    if (new_tokens >= old_tokens) {
      ++counts.verbatim_no_saving;
      continue;
    }
    ++(duplicate ? counts.deduplicated : counts.elided);
    counts.tokens_saved += old_tokens - new_tokens;
    bool& filed = seen[digest];
    if (!filed) {
      plan.originals.push_back(*decoded);
      filed = true;
    }
    plan.settled_paths.push_back(slot.path);
    plan.elided.push_back(
        ElisionItem{slot.path, slot.tool_name, handle, old_tokens, new_tokens, duplicate});
    replacements.push_back(Replacement{slot.value, std::move(new_literal)});
  }

  std::string with_tool = chat::add_retrieval_tool(text, scope.format).value_or(std::string(text));
  if (replacements.empty()) {
    plan.compacted = with_tool;
    plan.tool_only = std::move(with_tool);
    return plan;
  }
  const std::string spliced = splice(text, replacements);
  plan.compacted = chat::add_retrieval_tool(spliced, scope.format).value_or(spliced);
  plan.tool_only = std::move(with_tool);
  return plan;
}

}  // namespace quillmere
