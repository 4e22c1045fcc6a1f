/*
 * Implements decode(): it binds the arguments, resolves the format name without regard to case,
 * and runs decode_payload under a cancellation scope, with the lock possibly released. The result
 * comes back as a new bytes object. Any failure in binding, conversion or the core sets a Python
 * exception and returns null.
 */
#include "decoding.h"

#include <optional>
#include <string>

#include "allow_threads.h"
#include "binding.h"
#include "cancellation.h"
#include "errors.h"
#include "py_ref.h"
#include "quillmere/decode.h"

namespace quillmere::py {
namespace {

constexpr const char* kDecodeParams[] = {"payload", "from_format", "max_output"};
constexpr Signature kDecodeSignature = {"decode()", kDecodeParams, 1, 1};

// Only ASCII letters are lowercased, so "JSON", "Json" and "json" all give kJson.
std::optional<DecodeFormat> resolve_decode_format(const std::string& text) {
  std::string name = text;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "auto") return DecodeFormat::kAuto;
  if (name == "json") return DecodeFormat::kJson;
  if (name == "toon") return DecodeFormat::kToon;
  if (name == "text") return DecodeFormat::kText;
  if (name == "openai_json") return DecodeFormat::kOpenAiJson;
  if (name == "anthropic_json") return DecodeFormat::kAnthropicJson;
  if (name == "openai_responses_json") return DecodeFormat::kOpenAiResponsesJson;
  if (name == "gemini_json") return DecodeFormat::kGeminiJson;
  if (name == "detect") return DecodeFormat::kDetect;
  // The message carries the lowercased name, so "XML" is reported as "xml".
  raise_module_error(ModuleError::kConfig, "unknown decode format: " + name);
  return std::nullopt;
}

Ref new_bytes(const std::string& data) {
  return Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

}  // namespace

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  // One slot per parameter, in kDecodeParams order; an empty Ref means the argument was not given.
  Ref bound[std::size(kDecodeParams)];
  if (!bind_arguments(kDecodeSignature, args, kwargs, bound)) return nullptr;
  PayloadBytes payload;
  if (!payload.load(bound[0].get(), "payload")) return nullptr;
  std::string from_format = "auto";
  if (bound[1]) {  // None is no str: it is refused, not taken as absent
    auto text = noted("from_format", extract_str(bound[1].get()));
    if (!text) return nullptr;
    from_format = *std::move(text);
  }
  DecodeOptions options;
  // For max_output, both None and absence leave the default in options.
  if (bound[2] && bound[2].get() != Py_None) {
    auto limit = noted("max_output", extract_u64(bound[2].get()));
    if (!limit) return nullptr;
    options.max_output = static_cast<std::size_t>(*limit);
  }
  std::optional<DecodeFormat> format = resolve_decode_format(from_format);
  if (!format) return nullptr;
  // Computed once so that the cancellation scope and the lock release agree on the same size
  // check.
  const bool release = worth_releasing(payload.view().size());
  CancellationScope cancellation(release);
  options.cancel = cancellation.flag();
  // The lambda limits AllowThreads to the core call, so the lock is held again before
  // raise_core_error or new_bytes touch Python objects.
  Result<std::string> decoded = [&] {
    AllowThreads unlocked(release);
    return decode_payload(payload.view(), *format, options);
  }();
  if (!decoded) {
    raise_core_error(decoded.error());
    return nullptr;
  }
  // release() hands the new reference to the caller.
  return new_bytes(*decoded).release();
}

}  // namespace quillmere::py
