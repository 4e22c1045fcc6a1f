#include "quillmere/formats.h"

#include <string>
#include <vector>

#include "quillmere/transforms.h"

namespace quillmere {
namespace {

bool has_string_member(const json::Object& obj, std::string_view key, std::string_view value) {
  auto it = obj.find(key);
  return it != obj.end() && it->value().is_string() && it->value().get_string() == value;
}

// The last element of `messages` whose role is "user": its content, when it
// has one. Earlier user messages are never considered.
void append_last_user_content(const json::Array& messages, std::vector<std::string>& out) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto& msg = it->get_object();
    if (!has_string_member(msg, "role", "user")) continue;
    if (auto content = msg.find("content"); content != msg.end()) {
      out.push_back(render_content(content->value()));
    }
    return;
  }
}

const json::Array* messages_of(const json::Value& root) {
  if (!root.is_object()) return nullptr;
  const auto& obj = root.get_object();
  auto it = obj.find("messages");
  if (it == obj.end() || !it->value().is_array()) return nullptr;
  return &it->value().get_array();
}

std::vector<std::string> openai_segments(const json::Value& root,
                                         const CompressionRequest& request) {
  std::vector<std::string> out;
  const json::Array* messages = messages_of(root);
  if (!messages) return out;
  for (const auto& m : *messages) {
    if (!m.is_object()) continue;
    const auto& msg = m.get_object();
    if (!has_string_member(msg, "role", "system")) continue;
    if (auto content = msg.find("content"); content != msg.end()) {
      out.push_back(render_content(content->value()));
    }
  }
  if (request.protect_last_user_message) append_last_user_content(*messages, out);
  return out;
}

std::vector<std::string> anthropic_segments(const json::Value& root,
                                            const CompressionRequest& request) {
  std::vector<std::string> out;
  if (root.is_object()) {
    const auto& obj = root.get_object();
    if (auto system = obj.find("system"); system != obj.end()) {
      if (system->value().is_string()) {
        const auto& s = system->value().get_string();
        out.emplace_back(s.data(), s.size());
      } else if (system->value().is_array()) {
        out.push_back(json::write_compact(system->value()));
      }
    }
  }
  if (request.protect_last_user_message) {
    if (const json::Array* messages = messages_of(root); messages && !messages->empty()) {
      append_last_user_content(*messages, out);
    }
  }
  return out;
}

bool is_diff_header(std::string_view line) {
  return line.starts_with("diff --git") || line.starts_with("--- ") || line.starts_with("+++ ") ||
         line.starts_with("@@");
}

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

std::string render_content(const json::Value& content) {
  if (content.is_string()) {
    const auto& s = content.get_string();
    return std::string(s.data(), s.size());
  }
  return json::write_compact(content);
}

std::vector<std::string> extract_protected_segments(std::string_view text, InputFormat format,
                                                    const CompressionRequest& request) {
  switch (format) {
    case InputFormat::kOpenAiJson:
    case InputFormat::kAnthropicJson: {
      json::Arena arena;
      auto root = json::parse(text, nullptr, arena.storage());
      if (!root) return {};
      return extract_protected_segments(*root, format, request);
    }
    case InputFormat::kGitDiff:
      return diff_segments(text);
    default:
      return {};
  }
}

std::vector<std::string> extract_protected_segments(const json::Value& root, InputFormat format,
                                                    const CompressionRequest& request) {
  switch (format) {
    case InputFormat::kOpenAiJson:
      return openai_segments(root, request);
    case InputFormat::kAnthropicJson:
      return anthropic_segments(root, request);
    default:
      return {};
  }
}

std::uint64_t protected_floor(const std::vector<std::string>& segments,
                              const TokenEstimator& estimator) {
  std::string joined;
  for (const auto& s : segments) joined += s;
  return estimator.count_tokens(joined);
}

BudgetStatus budget_status(std::optional<std::uint64_t> target, std::uint64_t floor,
                           std::uint64_t achieved) {
  if (!target) return BudgetStatus::kNotRequested;
  if (*target < floor) return BudgetStatus::kUnreachable;
  if (*target < achieved) return BudgetStatus::kBestEffort;
  return BudgetStatus::kMet;
}

}  // namespace quillmere
