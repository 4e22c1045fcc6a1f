// Value equality of TOON round trips and the pipeline's TOON calls.

#include "quillmere/toon.h"

#include <string>
#include <utility>

namespace quillmere::toon {
namespace {

bool is_number(const json::Value& v) { return v.is_number() || json::is_number_literal(v); }

class WrittenComparison {
 public:
  Likeness run(const json::Value& decoded, const json::Value& original) {
    if (!same(decoded, original)) return Likeness::kDifferent;
    return respelled_ ? Likeness::kNumbersRespelled : Likeness::kSame;
  }

 private:
  // False on the first difference that is not a number's spelling; those are
  // noted and the walk goes on. Recursion is bounded by the documents'
  // nesting, which the reader and the TOON decoder limit.
  bool same(const json::Value& a, const json::Value& b) {
    if (is_number(a) && is_number(b)) {
      a_text_.clear();
      b_text_.clear();
      json::append_compact(a, a_text_);
      json::append_compact(b, b_text_);
      if (a_text_ != b_text_) respelled_ = true;
      return true;
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case boost::json::kind::null:
        return true;
      case boost::json::kind::bool_:
        return a.get_bool() == b.get_bool();
      case boost::json::kind::string:
        return a.get_string() == b.get_string();
      case boost::json::kind::array: {
        const json::Array& x = a.get_array();
        const json::Array& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (!same(x[i], y[i])) return false;
        }
        return true;
      }
      case boost::json::kind::object: {
        const json::Object& x = a.get_object();
        const json::Object& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
          if (i->key() != j->key() || !same(i->value(), j->value())) return false;
        }
        return true;
      }
      default:
        return false;  // numbers of either side went through the branch above
    }
  }

  bool respelled_ = false;
  std::string a_text_;
  std::string b_text_;
};

}  // namespace

bool equal_by_value(const json::Value& a, const json::Value& b) {
  return json::deep_equal(a, b, json::NumberEquality::kByValue);
}

Likeness compare_written(const json::Value& decoded, const json::Value& original) {
  return WrittenComparison().run(decoded, original);
}

}  // namespace quillmere::toon

namespace quillmere {

bool is_toon_refusal(const CoreError& error) {
  return error.kind == ErrorKind::kInvalidInput &&
         (error.message == kToonRepeatedKeyMessage || error.message == kToonRespelledNumberMessage);
}

Result<std::string> encode_toon(std::string_view json_text) {
  json::ParseInfo info;
  auto parsed = json::parse(json_text, &info);
  if (!parsed) {
    return make_error(ErrorKind::kInvalidInput,
                      "invalid JSON for TOON encoding: " + parsed.error().message);
  }
  return encode_toon_document(*parsed, info.duplicate_keys);
}

Result<std::string> encode_toon_document(const json::Value& document, bool duplicate_keys) {
  // The document holds only the last value of a repeated key; its TOON
  // would decode to that document, not to the text it was read from.
  if (duplicate_keys) {
    return make_error(ErrorKind::kInvalidInput, std::string(kToonRepeatedKeyMessage));
  }
  toon::EncodeOptions options;
  options.keep_member_order = true;
  auto text = toon::encode(document, options);
  if (!text)
    return make_error(ErrorKind::kInternal, "TOON encoding failed: " + text.error().message);
  auto decoded = decode_toon(*text);
  if (!decoded) {
    return make_error(ErrorKind::kInternal, "TOON verification failed: " + decoded.error().message);
  }
  // Decoding must give back the document as written, numbers included:
  // TOON writes 2.0 as 2 and 1E2 as 100, which read back as other numbers
  // of JSON (an integer, another spelling). Such a document keeps its JSON.
  switch (toon::compare_written(*decoded, document)) {
    case toon::Likeness::kSame:
      return std::move(*text);
    case toon::Likeness::kNumbersRespelled:
      return make_error(ErrorKind::kInvalidInput, std::string(kToonRespelledNumberMessage));
    case toon::Likeness::kDifferent:
      break;
  }
  return make_error(ErrorKind::kInternal, "TOON round-trip verification mismatch");
}

Result<json::Value> decode_toon(std::string_view toon_text, std::size_t max_output) {
  toon::DecodeOptions options;
  options.max_output = max_output;
  return toon::decode(toon_text, options);
}

}  // namespace quillmere
