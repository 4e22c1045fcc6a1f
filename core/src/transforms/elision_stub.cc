// The stubs of session compaction and the checks of its policy.
#include <re2/re2.h>

#include <string>
#include <vector>

#include "quillmere/compaction.h"
#include "quillmere/request.h"
#include "quillmere/retrieval_store.h"

namespace quillmere {
namespace {

// Words that mark a line as reporting a problem, a Python traceback frame,
// and a source location "file.ext:123" or "/a/path:123".
constexpr std::string_view kTellingLine =
    R"((?i)\b(?:error|errors|failed|failure|failures|fatal|exception|traceback|panic|panicked|)"
    R"(abort|aborted|segmentation fault|segfault|assertion|denied|undefined reference|)"
    R"(no such file|not found|cannot|unable to)\b)"
    R"(|^\s*File ".*", line \d+)"
    R"(|[\w.-]*[\w-]\.[A-Za-z0-9]+:\d+|/[\w./-]+:\d+)";

// The function-local static is initialised once even under concurrent first calls, and the RE2
// object is never deleted, so the returned reference stays valid for the life of the process.
const RE2& telling_pattern() {
  // Compiled once per process; RE2 objects are safe to share between threads.
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    return new RE2(std::string(kTellingLine), options);
  }();
  return *pattern;
}

// The lines of `text`: a final "\n" ends the last line and starts none.
std::vector<std::string_view> split_lines(std::string_view text) {
  // For "a\n\nb" this yields "a", "", "b"; "a\n" yields only "a"; an empty text yields no lines.
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Appends `line`, cut at a character boundary after kMaxStubLineBytes bytes.
void append_shown(std::string_view line, std::string& out) {
  // Walks back from byte kMaxStubLineBytes past UTF-8 continuation bytes (10xxxxxx), so the cut
  // falls at the start of a character. If the walk reaches 0, only the ellipsis is shown.
  if (line.size() <= kMaxStubLineBytes) {
    out += line;
    return;
  }
  std::size_t cut = kMaxStubLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  out += line.substr(0, cut);
  out += "…";
}

}  // namespace

// Runs the checks in order and returns the first failure as a kConfig error; an empty Result means
// every check passed.
Result<void> validate_compaction_policy(const CompactionPolicy& policy) {
  if (policy.keep_recent_turns < 1) {
    return make_error(ErrorKind::kConfig, "keep_recent_turns must be at least 1");
  }
  if (policy.step < 1) return make_error(ErrorKind::kConfig, "step must be at least 1");
  if (policy.head_lines > kMaxStubEdgeLines || policy.tail_lines > kMaxStubEdgeLines) {
    return make_error(ErrorKind::kConfig, "head_lines and tail_lines must be at most " +
                                              std::to_string(kMaxStubEdgeLines));
  }
  // An unset TTL is checked as the default, so the default itself must meet the minimum.
  const std::uint64_t ttl = policy.retrieval_ttl_seconds.value_or(kDefaultRetrievalTtlSeconds);
  if (ttl < kMinimumLossyTtlSeconds) {
    return make_error(ErrorKind::kConfig,
                      "compaction requires retrieval_ttl_seconds >= " +
                          std::to_string(kMinimumLossyTtlSeconds) + " (got " +
                          std::to_string(ttl) +
                          "); a near-immediate expiry would leave stubs that fetch nothing");
  }
  if (!is_valid_path_component(policy.retrieval_namespace)) {
    return make_error(ErrorKind::kConfig, "invalid retrieval namespace: " +
                                              quote_string_literal(policy.retrieval_namespace));
  }
  return {};
}

// PartialMatch accepts a match anywhere in the line, not only the whole line.
bool is_telling_line(std::string_view line) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), telling_pattern());
}

Stub build_stub(std::string_view original, std::uint64_t original_tokens, std::string_view handle,
                const StubOptions& options) {
  const std::vector<std::string_view> lines = split_lines(original);
  const std::size_t head = std::min(options.head_lines, lines.size());
  // Tail is taken from what the head leaves, so head and tail never overlap, even when the text is
  // shorter than both.
  const std::size_t tail = std::min(options.tail_lines, lines.size() - head);
  const std::size_t middle_end = lines.size() - tail;

  std::vector<std::string_view> kept;
  // Once kMaxStubKeptLines are kept, the remaining middle lines are not tested and all count as
  // left out.
  for (std::size_t i = head; i < middle_end && kept.size() < kMaxStubKeptLines; ++i) {
    if (is_telling_line(lines[i])) kept.push_back(lines[i]);
  }

  Stub stub;
  stub.kept_lines = kept.size();
  stub.lines_left_out = (middle_end - head) - kept.size();
  for (std::size_t i = 0; i < head; ++i) {
    append_shown(lines[i], stub.text);
    stub.text += '\n';
  }
  // The marker reports the total line count of the original, not just the middle.
  stub.text += "[elided " + std::to_string(stub.lines_left_out) + " of " +
               std::to_string(lines.size()) + " lines, " + std::to_string(original_tokens) +
               " tokens; quillmere_retrieve handle: ";
  stub.text += handle;
  stub.text += ']';
  for (std::string_view line : kept) {
    stub.text += '\n';
    append_shown(line, stub.text);
  }
  for (std::size_t i = middle_end; i < lines.size(); ++i) {
    stub.text += '\n';
    append_shown(lines[i], stub.text);
  }
  return stub;
}

// The handle is appended as given, with no quoting or escaping.
std::string duplicate_reference(std::string_view handle) {
  std::string out = "[same output as an earlier tool result; quillmere_retrieve handle: ";
  out += handle;
  out += ']';
  return out;
}

}  // namespace quillmere
