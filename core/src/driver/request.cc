/*
 * Names presets, task scopes, lossy paths and output encodings, parses preset and scope names
 * back, holds the transform registry, and checks a compression request before it runs. Registry
 * masks are built with bit, one bit per enum value. The order of the name tables is the enum order
 * in both directions. validate_request runs its checks in a fixed order and returns the first
 * failure as a configuration error, or passes through the error from the store-settings or
 * compaction check.
 */
#include "quillmere/request.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

constexpr std::array<std::string_view, kPresetCount> kPresetNames = {"conservative", "balanced",
                                                                     "aggressive"};
constexpr std::array<std::string_view, kTaskScopeCount> kTaskScopeNames = {
    "all",        "general",      "code_review",  "change_summary", "debugging",
    "generation", "api_overview", "retrieval_qa", "agent_history"};

// Shifts 1 by the enum's value. The masks narrow the result to 16 bits, so only values below 16
// fit in them.
template <class E>
constexpr unsigned bit(E value) {
  return 1u << static_cast<unsigned>(value);
}

// Does an exact, case-sensitive linear scan. The matching index is cast to the enum, and an
// unknown name gives nullopt.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::uint16_t kChatFormats = static_cast<std::uint16_t>(
    bit(InputFormat::kOpenAiJson) | bit(InputFormat::kAnthropicJson) |
    bit(InputFormat::kOpenAiResponsesJson) | bit(InputFormat::kGeminiJson));
constexpr std::uint16_t kJsonFormats =
    static_cast<std::uint16_t>(kChatFormats | bit(InputFormat::kJson));
constexpr std::uint16_t kTextFormats =
    static_cast<std::uint16_t>(bit(InputFormat::kPlainText) | bit(InputFormat::kCommandOutput));

constexpr std::uint16_t kAllScopes = static_cast<std::uint16_t>(bit(TaskScope::kAll));

}  // namespace

// Each row gives a kind, its id, the stage version, the accepted-format and task-scope masks, and
// per-preset triples indexed by the preset's value. apply_transform compares a run's saving with
// the row's savings cap for the preset. For example, schema_compaction under balanced (cap 0.3)
// taking 1000 tokens to 600 saves 0.4, so it is skipped as not enabled in that mode, and a cap of
// 0.0 skips any saving.
const std::array<TransformDescriptor, kTransformCount> kTransformRegistry = {{
    {TransformKind::kJsonMinify, "json_minify", kStageVersion, kJsonFormats, kAllScopes,
     {true, true, true}, {1.0, 1.0, 1.0}, false},
    {TransformKind::kJsonFieldFold, "json_field_fold", kStageVersion,
     static_cast<std::uint16_t>(bit(InputFormat::kJson)), kAllScopes, {false, true, true},
     {0.0, 1.0, 1.0}, false},
    {TransformKind::kJsonValueDict, "json_value_dict", kStageVersion,
     static_cast<std::uint16_t>(bit(InputFormat::kJson)), kAllScopes, {false, true, true},
     {0.0, 1.0, 1.0}, false},
    {TransformKind::kSchemaCompaction, "schema_compaction", kStageVersion, kChatFormats,
     kAllScopes, {false, false, false}, {0.15, 0.3, 0.5}, false},
    {TransformKind::kToolResultCompaction, "tool_result_compaction", kStageVersion, kChatFormats,
     kAllScopes, {false, true, true}, {0.0, 1.0, 1.0}, false},
    {TransformKind::kTerminalRender, "terminal_render", kStageVersion, kTextFormats, kAllScopes,
     {false, true, true}, {0.0, 1.0, 1.0}, false},
    {TransformKind::kLogFieldFold, "log_field_fold", kStageVersion, kTextFormats, kAllScopes,
     {false, true, true}, {0.0, 1.0, 1.0}, false},
    {TransformKind::kLogCompaction, "log_compaction", kStageVersion, kTextFormats,
     static_cast<std::uint16_t>(bit(TaskScope::kGeneral) | bit(TaskScope::kChangeSummary)),
     {false, false, false}, {0.0, 0.65, 0.75}, false},
    {TransformKind::kDiffCompaction, "diff_compaction", kStageVersion,
     static_cast<std::uint16_t>(kTextFormats | bit(InputFormat::kGitDiff)),
     static_cast<std::uint16_t>(bit(TaskScope::kCodeReview) | bit(TaskScope::kChangeSummary)),
     {false, false, false}, {0.0, 0.6, 0.7}, true},
}};

