#include <string>
#include <vector>

#include "quillmere/json.h"
#include "quillmere/transforms.h"

namespace quillmere {
namespace {

// Walks with an explicit stack: the reader bounds nesting, but the walk needs
// no native stack at all this way.
void cut_examples(json::Value& root, std::uint64_t limit) {
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (auto& item : v->get_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      auto& obj = v->get_object();
      if (auto it = obj.find("examples"); it != obj.end() && it->value().is_array()) {
        auto& examples = it->value().get_array();
        if (examples.size() >= limit) examples.resize(static_cast<std::size_t>(limit));
      }
      for (auto& kv : obj) pending.push_back(&kv.value());
    }
  }
}

}  // namespace

Result<std::string> compact_schema(std::string_view text, std::uint64_t example_limit) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  cut_examples(*parsed, example_limit);
  return json::write_compact(*parsed);
}

std::string compact_schema_document(const json::Value& document, std::uint64_t example_limit,
                                    json::Value& compacted) {
  compacted = document;
  cut_examples(compacted, example_limit);
  return json::write_compact(compacted);
}

}  // namespace quillmere
