// One transform step of the driver: run a registry row on the current text,
// measure it, verify it and keep or roll it back. The transform stage and the
// lossy stage both apply rows through here, so neither calls the other.
#ifndef QUILLMERE_TRANSFORM_STEP_H_
#define QUILLMERE_TRANSFORM_STEP_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/redaction.h"
#include "quillmere/report.h"
#include "quillmere/request.h"
#include "quillmere/tokens.h"

namespace quillmere {

// A document and the arena that holds it. The value is only ever built in
// its own arena (a value assigned from elsewhere is copied into it), so the
// two go together.
struct HeldDocument {
  HeldDocument(json::MemoryBudget* budget, std::size_t first_block)
      : arena(budget, first_block), value(arena.storage()) {}

  json::Arena arena;  // declared first: it outlives `value`
  json::Value value;
};

// A text read as JSON: its document and what the reader saw. Documents are
// not changed once made, so copies of a state share them.
struct ParsedDocument {
  std::shared_ptr<const HeldDocument> held;
  bool duplicate_keys = false;

  const json::Value& value() const { return held->value; }
};

// Reads `text` into a new arena charged to `budget` (which may be null).
Result<ParsedDocument> read_document(std::string_view text, json::MemoryBudget* budget);

// Mutable state of one run that apply_transform works on.
struct PipelineState {
  // The run's current text. Until a step replaces it, it may be the caller's
  // payload itself (borrow), so that a large payload is not held twice
  // while the transforms work on it; the payload then outlives the run.
  std::string_view text() const { return borrowed_ ? *borrowed_ : std::string_view(owned_); }
  void borrow(std::string_view payload) {
    borrowed_ = payload;
    std::string().swap(owned_);
  }
  void set_text(std::string new_text) {
    owned_ = std::move(new_text);
    borrowed_.reset();
  }
  // The text as a string of its own, taken out of the state.
  std::string take_text() {
    std::string out = borrowed_ ? std::string(*borrowed_) : std::move(owned_);
    borrowed_.reset();
    owned_.clear();
    return out;
  }
  // Another state's text, held the way it holds it (copied when it owns it).
  void copy_text_of(const PipelineState& other) {
    owned_ = other.owned_;
    borrowed_ = other.borrowed_;
  }
  void take_text_of(PipelineState& other) {
    owned_ = std::move(other.owned_);
    borrowed_ = other.borrowed_;
  }

  std::uint64_t tokens = 0;
  std::vector<TransformReport> transforms;
  std::vector<Warning> warnings;
  // What the run already knows about `text`, so that no step works it out
  // again: the document it reads as (JSON only), and whether it matches a
  // secret pattern. Empty means not known yet. Whoever changes `text` sets
  // both anew or clears them.
  std::optional<ParsedDocument> document;
  std::optional<bool> holds_secret;
  // Documents read or built for the run are charged to this budget, each in
  // its own arena; null means unbudgeted.
  json::MemoryBudget* budget = nullptr;

  // Replaces the text, forgetting what was known about the old one.
  void reset_text(std::string new_text, std::uint64_t new_tokens) {
    set_text(std::move(new_text));
    tokens = new_tokens;
    document.reset();
    holds_secret.reset();
  }

 private:
  std::string owned_;
  std::optional<std::string_view> borrowed_;
};

// The document of `state.text()`, read now (into an arena charged to the
// state's budget) unless the state has it; nullptr when the text is not
// JSON.
const ParsedDocument* document_of(PipelineState& state);

// How a run of `format` reads its texts for secrets: JSON formats string by
// string, with escapes decoded, as redaction reads them.
SecretReading secret_reading(InputFormat format);

// Whether `state.text()` matches a secret pattern (read as `format` says),
// looked at now unless the state knows it.
bool text_holds_secret(PipelineState& state, InputFormat format);

// True when `candidate` shows a secret that `state.text()` does not. Once
// redaction has run, the transforms that only move or re-space strings
// cannot show one; a transform that rewrites a string's content (the text
// of a tool result, an escape in JSON held inside a string) could, and is
// then rolled back as having broken a safety invariant.
bool reveals_secret(PipelineState& state, InputFormat format, std::string_view candidate);

// What apply_transform needs to know about the run besides the text.
struct TransformContext {
  Preset preset = Preset::kBalanced;
  TaskScope task_scope = TaskScope::kAll;
  InputFormat format = InputFormat::kAuto;
  const TokenEstimator* estimator = nullptr;
  const std::vector<std::string>* protected_segments = nullptr;
  std::optional<std::uint64_t> target;
  // Chat formats re-extract their segments from a candidate to check them;
  // extraction depends on this flag of the request.
  bool protect_last_user_message = true;
  // The whole request, for rows that read more of it (tool results: which
  // transforms are enabled, keep_tools); may be null.
  const CompressionRequest* request = nullptr;
  // The payload as it arrived and its counter, built by the driver's first
  // count when a row counts edits of the text (tool results); may be null.
  std::string_view payload;
  const EditCounter* payload_counter = nullptr;
  // JSON Pointers of the tool results that session compaction replaced by
  // stubs; the tool-result row leaves them as they are. May be null.
  const std::vector<std::string>* compacted_paths = nullptr;
};

TransformContext make_transform_context(const CompressionRequest& request, InputFormat format,
                                        const TokenEstimator& estimator,
                                        const std::vector<std::string>& protected_segments);

// Runs one registry row on the current text and keeps or drops its result.
// Never fails: every outcome is a TransformReport (and maybe a warning).
void apply_transform(const TransformDescriptor& row, const TransformContext& context,
                     PipelineState& state);

// Whether a candidate text still holds the run's protected segments. Chat
// formats compare the segments extracted from the candidate, as decoded
// content, with the run's list (a candidate that does not read as JSON
// fails); every other format looks for each segment as a byte substring.
bool protected_segments_hold(const TransformContext& context, std::string_view candidate);

// Shared checks of the driver.
bool json_parses(std::string_view text);
bool json_keys_preserved(std::string_view before, std::string_view after);
bool document_keys_preserved(const json::Value& before, const json::Value& after);
bool protected_segments_present(const std::vector<std::string>& segments, std::string_view text);

// Report entry of a stage that did not change the text.
TransformReport unchanged_transform_report(std::string_view id, std::uint64_t tokens,
                                           TransformStatus status,
                                           std::optional<SkippedReason> reason);
// Report entry of a stage whose result was kept.
TransformReport applied_transform_report(std::string_view id, std::uint64_t before,
                                         std::uint64_t after);

}  // namespace quillmere

#endif  // QUILLMERE_TRANSFORM_STEP_H_
