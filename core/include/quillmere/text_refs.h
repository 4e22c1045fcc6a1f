// The reference form of a text: long words and path prefixes that repeat
// (URLs, file paths, ids) are written once in a table and referenced from
// the text by two characters.
//
//   __qm_refs1__
//   ["https://api.example.com/repos/acme/widgets/","/home/ci/build/"]
//   {"url":"§a","pulls":"§apulls{/n}","log":"§bout.txt","price":"5 §§"}
//
// After the table line, "§" followed by a letter stands for the table's
// entry at that letter (a-z for 0-25, A-Z for 26-51), and "§§" for one "§";
// a "§" followed by anything else makes the text no reference form at all.
// Entries are taken where a word starts (after a space, a quote, a bracket,
// a comma and the like): a whole word of at least 12 bytes, or the part of
// one up to a "/" that is at least 12 bytes long, chosen greedily by the
// bytes they save.
#ifndef QUILLMERE_TEXT_REFS_H_
#define QUILLMERE_TEXT_REFS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/error.h"

namespace quillmere {

inline constexpr std::string_view kRefsHeader = "__qm_refs1__";
inline constexpr std::size_t kMaxRefs = 52;

// The reference form of `text`, or nullopt when no repeated word pays for
// its entry or `text` is not valid UTF-8. Linear in the size of `text`.
std::optional<std::string> build_text_refs(std::string_view text);

// The text a well-formed reference form stands for; nullopt for any other
// text (no header, a table that is not an array of at most 52 strings, a
// reference to no entry, a lone "§"). A well-formed form whose text would
// exceed `max_output` bytes gives a kInvalidInput error.
Result<std::optional<std::string>> expand_text_refs(std::string_view text, std::size_t max_output);

}  // namespace quillmere

#endif  // QUILLMERE_TEXT_REFS_H_
