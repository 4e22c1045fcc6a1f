#include "quillmere/pipeline.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "chat/adapter.h"
#include "driver/compaction_stage.h"
#include "driver/lossy_stage.h"
#include "quillmere/formats.h"
#include "quillmere/frames.h"
#include "quillmere/json.h"
#include "quillmere/output_encoding.h"
#include "quillmere/redaction.h"
#include "quillmere/retrieval_store.h"
#include "quillmere/tool_results.h"
#include "quillmere/transforms.h"
#include "quillmere/utf8.h"

namespace quillmere {
namespace {

constexpr std::string_view kHeuristicMessage =
    "token counts are heuristic estimates (~bytes/4), not exact";
constexpr std::string_view kRedactionMessage =
    "redaction is best-effort; it is not a guarantee that no secret survives";

// Raw capture files the original payload in the retrieval store when the
// caller asks for it (under its SHA-256, like any stored original). It puts
// no marker anywhere, so it adds nothing to the marker count. A store that
// cannot be opened or written fails nothing: the payload is counted as
// skipped, and the warning says why.
struct RawCapture {
  std::optional<RetrievalReport> retrieval;
  std::optional<Warning> warning;
};

RawCapture capture_raw_payload(std::string_view payload, const CompressionRequest& request) {
  RawCapture capture;
  if (request.preview || !request.raw_capture) return capture;
  RetrievalReport r;
  r.store_namespace = request.retrieval_namespace;
  r.hash_algorithm = "sha256";
  r.marker_count = 0;
  auto store = open_retrieval_store(request.retrieval_backend, kRetrievalHashAlgorithm,
                                    request.retrieval_store);
  auto put = store ? put_original(*store, PersistRequest{payload, request.retrieval_namespace,
                                                         request.effective_ttl_seconds()})
                   : Result<StoredRef>(std::unexpected(store.error()));
  if (put) {
    r.ttl_seconds = request.effective_ttl_seconds();
    r.persisted_original_bytes = payload.size();
    r.skipped_original_bytes = 0;
  } else {
    r.ttl_seconds = std::nullopt;
    r.persisted_original_bytes = 0;
    r.skipped_original_bytes = payload.size();
    capture.warning = Warning{WarningCode::kRetrievalStoreUnavailable, Severity::kWarn,
                              std::nullopt,
                              "raw capture could not file the payload: " + put.error().message};
  }
  capture.retrieval = std::move(r);
  return capture;
}

Result<void> apply_output_encoding(CompressionOutcome& outcome, InputFormat format,
                                   const CompressionRequest& request,
                                   const TokenEstimator& estimator, const OutputFacts& facts) {
  if (request.encoding == OutputEncoding::kToon) {
    return apply_toon_output_encoding(outcome, format, estimator, facts);
  }
  if (request.encoding == OutputEncoding::kAuto) {
    return apply_auto_output_encoding(outcome, format, estimator, facts);
  }
  outcome.report.output_encoding = format == InputFormat::kJson ? "json" : "native";
  return {};
}

// The pipeline's outcome, with what the run knew about its final text.
struct PipelineRun {
  CompressionOutcome outcome;
  std::optional<ParsedDocument> document;
};

Result<PipelineRun> run_stages(std::string_view payload, InputFormat format,
                               const CompressionRequest& request, const TokenEstimator& estimator,
                               std::uint64_t original_tokens,
                               std::optional<RetrievalReport> retrieval,
                               std::optional<ParsedDocument> parsed, json::MemoryBudget* budget,
                               const EditCounter* payload_counter);

}  // namespace

std::vector<const TransformDescriptor*> select_candidates(const CompressionRequest& request,
                                                          InputFormat format) {
  auto listed = [](const std::vector<std::string>& ids, std::string_view id) {
    for (const auto& x : ids) {
      if (x == id) return true;
    }
    return false;
  };
  std::size_t preset = static_cast<std::size_t>(request.preset);
  std::vector<const TransformDescriptor*> rows;
  for (const auto& row : kTransformRegistry) {
    bool enabled;
    if (row.experimental && !request.experimental) {
      enabled = row.enabled[preset];
    } else {
      enabled = listed(request.policy.enabled, row.id) || row.experimental || row.enabled[preset];
    }
    if (!enabled) continue;
    if (listed(request.policy.disabled, row.id)) continue;
    if (!row.applies_to(request.task_scope)) continue;
    if (!row.applies_to(format)) continue;
    rows.push_back(&row);
  }
  return rows;
}

Result<CompressionOutcome> run_pipeline(std::string_view payload, InputFormat format,
                                        const CompressionRequest& request,
                                        const TokenEstimator& estimator,
                                        std::uint64_t original_tokens,
                                        std::optional<RetrievalReport> retrieval,
                                        const EditCounter* payload_counter) {
  auto run = run_stages(payload, format, request, estimator, original_tokens, std::move(retrieval),
                        std::nullopt, nullptr, payload_counter);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::move(run->outcome);
}

namespace {

Result<PipelineRun> run_stages(std::string_view payload, InputFormat format,
                               const CompressionRequest& request, const TokenEstimator& estimator,
                               std::uint64_t original_tokens,
                               std::optional<RetrievalReport> retrieval,
                               std::optional<ParsedDocument> parsed, json::MemoryBudget* budget,
                               const EditCounter* payload_counter) {
  PipelineState state;
  state.budget = budget;
  EstimatorInfo info = estimator.estimator_info();
  if (!info.is_exact) {
    state.warnings.push_back(Warning{WarningCode::kHeuristicBudgetUsed, Severity::kInfo,
                                     std::nullopt, std::string(kHeuristicMessage)});
  }

  // Redaction always runs first and is never rolled back. JSON payloads are
  // redacted string value by string value, so that their shape stays.
  // Most payloads hold no secret and are valid UTF-8: the text is then the
  // payload itself, whose count and document are already known, and the run
  // reads it where it is.
  const SecretReading reading = secret_reading(format);
  const SecretScan scan = scan_secrets(payload, reading);
  RedactionResult redacted{std::string(), 0};
  if (!scan.needs_redaction) {
    state.borrow(payload);
  } else {
    redacted = redact_secrets(payload, reading);
    state.set_text(std::move(redacted.text));
  }
  if (is_cancelled(request.cancel)) return cancelled_error();
  const bool as_given = state.text() == payload;
  state.tokens = as_given ? original_tokens : estimator.count_tokens(state.text());
  if (as_given) state.document = std::move(parsed);
  // What the payload holds where redaction leaves it (a JSON key) the text
  // holds still; a text that redaction changed is looked at when needed.
  if (!scan.needs_redaction) state.holds_secret = scan.holds_unredacted;
  if (redacted.count > 0) {
    state.transforms.push_back(
        applied_transform_report("secret_redaction", original_tokens, state.tokens));
  } else {
    TransformReport r = applied_transform_report("secret_redaction", original_tokens, state.tokens);
    r.status = TransformStatus::kNoOp;
    state.transforms.push_back(std::move(r));
  }
  state.warnings.push_back(Warning{WarningCode::kUnredactedContentPossible, Severity::kInfo,
                                   std::string("secret_redaction"),
                                   std::string(kRedactionMessage)});

  // Session compaction files the results it elides as the caller sent them,
  // so it runs before anything else touches them.
  const std::vector<std::string> compacted_paths =
      run_compaction_stage(request, format, estimator, state);
  if (request.compaction) payload_counter = nullptr;

  // Caller objects shaped like frames are escaped before any transform, so
  // that decoding the output gives them back as they were.
  if (format == InputFormat::kJson) {
    if (auto escaped = escape_frame_shapes(state.text())) {
      const std::uint64_t tokens = estimator.count_tokens(*escaped);
      state.reset_text(std::move(*escaped), tokens);
    }
  }
  // Likewise tool results that decoding would read as one of the forms, in
  // every preset: decoding must give them back whether or not a transform
  // applies. The count kept for the payload then no longer stands for it.
  if (chat::adapter_for(format) != nullptr) {
    if (auto escaped = escape_result_forms(state.text(), format)) {
      const std::uint64_t tokens = estimator.count_tokens(*escaped);
      state.reset_text(std::move(*escaped), tokens);
      payload_counter = nullptr;
    }
  }

  // The document read already, when the text is still the payload's.
  const std::vector<std::string> segments =
      state.document ? extract_protected_segments(state.document->value(), format, request)
                     : extract_protected_segments(state.text(), format, request);
  const std::uint64_t floor = protected_floor(segments, estimator);
  TransformContext context = make_transform_context(request, format, estimator, segments);
  context.payload = payload;
  context.payload_counter = payload_counter;
  context.compacted_paths = &compacted_paths;

  std::optional<LossyStageRecords> lossy;
  if (request.target_tokens && *request.target_tokens < floor) {
    state.warnings.push_back(Warning{
        WarningCode::kUnreachableTarget, Severity::kWarn, std::nullopt,
        "target " + std::to_string(*request.target_tokens) +
            " tokens is below the protected floor of " + std::to_string(floor) + " tokens"});
  } else {
    std::vector<const TransformDescriptor*> held_back;
    for (const TransformDescriptor* row : select_candidates(request, format)) {
      if (is_cancelled(request.cancel)) return cancelled_error();
      if (request.lossy_path && (row->kind == TransformKind::kJsonFieldFold ||
                                 row->kind == TransformKind::kJsonValueDict)) {
        held_back.push_back(row);
        continue;
      }
      apply_transform(*row, context, state);
    }
    if (request.lossy_path) {
      if (is_cancelled(request.cancel)) return cancelled_error();
      auto records = run_lossy_stage(held_back, request, context, state, retrieval);
      if (!records) return std::unexpected(records.error());
      lossy = std::move(*records);
    }
  }

  // A text that decoding would read as a log-fold frame is framed once more,
  // unless log_field_fold already made the output a frame of it.
  if (format == InputFormat::kPlainText || format == InputFormat::kCommandOutput) {
    bool folded = false;
    for (const TransformReport& t : state.transforms) {
      folded = folded || (t.id == "log_field_fold" && t.status == TransformStatus::kApplied);
    }
    if (!folded) {
      std::string escaped = escape_log_fold_frame(state.text());
      if (escaped != state.text()) {
        const std::uint64_t tokens = estimator.count_tokens(escaped);
        state.reset_text(std::move(escaped), tokens);
      }
    }
  }

  CompressionOutcome outcome;
  const bool passthrough = state.text() == payload;
  outcome.report = build_report(original_tokens, state.tokens, std::move(info), passthrough,
                                preset_name(request.preset), input_format_name(format),
                                task_scope_name(request.task_scope), std::move(state.transforms),
                                std::move(state.warnings));
  outcome.report.budget = BudgetReport{budget_status(request.target_tokens, floor, state.tokens),
                                       request.target_tokens, floor, state.tokens};
  if (lossy) {
    outcome.report.pruning = std::move(lossy->pruning);
    outcome.report.quality = std::move(lossy->quality);
  }
  outcome.report.retrieval = std::move(retrieval);
  outcome.output = state.take_text();
  return PipelineRun{std::move(outcome), std::move(state.document)};
}

}  // namespace

namespace {

Result<CompressionOutcome> compress_within(std::string_view payload, InputFormat format,
                                           const CompressionRequest& request,
                                           const TokenEstimator& estimator,
                                           json::MemoryBudget& budget) {
  if (auto valid = validate_request(request); !valid) return std::unexpected(valid.error());
  if (is_cancelled(request.cancel)) return cancelled_error();
  // The validation read of a chat request is the document the run starts
  // from. Generic JSON is only checked: its transforms read the text in
  // place, and a document, which takes several times the text, is read
  // only where a step needs one.
  std::optional<ParsedDocument> parsed;
  bool read_as_json = false;  // a detected generic JSON payload was read already
  if (format == InputFormat::kDetect) {
    // The same rule as detect_input_format, reading a JSON payload once.
    if (looks_binary(payload)) {
      return make_error(ErrorKind::kInvalidInput, std::string(kBinaryInputMessage));
    }
    if (may_be_json(payload)) {
      if (auto document = read_document(payload, &budget)) {
        format = detect_json_format(document->value());
        // Generic JSON goes on without its document, as when it is named.
        read_as_json = format == InputFormat::kJson;
        if (!read_as_json) parsed = std::move(*document);
      }
    }
    if (!parsed && !read_as_json) format = detect_text_format(payload);
  }
  if (format == InputFormat::kJson) {
    if (auto checked = read_as_json ? Result<void>() : json::check(payload); !checked) {
      return make_error(ErrorKind::kInvalidInput, "invalid JSON: " + checked.error().message);
    }
  } else if (is_json_format(format) && !parsed) {
    auto document = read_document(payload, &budget);
    if (!document) {
      return make_error(ErrorKind::kInvalidInput, "invalid JSON: " + document.error().message);
    }
    parsed = std::move(*document);
  }
  if (is_cancelled(request.cancel)) return cancelled_error();
  // Tool results are counted by what changes in the payload: its first count
  // keeps what that needs.
  std::unique_ptr<EditCounter> payload_counter;
  for (const TransformDescriptor* row : select_candidates(request, format)) {
    if (row->kind == TransformKind::kToolResultCompaction) {
      payload_counter = estimator.count_for_edits(payload);
    }
  }
  const std::uint64_t original_tokens =
      payload_counter ? payload_counter->base_tokens() : estimator.count_tokens(payload);
  if (is_cancelled(request.cancel)) return cancelled_error();
  RawCapture capture = capture_raw_payload(payload, request);
  auto run = run_stages(payload, format, request, estimator, original_tokens,
                        std::move(capture.retrieval), std::move(parsed), &budget,
                        payload_counter.get());
  if (!run) return std::unexpected(std::move(run.error()));
  if (capture.warning) run->outcome.report.warnings.push_back(std::move(*capture.warning));
  if (is_cancelled(request.cancel)) return cancelled_error();
  // The run's final text is the output: its document and count carry over
  // to the encoding step.
  OutputFacts facts;
  if (run->document) {
    facts.document = &run->document->value();
    facts.duplicate_keys = run->document->duplicate_keys;
  }
  facts.tokens = run->outcome.report.compressed_tokens;
  if (auto encoded = apply_output_encoding(run->outcome, format, request, estimator, facts);
      !encoded) {
    return std::unexpected(encoded.error());
  }
  return std::move(run->outcome);
}

}  // namespace

std::size_t json_memory_limit(std::size_t payload_size) {
  // A parsed document takes a few times its text (up to about twelve for
  // the densest shapes, such as [[0],[0],...]), and a run holds a handful
  // of documents at once: the current one, a candidate, a copy for the
  // lossy stage's lossless rows.
  constexpr std::size_t kFloor = std::size_t{256} << 20;
  constexpr std::size_t kPerPayloadByte = 64;
  if (payload_size > (std::numeric_limits<std::size_t>::max() - kFloor) / kPerPayloadByte) {
    return std::numeric_limits<std::size_t>::max();
  }
  return kFloor + kPerPayloadByte * payload_size;
}

Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request,
                                            const TokenEstimator& estimator,
                                            std::size_t json_memory) {
  // Declared before every JSON value of the call, so it outlives them.
  json::MemoryBudget budget(json_memory);
  try {
    return compress_within(payload, format, request, estimator, budget);
  } catch (const json::BudgetExceeded&) {
    return make_error(ErrorKind::kInvalidInput, "JSON payload would need more than " +
                                                    std::to_string(json_memory) +
                                                    " bytes of memory to compress");
  }
}

Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request,
                                            const TokenEstimator& estimator) {
  return compress_payload(payload, format, request, estimator, json_memory_limit(payload.size()));
}

Result<CompressionOutcome> compress_payload(std::string_view payload, InputFormat format,
                                            const CompressionRequest& request) {
  const TokenEstimator& estimator = select_estimator();
  return compress_payload(payload, format, request, estimator);
}

}  // namespace quillmere
