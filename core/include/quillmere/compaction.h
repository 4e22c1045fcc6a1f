// Session compaction: in a long agent session every request carries, again
// and in full, the tool output that the model read turns ago and has acted
// on. Compaction files such a result whole in the retrieval store and puts a
// stub in its place: its first and last lines, the lines that look like
// errors or source locations, and one line that says what was left out and
// the short handle (retrieval_store.h) that fetches it back.
//
// It is kind to prompt caches: the stub of a result depends only on the
// result and the policy, and the boundary before which results are elided
// moves in steps of `step` turns, so that the request of turn N+1 starts
// with the bytes of turn N's request except when the boundary moves.
#ifndef QUILLMERE_COMPACTION_H_
#define QUILLMERE_COMPACTION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/error.h"
#include "quillmere/input_format.h"
#include "quillmere/report.h"
#include "quillmere/tokens.h"

namespace quillmere {

// Defaults chosen by replaying the recorded agent sessions
// (bench/bench_sessions.py); the README gives the figures.
inline constexpr std::uint64_t kDefaultKeepRecentTurns = 1;
inline constexpr std::uint64_t kDefaultMinResultTokens = 400;
inline constexpr std::uint64_t kDefaultCompactionStep = 1;
inline constexpr std::uint64_t kDefaultStubHeadLines = 3;
inline constexpr std::uint64_t kDefaultStubTailLines = 3;

// Upper bounds that keep a stub a stub.
inline constexpr std::uint64_t kMaxStubEdgeLines = 100;
// Lines that look like errors or locations kept from the elided middle.
inline constexpr std::size_t kMaxStubKeptLines = 8;
// A line shown in a stub is cut after this many bytes.
inline constexpr std::size_t kMaxStubLineBytes = 240;

struct CompactionPolicy {
  // Results of the last this-many assistant turns are never elided.
  std::uint64_t keep_recent_turns = kDefaultKeepRecentTurns;
  // Results of fewer tokens stay as they are.
  std::uint64_t min_result_tokens = kDefaultMinResultTokens;
  // The elision boundary moves in steps of this many turns.
  std::uint64_t step = kDefaultCompactionStep;
  std::uint64_t head_lines = kDefaultStubHeadLines;
  std::uint64_t tail_lines = kDefaultStubTailLines;
  // A result byte-equal to an earlier result of the same request becomes a
  // one-line reference to it.
  bool dedupe = true;
  // Where the originals go, as for pruning: a directory (absent: the default
  // data directory) or a Redis location; their namespace and lifetime.
  std::optional<std::string> retrieval_store;
  std::string retrieval_namespace = "default";
  std::optional<std::uint64_t> retrieval_ttl_seconds;  // absent: seven days
};

// Checks a policy; every failure is kConfig:
//   keep_recent_turns must be at least 1
//   step must be at least 1
//   head_lines and tail_lines must be at most 100
//   compaction requires retrieval_ttl_seconds >= 86400 (got {n}); ...
//   invalid retrieval namespace: {namespace}
Result<void> validate_compaction_policy(const CompactionPolicy& policy);

// ---- Stubs ----------------------------------------------------------------

struct StubOptions {
  std::size_t head_lines = kDefaultStubHeadLines;
  std::size_t tail_lines = kDefaultStubTailLines;
};

struct Stub {
  std::string text;
  std::uint64_t lines_left_out = 0;  // lines of the original the stub does not show
  std::uint64_t kept_lines = 0;      // lines kept from the middle for what they hold
};

// The stub of `original`, whose token count is `original_tokens`, filed
// under `handle`. Lines end at "\n" (a final "\n" ends the last line and
// starts none). The stub is, one per line:
//   the first `head_lines` lines;
//   "[elided {n} of {N} lines, {t} tokens; quillmere_retrieve handle: {handle}]"
//     (n: lines the stub does not show, N: the original's lines, t: its
//     tokens);
//   up to kMaxStubKeptLines lines of the middle that look like errors,
//     failures, tracebacks or path:line locations, in their order;
//   the last `tail_lines` lines.
// A shown line longer than kMaxStubLineBytes is cut at a character boundary
// and ends with "…". Nothing is left out of a text with no more lines than
// head and tail together: its stub shows every line (cut where long).
Stub build_stub(std::string_view original, std::uint64_t original_tokens, std::string_view handle,
                const StubOptions& options);

// The one line that stands for a result byte-equal to an earlier one:
// "[same output as an earlier tool result; quillmere_retrieve handle: {handle}]".
std::string duplicate_reference(std::string_view handle);

// Whether a line looks like an error, a failure, a traceback or a path:line
// location (what a stub keeps from the middle).
bool is_telling_line(std::string_view line);

// ---- Planning -------------------------------------------------------------

// The elision boundary of a request whose messages reach assistant turn
// `turns`: results of turns 1..boundary may be elided. It is the last
// multiple of `step` at or below turns - keep_recent_turns (0 when there is
// none), so it moves once every `step` turns.
std::uint64_t elision_boundary(std::uint64_t turns, const CompactionPolicy& policy);

// What the request holds and asks for besides the policy.
struct CompactionScope {
  InputFormat format = InputFormat::kOpenAiJson;
  bool protect_last_user_message = true;
  std::vector<std::string> keep_tools;  // results of these tools are never elided
  // Also elide the user messages that carry an action's output back to an
  // agent that acts in plain text (as tool_result_compaction reads them).
  bool user_observations = false;
};

// What became of the results, in report order (CompactionCounts::named).
struct CompactionCounts {
  std::uint64_t results = 0;
  std::uint64_t elided = 0;
  std::uint64_t deduplicated = 0;
  std::uint64_t verbatim_recent = 0;
  std::uint64_t verbatim_small = 0;
  std::uint64_t verbatim_protected = 0;
  std::uint64_t verbatim_error = 0;
  std::uint64_t verbatim_keep_tools = 0;
  std::uint64_t verbatim_not_text = 0;
  std::uint64_t verbatim_no_saving = 0;
  std::uint64_t tokens_saved = 0;  // by the replaced results' literals
  std::uint64_t turns = 0;
  std::uint64_t boundary_turn = 0;
  bool boundary_moved = false;  // the boundary of turns - 1 was lower
  std::uint64_t stored_bytes = 0;
  bool store_failed = false;  // the originals could not be filed: nothing elided

