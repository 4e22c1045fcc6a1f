/*
 * Implements retrieve(). It binds the arguments and converts the optional store root and
 * namespace. It then turns the reference into text and runs the store lookup with the interpreter
 * lock released. Core failures and any lookup that did not find the entry become Python
 * exceptions; on success the stored bytes come back as a new bytes object.
 */
#include "retrieval.h"

#include <filesystem>
#include <optional>
#include <string>

#include "allow_threads.h"
#include "binding.h"
#include "errors.h"
#include "json_convert.h"
#include "py_ref.h"
#include "quillmere/json.h"
#include "quillmere/retrieval_store.h"
#include "text.h"

namespace quillmere::py {
namespace {

constexpr const char* kRetrieveParams[] = {"reference", "retrieval_store", "namespace"};
constexpr Signature kRetrieveSignature = {"retrieve()", kRetrieveParams, 1, 1};

// A str is the reference text itself; any other value (typically the dict of
// a JSON marker) is written as compact JSON first.
std::optional<std::string> reference_text(PyObject* reference) {
  if (PyUnicode_Check(reference)) return utf8_text(reference, ModuleError::kInvalidInput);
  std::optional<json::Value> value = python_to_json(reference);
  if (!value) return std::nullopt;
  return json::write_compact(*value);
}

}  // namespace

PyObject* retrieve(PyObject*, PyObject* args, PyObject* kwargs) {
  Ref bound[std::size(kRetrieveParams)];
  if (!bind_arguments(kRetrieveSignature, args, kwargs, bound)) return nullptr;
  std::optional<std::filesystem::path> store_root;
  if (!absent(bound[1])) {
    auto root = noted("retrieval_store", extract_fspath(bound[1].get()));
    if (!root) return nullptr;
    store_root = std::filesystem::path(*std::move(root));
  }
  std::optional<std::string> store_namespace;
  if (!absent(bound[2])) {
    store_namespace = noted("namespace", extract_str(bound[2].get()));
    if (!store_namespace) return nullptr;
  }
  // The reference is converted last, so a bad retrieval_store or namespace is reported before a
  // bad reference.
  std::optional<std::string> reference = reference_text(bound[0].get());
  if (!reference) return nullptr;

  // The lambda confines the released-lock scope: `unlocked` is destroyed on return, so the lock is
  // held again before the exception and bytes calls below.
  Result<RetrieveOutcome> outcome = [&] {
    // A lookup reads files and may wait on the store's lock: always unlocked.
    AllowThreads unlocked(true);
    return retrieve_original(*reference, store_namespace, store_root);
  }();
  if (!outcome) {
    raise_core_error(outcome.error());
    return nullptr;
  }
  // A lookup can succeed as a call yet report another status; every status except kFound raises a
  // retrieval error carrying the core's message.
  if (outcome->status != LookupStatus::kFound) {
    raise_module_error(ModuleError::kRetrieval, outcome->message);
    return nullptr;
  }
  // The size is passed explicitly, so stored bytes containing NULs are returned whole.
  return PyBytes_FromStringAndSize(outcome->bytes.data(),
                                   static_cast<Py_ssize_t>(outcome->bytes.size()));
}

}  // namespace quillmere::py
