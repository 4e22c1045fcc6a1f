/*
 * Implements compress() and inspect(), which share one path in run_compression. It binds and
 * converts the arguments into CompressArgs, checks the rules that join arguments, resolves the
 * text given for enumerations, and fills a CompressionRequest. It then runs compress_payload,
 * possibly with the interpreter lock released and under a CancellationScope, and turns the report
 * into Python objects. inspect only sets request.preview, skips the exact-estimator check and
 * returns the report alone. compress returns the output bytes together with the report.
 */
#include "compression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "allow_threads.h"
#include "binding.h"
#include "cancellation.h"
#include "compaction_policy.h"
#include "enums.h"
#include "errors.h"
#include "py_ref.h"
#include "quillmere/pipeline.h"
#include "quillmere/request.h"
#include "report_types.h"
#include "text.h"
#include "value_types.h"

namespace quillmere::py {
namespace {

// The order fixes the slots of `bound`: payload is index 0, and so on through compaction at 15.
constexpr const char* kParams[] = {"payload",
                                   "format",
                                   "preset",
                                   "target_tokens",
                                   "require_target",
                                   "encoding",
                                   "pruning",
                                   "enable",
                                   "disable",
                                   "task_scope",
                                   "experimental",
                                   "protect_last_user_message",
                                   "raw_capture",
                                   "keep_tools",
                                   "user_observations",
                                   "compaction"};
// One positional parameter, payload, which is also the only required one; every other argument is
// keyword-only. The two signatures differ only in the name shown in binding errors.
constexpr Signature kCompressSignature = {"compress()", kParams, 1, 1};
constexpr Signature kInspectSignature = {"inspect()", kParams, 1, 1};

// Raised when compress, given target_tokens, gets a report whose estimator is not exact.
constexpr const char* kHeuristicBudgetMessage =
    "exact token estimator unavailable for a budget-constrained call; pass "
    "allow_heuristic_budget=True to opt into the heuristic estimator";

// The arguments of one call after conversion; names and codes still
// unresolved where the caller gave text.
struct CompressArgs {
  // PayloadBytes keeps the bytes readable while the lock is released, copying only the kinds of
  // object that could change.
  PayloadBytes payload;
  // Enumerations given as text stay unresolved here. A wrong name then raises ConfigError only
  // after every argument has passed its type check.
  std::optional<EnumOrText> format;
  std::optional<EnumOrText> preset;
  std::optional<std::uint64_t> target_tokens;
  bool require_target = false;
  std::optional<EnumOrText> encoding;
  std::optional<PruningOptions> pruning;
  std::vector<std::string> enable;
  std::vector<std::string> disable;
  std::optional<EnumOrText> task_scope;
  bool experimental = false;
  // Defaults to true: the last user message stays protected unless the caller passes False.
  bool protect_last_user_message = true;
  bool raw_capture = false;
  std::vector<std::string> keep_tools;
  bool user_observations = false;
  std::optional<CompactionPolicy> compaction;
};

// A bool flag: None is no bool, so it is refused rather than taken as absent.
bool convert_flag(const Ref& arg, const char* name, bool& out) {
  // A flag that is not given keeps its default. None reaches extract_bool and is refused.
  if (!arg) return true;
  auto value = noted(name, extract_bool(arg.get()));
  if (!value) return false;
  out = *value;
  return true;
}

bool convert_names(const Ref& arg, const char* name, std::vector<std::string>& out) {
  // Missing or None leaves the list empty.
  if (absent(arg)) return true;
  auto names = noted(name, extract_str_iterable(arg.get()));
  if (!names) return false;
  out = *std::move(names);
  return true;
}

// Converts in parameter order and stops at the first failure, so the first bad argument in kParams
// order is the one reported.
bool convert_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, CompressArgs& out) {
  Ref bound[std::size(kParams)];
  if (!bind_arguments(sig, args, kwargs, bound)) return false;

  if (!out.payload.load(bound[0].get(), "payload")) return false;
  if (!absent(bound[1])) {
    out.format =
        noted("format", extract_enum_or_text(bound[1].get(), EnumKind::kInputFormat, "FormatArg"));
    if (!out.format) return false;
  }
  if (!absent(bound[2])) {
    out.preset =
        noted("preset", extract_enum_or_text(bound[2].get(), EnumKind::kPreset, "PresetArg"));
    if (!out.preset) return false;
  }
  if (!absent(bound[3])) {
    out.target_tokens = noted("target_tokens", extract_u64(bound[3].get()));
    if (!out.target_tokens) return false;
  }
  if (bound[4]) {  // None is no bool: it is refused, not taken as absent
    auto require = noted("require_target", extract_bool(bound[4].get()));
    if (!require) return false;
    out.require_target = *require;
  }
  if (!absent(bound[5])) {
    out.encoding =
        noted("encoding", extract_enum_or_text(bound[5].get(), EnumKind::kEncoding, "EncodingArg"));
    if (!out.encoding) return false;
  }
  if (!absent(bound[6])) {
    // The class is obtained here; null means making it failed, with the exception already set.
    PyObject* policy_type = pruning_policy_type();
    if (policy_type == nullptr) return false;
    // PyObject_TypeCheck also accepts subclasses. The mismatch gets the same "while processing"
    // note that noted adds to conversions.
    if (!PyObject_TypeCheck(bound[6].get(), reinterpret_cast<PyTypeObject*>(policy_type))) {
      raise_type_mismatch(bound[6].get(), "PruningPolicy");
      add_processing_note("pruning");
      return false;
    }
    // The options are copied out, so the request does not depend on the policy object later.
    out.pruning = pruning_options(bound[6].get());
  }
  if (!convert_names(bound[7], "enable", out.enable)) return false;
  if (!convert_names(bound[8], "disable", out.disable)) return false;
  if (!absent(bound[9])) {
    out.task_scope = noted(
        "task_scope", extract_enum_or_text(bound[9].get(), EnumKind::kTaskScope, "TaskScopeArg"));
    if (!out.task_scope) return false;
  }
  if (!convert_flag(bound[10], "experimental", out.experimental) ||
      !convert_flag(bound[11], "protect_last_user_message", out.protect_last_user_message) ||
      !convert_flag(bound[12], "raw_capture", out.raw_capture) ||
      !convert_names(bound[13], "keep_tools", out.keep_tools) ||
      !convert_flag(bound[14], "user_observations", out.user_observations)) {
    return false;
  }
  if (!absent(bound[15])) {
    PyObject* policy_type = compaction_policy_type();
    if (policy_type == nullptr) return false;
    if (!PyObject_TypeCheck(bound[15].get(), reinterpret_cast<PyTypeObject*>(policy_type))) {
      raise_type_mismatch(bound[15].get(), "CompactionPolicy");
      add_processing_note("compaction");
      return false;
    }
    out.compaction = compaction_policy(bound[15].get());
  }
  return true;
}

// Every id in `ids` must name a registry row (or secret_redaction, which
// always runs); otherwise ConfigError names the id and lists the valid ones.
bool check_transform_ids(const std::vector<std::string>& ids, const char* argument) {
  // secret_redaction is accepted though it has no registry row. For example, enable=["foo"] gives
  // "unknown transform id in enable: foo (valid ids: secret_redaction, …)", followed by every
  // registry id.
  for (const std::string& id : ids) {
    bool known = id == "secret_redaction";
    for (const auto& row : kTransformRegistry) known = known || row.id == id;
    if (known) continue;
    std::string valid = "secret_redaction";
    for (const auto& row : kTransformRegistry) {
      valid += ", ";
      valid += row.id;
    }
    raise_module_error(ModuleError::kConfig, std::string("unknown transform id in ") + argument +
                                                 ": " + id + " (valid ids: " + valid + ")");
    return false;
  }
  return true;
}

// A member's code, or the member whose name equals the text upper-cased by
// ASCII rules; nullopt with ConfigError "unknown {Class}: {NAME}".
std::optional<std::uint8_t> resolve_member(const EnumOrText& arg, EnumKind kind) {
  // A code passes through unchanged. Text is upper-cased, and its index in the member names is its
  // code. The error shows the upper-cased name: "abc" is reported as "unknown …: ABC".
  if (const auto* code = std::get_if<std::uint8_t>(&arg)) return *code;
  std::string name = ascii_upper(std::get<std::string>(arg));
  auto members = enum_member_names(kind);
  for (std::size_t code = 0; code < members.size(); ++code) {
    if (name == members[code]) return static_cast<std::uint8_t>(code);
  }
  raise_module_error(ModuleError::kConfig,
                     std::string("unknown ") + enum_class_name(kind) + ": " + name);
  return std::nullopt;
}

// A member's code, or "json" / "toon" / "auto" in any letter case; other text raises
// ConfigError with the text exactly as given.
std::optional<OutputEncoding> resolve_encoding(const EnumOrText& arg) {
  // Unlike resolve_member, the error keeps the text as given: "Xml" gives "unknown Encoding: Xml".
  if (const auto* code = std::get_if<std::uint8_t>(&arg)) return static_cast<OutputEncoding>(*code);
  const std::string& text = std::get<std::string>(arg);
  if (ascii_iequals(text, "json")) return OutputEncoding::kJson;
  if (ascii_iequals(text, "toon")) return OutputEncoding::kToon;
  if (ascii_iequals(text, "auto")) return OutputEncoding::kAuto;
  raise_module_error(ModuleError::kConfig, "unknown Encoding: " + text);
  return std::nullopt;
}

// A report with no budget section, as from a call without target_tokens, counts as met.
bool budget_unmet(const CompressionReport& report) {
  return report.budget && (report.budget->status == BudgetStatus::kBestEffort ||
                           report.budget->status == BudgetStatus::kUnreachable);
}

PyObject* run_compression(const Signature& sig, PyObject* args, PyObject* kwargs, bool inspect) {
  CompressArgs in;
  if (!convert_arguments(sig, args, kwargs, in)) return nullptr;

  // These checks come before names are resolved, so their ConfigError wins over an unknown-name
  // error.
  if (in.require_target && !in.target_tokens) {
    raise_module_error(ModuleError::kConfig, "require_target requires target_tokens");
    return nullptr;
  }
  // Pruning needs some target, either the token budget or its own keep_ratio.
  if (!in.target_tokens && in.pruning && !in.pruning->keep_ratio) {
    raise_module_error(ModuleError::kConfig, "pruning requires target_tokens or keep_ratio");
    return nullptr;
  }
  // Defaults when not given: format code 0, preset code 1 and task_scope code 0, as numbered by
  // the enumerations.
  std::optional<std::uint8_t> format =
      in.format ? resolve_member(*in.format, EnumKind::kInputFormat) : std::uint8_t{0};
  if (!format) return nullptr;
  std::optional<std::uint8_t> preset =
      in.preset ? resolve_member(*in.preset, EnumKind::kPreset) : std::uint8_t{1};
  if (!preset) return nullptr;

  // Both lists are checked, enable first, before the request is built.
  if (!check_transform_ids(in.enable, "enable") || !check_transform_ids(in.disable, "disable")) {
    return nullptr;
  }
  std::optional<std::uint8_t> task_scope =
      in.task_scope ? resolve_member(*in.task_scope, EnumKind::kTaskScope) : std::uint8_t{0};
  if (!task_scope) return nullptr;

  CompressionRequest request;
  request.policy.enabled = std::move(in.enable);
  request.policy.disabled = std::move(in.disable);
  request.task_scope = static_cast<TaskScope>(*task_scope);
  request.experimental = in.experimental;
  request.protect_last_user_message = in.protect_last_user_message;
  request.raw_capture = in.raw_capture;
  request.keep_tools = std::move(in.keep_tools);
  request.user_observations = in.user_observations;
  request.compaction = std::move(in.compaction);
  // When no encoding is given, the request keeps its own default.
  if (in.encoding) {
    std::optional<OutputEncoding> encoding = resolve_encoding(*in.encoding);
    if (!encoding) return nullptr;
    request.encoding = *encoding;
  }
  request.target_tokens = in.target_tokens;
  request.preset = static_cast<Preset>(*preset);
  request.preview = inspect;
  if (in.pruning) {
    // The request's own `pruning` record stays absent: the Python layer has
    // already checked what it would validate.
    request.lossy_path = LossyPath::kHeuristic;
    // keep_ratio can be absent here only when target_tokens was given (see the check above);
    // lossy_ratio is then 0.0.
    request.lossy_ratio = in.pruning->keep_ratio.value_or(0.0);
    request.preserve_paths = in.pruning->preserve_paths;
    // The store and namespace are copied only when set, leaving the request's defaults otherwise.
    if (in.pruning->retrieval_store) request.retrieval_store = in.pruning->retrieval_store;
    if (in.pruning->retrieval_namespace) {
      request.retrieval_namespace = *in.pruning->retrieval_namespace;
    }
    request.retrieval_ttl_seconds = in.pruning->retrieval_ttl_seconds;
  }

  // A call that writes to a retrieval store may wait on its lock: it lets
  // the other threads run whatever the size of its payload.
  const bool release = worth_releasing(in.payload.view().size()) || in.pruning.has_value() ||
                       in.raw_capture || request.compaction.has_value();
  // Signals are watched only when the lock is released. The core reads the scope's flag, which
  // stays valid until the scope is destroyed.
  CancellationScope cancellation(release);
  request.cancel = cancellation.flag();
  // The lambda limits AllowThreads to the core call, so the lock is held again before the outcome
  // is examined.
  Result<CompressionOutcome> outcome = [&] {
    AllowThreads unlocked(release);
    return compress_payload(in.payload.view(), static_cast<InputFormat>(*format), request);
  }();
  if (!outcome) {
    raise_core_error(outcome.error());
    return nullptr;
  }
  const CompressionReport& report = outcome->report;

  // Only compress with a target needs an exact estimator; inspect returns whatever estimate the
  // report carries.
  if (in.target_tokens && !inspect && !report.estimator.is_exact) {
    raise_module_error(ModuleError::kEstimator, kHeuristicBudgetMessage);
    return nullptr;
  }
  // The error carries a report object as its receipt. The message names the tokens reached, for
  // example "token budget unmet: achieved 1200 tokens".
  if (in.require_target && budget_unmet(report)) {
    Ref receipt = new_compression_report(report);
    if (!receipt) return nullptr;
    raise_budget_unmet(
        "token budget unmet: achieved " + std::to_string(report.compressed_tokens) + " tokens",
        receipt.get());
    return nullptr;
  }

  // inspect builds no output bytes.
  if (inspect) return new_compression_report(report).release();
  // The core's output is copied into a new bytes object.
  Ref payload = Ref::steal(PyBytes_FromStringAndSize(
      outcome->output.data(), static_cast<Py_ssize_t>(outcome->output.size())));
  if (!payload) return nullptr;
  Ref report_object = new_compression_report(report);
  if (!report_object) return nullptr;
  return new_compression_result(std::move(payload), std::move(report_object)).release();
}

}  // namespace

// Module entry point; the module argument is unused.
PyObject* compress(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_compression(kCompressSignature, args, kwargs, /*inspect=*/false);
}

// Same path as compress, but as a preview that returns only the report.
PyObject* inspect(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_compression(kInspectSignature, args, kwargs, /*inspect=*/true);
}

}  // namespace quillmere::py
