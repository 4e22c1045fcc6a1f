/*
 * Finds the parts of a payload that compression must keep intact, and judges a token target
 * against them. Chat formats are parsed and handed to their adapter. Git diffs keep their header
 * lines. Every other format protects nothing. protected_floor turns the segments into a token
 * floor, and budget_status compares the target with that floor and with the tokens actually
 * achieved.
 */
#include "quillmere/formats.h"

#include <string>
#include <vector>

#include "chat/adapter.h"
#include "quillmere/transforms.h"

namespace quillmere {
namespace {

bool is_diff_header(std::string_view line) {
  return line.starts_with("diff --git") || line.starts_with("--- ") || line.starts_with("+++ ") ||
         line.starts_with("@@");
}

// Only header lines survive, each kept as its own segment with a line feed appended.
std::vector<std::string> diff_segments(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_terminated_lines(text)) {
    if (is_diff_header(line)) {
      std::string segment(line);
      segment.push_back('\n');
      out.push_back(std::move(segment));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> extract_protected_segments(std::string_view text, InputFormat format,
                                                    const CompressionRequest& request) {
  if (chat::adapter_for(format) != nullptr) {
    json::Arena arena;
    auto root = json::parse(text, nullptr, arena.storage());
    // Chat text that does not parse protects nothing rather than failing the call.
    if (!root) return {};
    return extract_protected_segments(*root, format, request);
  }
  if (format == InputFormat::kGitDiff) return diff_segments(text);
  return {};
}

std::vector<std::string> extract_protected_segments(const json::Value& root, InputFormat format,
                                                    const CompressionRequest& request) {
  const chat::Adapter* adapter = chat::adapter_for(format);
  if (adapter == nullptr) return {};
  chat::ScanOptions options;
  options.protect_last_user_message = request.protect_last_user_message;
  return adapter->protected_segments(root, options);
}

// The segments are joined before counting, so the floor is a single count of their concatenation,
// not a sum of separate counts.
std::uint64_t protected_floor(const std::vector<std::string>& segments,
                              const TokenEstimator& estimator) {
  std::string joined;
  for (const auto& s : segments) joined += s;
  return estimator.count_tokens(joined);
}

// Order matters: a target below the floor is unreachable even when achieved is under it. For
// example, target 100, floor 120, achieved 90 gives kUnreachable; target 100, floor 50, achieved
// 130 gives kBestEffort.
BudgetStatus budget_status(std::optional<std::uint64_t> target, std::uint64_t floor,
                           std::uint64_t achieved) {
  if (!target) return BudgetStatus::kNotRequested;
  if (*target < floor) return BudgetStatus::kUnreachable;
  if (*target < achieved) return BudgetStatus::kBestEffort;
  return BudgetStatus::kMet;
}

}  // namespace quillmere
