// TOON (Token-Oriented Object Notation, format version 4.0): a line-oriented,
// indentation-based notation for the JSON data model. This is the project's
// own encoder and decoder, over the core's JSON value type.
//
// Encoder: canonical output only. Numbers are written without exponent when
// 1e-6 <= |n| < 1e21 (whole doubles as integers, -0 as 0), outside that range
// as a shortest round-trip mantissa with a lower-case, signed exponent
// (1e-7, 1.5e+300); non-finite doubles are written null. Uniform arrays of
// objects become tables (with nested field groups for uniform object
// columns), objects of two or more uniform objects become keyed tables.
//
// Decoder: the input is untrusted. It must be valid UTF-8; nesting (of
// indentation scopes and of header field groups) is limited to
// json::kMaxDepth; declared lengths are checked against what is read and never
// used to size anything. A number token without fraction or exponent becomes
// an integer when it fits 64 bits, every other number token a double, except
// that a whole double up to 2^53 in magnitude becomes an integer (1.0, 2.5e2
// and -1E+03 read as 1, 250 and -1000); a token too large for a double reads
// as null. Errors (kind kInvalidInput) read "{what} at line {n}", the line
// number 1-based in the input as given.
#ifndef QUILLMERE_TOON_H_
#define QUILLMERE_TOON_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "quillmere/error.h"
#include "quillmere/json.h"

namespace quillmere::toon {

enum class Delimiter : char { kComma = ',', kTab = '\t', kPipe = '|' };

struct EncodeOptions {
  std::size_t indent = 2;                   // spaces per level, at least 1
  Delimiter delimiter = Delimiter::kComma;  // document delimiter, used by every header
  // A table's rows decode in its header's key order. The published format
  // takes rows whose keys are the first row's in any order; with this set,
  // only rows in the first row's order make a table, so that decoding gives
  // back every object's members in the order they were written.
  bool keep_member_order = false;
};

struct DecodeOptions {
  std::size_t indent = 2;  // spaces per level, at least 1
  // Strict mode rejects count and width mismatches, bad indentation, blank
  // lines inside arrays, duplicate keys, malformed headers and stray lines.
  // Lenient mode takes the last of duplicate keys, floors indentation, skips
  // blank and stray lines and reads malformed headers as plain keys.
  bool strict = true;
  // A table row repeats its header's field names, so a short document can
  // decode to a far larger value. Once the keys written into rows (each
  // counted with its quotes, colon and comma) exceed this many bytes, the
  // decoder stops with "decoded output would exceed {n} bytes".
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
};

// Fails only on a bad option or on a value nested deeper than json::kMaxDepth.
Result<std::string> encode(const json::Value& value, const EncodeOptions& options = {});

Result<json::Value> decode(std::string_view text, const DecodeOptions& options = {});

// Equality of the JSON data model as TOON round trips keep it: numbers
// compare by mathematical value whatever their kind (2.0 == 2, -0.0 == 0,
// 1e5 == 100000), objects by member count and key lookup whatever their
// member order, arrays in order, strings by bytes.
bool equal_by_value(const json::Value& a, const json::Value& b);

// How a decoded TOON document compares with the document it was encoded from.
enum class Likeness : std::uint8_t {
  kSame,              // written alike by json::write_compact
  kNumbersRespelled,  // alike but for numbers that read back spelled otherwise
  kDifferent,         // anything else: a key, a member order, a string, a shape
};

// Compares `decoded` with `original` as the compact writer would write them:
// objects member by member in order, arrays in order, strings by bytes, and
// numbers by their written form, so that 1 differs from 1.0, 0 from -0.0 and
// 100 from a 1E2 kept as written. Numbers whose form differs give
// kNumbersRespelled only when nothing else differs.
Likeness compare_written(const json::Value& decoded, const json::Value& original);

}  // namespace quillmere::toon

namespace quillmere {

// The pipeline's TOON calls: two-space indentation, comma delimiter, strict
// decoding.
//
// TOON keeps one value per key and writes numbers canonically (1.0 as 1, 1E2
// as 100, -0.0 as 0), so some JSON documents have no TOON form that decodes
// back to them. The pipeline takes the TOON form only when decoding it gives
// the document back as the compact writer writes it; otherwise these calls
// decline with a kInvalidInput error of exactly one of these texts, and the
// caller keeps the JSON.
inline constexpr std::string_view kToonRepeatedKeyMessage =
    "the document repeats a key in an object; TOON keeps one value per key";
inline constexpr std::string_view kToonRespelledNumberMessage =
    "TOON would write a number of the document differently (such as 1.0 as 1, 1E2 as 100, "
    "-0.0 as 0)";

// True for the two errors above.
bool is_toon_refusal(const CoreError& error);

// encode_toon parses `json_text`, encodes it, decodes the result again and
// compares it with the parsed input by toon::compare_written. Errors:
// kInvalidInput "invalid JSON for TOON encoding: {e}" and the two refusals;
// kInternal "TOON encoding failed: {e}", "TOON verification failed: {e}" and
// "TOON round-trip verification mismatch".
Result<std::string> encode_toon(std::string_view json_text);

// The same for a document already read; `duplicate_keys` says whether its
// text repeated a key (the reader keeps the last value, so the document
// itself cannot tell).
Result<std::string> encode_toon_document(const json::Value& document, bool duplicate_keys);

// Decodes TOON text with the pipeline's options; the error is the decoder's.
Result<json::Value> decode_toon(std::string_view toon_text,
                                std::size_t max_output = std::numeric_limits<std::size_t>::max());

}  // namespace quillmere

#endif  // QUILLMERE_TOON_H_