  std::vector<std::pair<std::string, std::uint64_t>> named() const;
};

struct CompactionPlan {
  // The request with every stub and reference in place and the retrieval
  // tool added; it may stand only once `originals` are filed.
  std::string compacted;
  // The request with only the retrieval tool added: what stands when the
  // originals cannot be filed.
  std::string tool_only;
  // The originals to file, each once, in the order first replaced.
  std::vector<std::string> originals;
  // JSON Pointers of the results replaced, for the transforms that follow.
  std::vector<std::string> settled_paths;
  std::vector<ElisionItem> elided;
  CompactionCounts counts;
};

// Decides what to elide in a chat request, by the format's adapter: a tool
// result of turn 1..elision_boundary(turns) that is not protected, not
// marked as an error and not of a keep_tools tool becomes its stub when its
// text has at least min_result_tokens tokens and the stub's literal costs
// fewer tokens; with dedupe, one that is byte-equal to an earlier result
// becomes duplicate_reference when that costs fewer. Handles are the
// short_handle of the original's SHA-256. A result the API keeps as an
// object (Gemini's response) is filed as the object's JSON text, and its
// stub is written as {"output": stub}. Every other byte stays. A format
// without an adapter, or a request that is not an object, comes back as it
// is. `request_text` should be JSON.
CompactionPlan plan_compaction(std::string_view request_text, const CompactionPolicy& policy,
                               const CompactionScope& scope, const TokenEstimator& estimator);

}  // namespace quillmere

#endif  // QUILLMERE_COMPACTION_H_
