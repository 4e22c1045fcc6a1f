#include "tokenizer/o200k.h"

#include <cstring>

#include "tokenizer/bpe.h"

namespace quillmere::tokenizer {
namespace {

constexpr std::string_view kEndOfText = "<|endoftext|>";
constexpr std::string_view kEndOfPrompt = "<|endofprompt|>";

// Length of the special token spelled at text[i], or 0.
std::size_t special_at(std::string_view text, std::size_t i) {
  std::string_view rest = text.substr(i);
  if (rest.starts_with(kEndOfText)) return kEndOfText.size();
  if (rest.starts_with(kEndOfPrompt)) return kEndOfPrompt.size();
  return 0;
}

}  // namespace

Result<std::unique_ptr<O200kTokenizer>> O200kTokenizer::build() {
  auto ranks = RankTable::from_image(embedded_o200k_base_image());
  if (!ranks) return std::unexpected(ranks.error());
  return std::make_unique<O200kTokenizer>(std::move(*ranks));
}

Result<std::unique_ptr<O200kTokenizer>> O200kTokenizer::build_from(std::string_view table_text) {
  auto ranks = RankTable::parse(table_text);
  if (!ranks) return std::unexpected(ranks.error());
  return std::make_unique<O200kTokenizer>(std::move(*ranks));
}

std::uint64_t O200kTokenizer::count_ordinary(const unsigned char* s, std::size_t n) const {
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t e = pre_.piece_end(s, pos, n);
    total += count_piece_tokens(ranks_, s + pos, e - pos);
    pos = e;
  }
  return total;
}

std::uint64_t O200kTokenizer::count(std::string_view text) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::uint64_t total = 0;
  std::size_t start = 0;
  std::size_t scan = 0;
  while (scan < text.size()) {
    const void* hit = std::memchr(s + scan, '<', text.size() - scan);
    if (hit == nullptr) break;
    std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
    std::size_t len = special_at(text, i);
    if (len == 0) {
      scan = i + 1;
      continue;
    }
    total += count_ordinary(s + start, i - start) + 1;
    start = scan = i + len;
  }
  return total + count_ordinary(s + start, text.size() - start);
}

}  // namespace quillmere::tokenizer