// There is no bounds check here: value must be a declared preset, unlike the report names, which
// fall back to unknown.
std::string_view preset_name(Preset value) { return kPresetNames[static_cast<std::size_t>(value)]; }

std::string_view task_scope_name(TaskScope value) {
  return kTaskScopeNames[static_cast<std::size_t>(value)];
}

// Every lossy path is reported as heuristic.
std::string_view lossy_path_name(LossyPath) { return "heuristic"; }

// kJson falls through to the final return, as does any value outside the listed cases.
std::string_view output_encoding_name(OutputEncoding value) {
  switch (value) {
    case OutputEncoding::kToon:
      return "toon";
    case OutputEncoding::kAuto:
      return "auto";
    case OutputEncoding::kJson:
      break;
  }
  return "json";
}

std::optional<Preset> preset_from_name(std::string_view name) {
  return lookup<Preset>(kPresetNames, name);
}

std::optional<TaskScope> task_scope_from_name(std::string_view name) {
  return lookup<TaskScope>(kTaskScopeNames, name);
}

Result<void> validate_request(const CompressionRequest& request) {
  if (request.pruning) {
    const auto& keep = request.pruning->keep_ratio;
    // Pruning needs a size to aim at, either a keep ratio or a token target.
    if (!keep && !request.target_tokens) {
      return make_error(ErrorKind::kConfig, "pruning requires target_tokens or keep_ratio");
    }
    // The range test is negated so that a NaN ratio also fails. For example, 0.0 is rejected and
    // 1.0 is accepted.
    if (keep && !(*keep > 0.0 && *keep <= 1.0)) {
      return make_error(ErrorKind::kConfig, "keep_ratio must be greater than 0 and at most 1");
    }
  }
  // Any occurrence of secret_redaction in the disabled list fails the request.
  for (const auto& id : request.policy.disabled) {
    if (id == "secret_redaction") {
      return make_error(ErrorKind::kConfig,
                        "secret_redaction cannot be disabled: remove it from 'disable'");
    }
  }
  // NaN fails here too, since both comparisons are false for it.
  if (!(request.lossy_ratio >= 0.0 && request.lossy_ratio <= 1.0)) {
    return make_error(ErrorKind::kConfig, "lossy_ratio must be between 0.0 and 1.0, got " +
                                              format_plain_decimal(request.lossy_ratio));
  }
  if (request.lossy_path) {
    // Lossy pruning drops items that can only be recovered from the store, so it needs the
    // filesystem backend and a TTL of at least the minimum.
    if (request.retrieval_backend != "filesystem") {
      return make_error(ErrorKind::kConfig,
                        "lossy pruning requires a durable retrieval backend (\"filesystem\"); " +
                            quote_string_literal(request.retrieval_backend) +
                            " would make dropped items unrecoverable");
    }
    std::uint64_t ttl = request.effective_ttl_seconds();
    if (ttl < kMinimumLossyTtlSeconds) {
      return make_error(ErrorKind::kConfig,
                        "lossy pruning requires retrieval_ttl_seconds >= " +
                            std::to_string(kMinimumLossyTtlSeconds) + " (got " + std::to_string(ttl) +
                            "); a near-immediate expiry has no real recoverability");
    }
  }
  // A call that files anything learns of a bad namespace or store location
  // here, not from a put that would only be dropped.
  if (request.lossy_path || request.raw_capture || request.compaction) {
    // When no store is configured, location stays nullopt for the settings check.
    std::optional<std::string_view> location;
    if (request.retrieval_store) location = *request.retrieval_store;
    if (auto settings = check_store_settings(location, request.retrieval_namespace); !settings) {
      return std::unexpected(settings.error());
    }
  }
  if (request.compaction) {
    // The compaction policy's own error is returned unchanged.
    if (auto valid = validate_compaction_policy(*request.compaction); !valid) return valid;
  }
  return {};
}

}  // namespace quillmere
