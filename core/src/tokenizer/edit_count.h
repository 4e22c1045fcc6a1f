// Counting edited copies of a text by what changed, for the exact estimator.
#ifndef QUILLMERE_TOKENIZER_EDIT_COUNT_H_
#define QUILLMERE_TOKENIZER_EDIT_COUNT_H_

#include <memory>
#include <string_view>

#include "quillmere/tokens.h"
#include "tokenizer/o200k.h"

namespace quillmere::tokenizer {

// Counts `base` once with `tok`, keeping its piece index. Edits are then
// counted by re-reading the pieces around them only. Where that cannot be
// shown to give the full count's answer (the base or an edit is not valid
// UTF-8, or spells a special token near an edit, or the base is 4 GiB or
// more), the edited text is counted in full by `full`, which must count as
// `tok` does. The edited text is read in windows of about `window` bytes
// past the point being read (tests make it small to cross window ends). A
// large edit that keeps runs of 64 bytes or more of what it replaces is
// counted around those runs only.
inline constexpr std::size_t kEditWindow = 4096;
std::unique_ptr<EditCounter> make_edit_counter(const O200kTokenizer& tok,
                                               const TokenEstimator& full, std::string_view base,
                                               std::size_t window = kEditWindow);

}  // namespace quillmere::tokenizer

#endif  // QUILLMERE_TOKENIZER_EDIT_COUNT_H_
