// Input formats: the protected segments of each format and the protected
// floor of the token budget.
#ifndef QUILLMERE_FORMATS_H_
#define QUILLMERE_FORMATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/report.h"
#include "quillmere/request.h"
#include "quillmere/tokens.h"

namespace quillmere {

// Text that every transform must leave verbatim: system prompts and the last
// user message of chat payloads, header lines of diffs. Never fails; a
// payload that cannot be read yields no segments.
std::vector<std::string> extract_protected_segments(std::string_view text, InputFormat format,
                                                    const CompressionRequest& request);
// The same for a chat payload already read (other formats yield none).
std::vector<std::string> extract_protected_segments(const json::Value& root, InputFormat format,
                                                    const CompressionRequest& request);

// Tokens of all segments joined without separator.
std::uint64_t protected_floor(const std::vector<std::string>& segments,
                              const TokenEstimator& estimator);

BudgetStatus budget_status(std::optional<std::uint64_t> target, std::uint64_t floor,
                           std::uint64_t achieved);

}  // namespace quillmere

#endif  // QUILLMERE_FORMATS_H_
