// Short handles: what a stub names an elided original by, and how a handle
// is resolved to the one entry it stands for.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/retrieval_store.h"
#include "store/retrieval_store_internal.h"

namespace quillmere {
namespace {

// Entries looked for when resolving a handle: one is the answer, a second
// makes it ambiguous, a third only lengthens the message.
constexpr std::size_t kHandleMatchLimit = 2;

// Maps one hex character of either case to its value 0 to 15, or -1 for anything else.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns an empty string unless the input is exactly 64 hex characters. Every character is
// checked, but only the first kHandleHexDigits feed the value, which is written in decimal. For
// example, if those leading digits read as 255, the result is kHandleTag followed by "255"
// left-padded with zeros to kHandleDigits.
std::string short_handle(std::string_view hex_digest) {
  if (hex_digest.size() != 64) return {};
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < hex_digest.size(); ++i) {
    int digit = hex_digit(hex_digest[i]);
    if (digit < 0) return {};
    if (i < kHandleHexDigits) value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  std::string digits = std::to_string(value);
  std::string handle(kHandleTag);
  handle.append(kHandleDigits - digits.size(), '0');
  handle += digits;
  return handle;
}

// Checks only the tag; handle_hex_prefix does the full validation.
bool looks_like_handle(std::string_view text) { return text.starts_with(kHandleTag); }

// Reverses short_handle, turning the decimal digits back into a lowercase hex prefix of
// kHandleHexDigits. A digest given in uppercase therefore comes back lowercase.
std::optional<std::string> handle_hex_prefix(std::string_view handle) {
  if (!looks_like_handle(handle)) return std::nullopt;
  std::string_view digits = handle.substr(kHandleTag.size());
  if (digits.size() != kHandleDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Rejects values wider than kHandleHexDigits hex digits, since short_handle can never produce
  // them, so each accepted handle maps to exactly one prefix.
  if (value >= (std::uint64_t{1} << (4 * kHandleHexDigits))) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string prefix(kHandleHexDigits, '0');
  // Fills the prefix from the right, one low nibble at a time; the post-decrement test stops at
  // zero without the unsigned index wrapping.
  for (std::size_t i = kHandleHexDigits; i-- > 0;) {
    prefix[i] = kHex[value & 0xf];
    value >>= 4;
  }
  return prefix;
}

// Resolution of a handle within retrieve_original.
namespace retrieval_internal {

Result<RetrieveOutcome> retrieve_by_handle(std::string_view handle,
                                           const std::string& store_namespace,
                                           const RetrievalStore& store) {
  // Each early return below reports kNotFound with a message; store failures are passed through as
  // errors instead.
  RetrieveOutcome outcome;
  outcome.status = LookupStatus::kNotFound;
  std::optional<std::string> prefix = handle_hex_prefix(handle);
  if (!prefix) {
    outcome.message = "malformed handle " + quote_string_literal(handle) +
                      ": a handle is \"qm:\" and 15 digits";
    return outcome;
  }
  auto found = find_digests_by_prefix(store, *prefix, store_namespace, kHandleMatchLimit);
  if (!found) return std::unexpected(std::move(found.error()));
  // No digest in this namespace starts with the prefix.
  if (found->empty()) {
    outcome.message = "no stored original found for handle " + quote_string_literal(handle) +
                      " in namespace " + quote_string_literal(store_namespace);
    return outcome;
  }
  // Two matches are enough to know the handle is ambiguous, so the message lists at most
  // kHandleMatchLimit digests.
  if (found->size() > 1) {
    std::string listed;
    for (const std::string& digest : *found) {
      if (!listed.empty()) listed += ", ";
      listed += digest;
    }
    outcome.message = "handle " + quote_string_literal(handle) + " is ambiguous in namespace " +
                      quote_string_literal(store_namespace) +
                      ": it matches several stored originals (" + listed +
                      "); retrieve one by its full hash";
    return outcome;
  }
  // Exactly one digest matched; it is looked up by its full hash and its status is copied across.
  // Only kFound carries bytes; any status other than kExpired is reported as not found.
  auto lookup = lookup_original(store, found->front(), store_namespace);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  outcome.status = lookup->status;
  if (lookup->status == LookupStatus::kFound) {
    outcome.bytes = std::move(lookup->bytes);
  } else if (lookup->status == LookupStatus::kExpired) {
    outcome.message = "stored original for handle " + quote_string_literal(handle) +
                      " in namespace " + quote_string_literal(store_namespace) + " has expired";
  } else {
    outcome.message = "no stored original found for handle " + quote_string_literal(handle) +
                      " in namespace " + quote_string_literal(store_namespace);
  }
  return outcome;
}

}  // namespace retrieval_internal

}  // namespace quillmere
