// The record that describes one compression call, the enumerations it uses,
// the built-in transform registry, and request validation.
#ifndef QUILLMERE_REQUEST_H_
#define QUILLMERE_REQUEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/cancel.h"
#include "quillmere/compaction.h"
#include "quillmere/error.h"
#include "quillmere/input_format.h"

namespace quillmere {

enum class Preset : std::uint8_t { kConservative = 0, kBalanced = 1, kAggressive = 2 };

enum class TaskScope : std::uint8_t {
  kAll = 0,
  kGeneral = 1,
  kCodeReview = 2,
  kChangeSummary = 3,
  kDebugging = 4,
  kGeneration = 5,
  kApiOverview = 6,
  kRetrievalQa = 7,
  kAgentHistory = 8,
};

enum class LossyPath : std::uint8_t { kHeuristic = 0 };

// kAuto: JSON or TOON, whichever has fewer tokens (generic JSON only; other
// formats stay native).
enum class OutputEncoding : std::uint8_t { kJson = 0, kToon = 1, kAuto = 2 };

inline constexpr std::size_t kPresetCount = 3;
inline constexpr std::size_t kTaskScopeCount = 9;

// Lower-case spellings, as written into reports.
std::string_view preset_name(Preset value);
std::string_view task_scope_name(TaskScope value);
std::string_view lossy_path_name(LossyPath value);
std::string_view output_encoding_name(OutputEncoding value);

// The spelling to value direction; nullopt for an unknown spelling.
std::optional<Preset> preset_from_name(std::string_view name);
std::optional<TaskScope> task_scope_from_name(std::string_view name);

// The options of a pruning policy as the core sees them: only keep_ratio is
// read, and only by validation.
struct PruningPolicy {
  std::optional<double> keep_ratio;
};

struct CompressionPolicy {
  std::vector<std::string> disabled;  // transform ids removed from the run
  std::vector<std::string> enabled;   // transform ids added to the preset's
};

inline constexpr std::uint64_t kDefaultRetrievalTtlSeconds = 604800;
inline constexpr std::uint64_t kMinimumLossyTtlSeconds = 86400;

struct CompressionRequest {
  std::optional<std::uint64_t> target_tokens;
  std::optional<std::uint64_t> retrieval_ttl_seconds;  // absent reads as 604800
  std::optional<PruningPolicy> pruning;
  CompressionPolicy policy;
  std::string retrieval_namespace = "default";
  std::string retrieval_backend = "filesystem";
  std::vector<std::string> preserve_paths;
  // Tool names whose results tool_result_compaction leaves verbatim (and
  // session compaction never elides).
  std::vector<std::string> keep_tools;
  // Present: session compaction runs on chat requests (compaction.h).
  std::optional<CompactionPolicy> compaction;
  std::optional<std::string> retrieval_store;  // absent: the default data directory
  double lossy_ratio = 0.3;
  OutputEncoding encoding = OutputEncoding::kJson;
  bool protect_last_user_message = true;
  // Chat Completions and Messages: read each user message that directly
  // follows an assistant message, but the first user message, as the output
  // of the assistant's last action (agents that act in plain text send their
  // tool output so).
  bool user_observations = false;
  bool experimental = false;
  bool raw_capture = false;
  std::optional<LossyPath> lossy_path;  // present: lossy JSON pruning is on
  bool preview = false;
  Preset preset = Preset::kBalanced;
  TaskScope task_scope = TaskScope::kAll;
  // Read only: once the caller sets it, the call stops with kCancelled at
  // the next stage or transform (see cancel.h). Null: never cancelled.
  const CancelFlag* cancel = nullptr;

  std::uint64_t effective_ttl_seconds() const {
    return retrieval_ttl_seconds.value_or(kDefaultRetrievalTtlSeconds);
  }
};

// Registry kinds; the number is the row's index and selects its routine.
enum class TransformKind : std::uint8_t {
  kJsonMinify = 0,
  kJsonFieldFold = 1,
  kJsonValueDict = 2,
  kSchemaCompaction = 3,
  kToolResultCompaction = 4,
  kTerminalRender = 5,
  kLogFieldFold = 6,
  kLogCompaction = 7,
  kDiffCompaction = 8,
};

struct TransformDescriptor {
  TransformKind kind;
  std::string_view id;
  std::string_view version;
  std::uint16_t formats;  // bit (1 << InputFormat) per format it applies to
  std::uint16_t scopes;  // bit (1 << TaskScope) per scope; kAll's bit matches every scope
  std::array<bool, kPresetCount> enabled;
  std::array<double, kPresetCount> savings_cap;
  bool experimental;

  bool applies_to(InputFormat format) const {
    return (formats >> static_cast<unsigned>(format)) & 1u;
  }
  bool applies_to(TaskScope scope) const {
    return ((scopes >> static_cast<unsigned>(TaskScope::kAll)) & 1u) ||
           ((scopes >> static_cast<unsigned>(scope)) & 1u);
  }
};

inline constexpr std::string_view kStageVersion = "1.0.0";
inline constexpr std::size_t kTransformCount = 9;

// The built-in registry, in the order in which the transforms run.
extern const std::array<TransformDescriptor, kTransformCount> kTransformRegistry;

// Checks the request before anything else is done; every failure is kConfig.
// Only the first failing rule is reported. A request that files anything in
// a store (lossy pruning, raw capture) also has its namespace and store
// location checked (check_store_settings), preview or not.
Result<void> validate_request(const CompressionRequest& request);

}  // namespace quillmere

#endif  // QUILLMERE_REQUEST_H_
