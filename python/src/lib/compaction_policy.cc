/*
 * Defines the Python CompactionPolicy class, whose instances each own a core CompactionPolicy
 * struct that is read-only once made. policy_new binds the keyword arguments and lays each given
 * value over the core defaults. It then has validate_compaction_policy judge the whole policy, and
 * only after that allocates the instance. The getters read the held struct back;
 * compaction_policy() hands it to callers, which copy it into their own requests.
 * compaction_policy_type must put the docstring into the slot table before cached_type is asked
 * for the class.
 */
#include "compaction_policy.h"

#include <string>

#include "binding.h"
#include "errors.h"
#include "heap_type.h"
#include "py_ref.h"
#include "text.h"

namespace quillmere::py {
namespace {

// Instance layout: the Python object header, then a pointer to the heap-allocated core policy,
// which policy_dealloc deletes.
struct CompactionPolicyObject {
  PyObject ob_base;
  CompactionPolicy* policy;  // owned
};

// The order fixes the slots of `bound`: indices 0 to 4 are the counts converted in the loop below,
// 5 is dedupe, and 6 to 8 are the retrieval settings.
constexpr const char* kParams[] = {"keep_recent_turns", "min_result_tokens",
                                   "step",              "head_lines",
                                   "tail_lines",        "dedupe",
                                   "retrieval_store",   "retrieval_namespace",
                                   "retrieval_ttl_seconds"};
// No positional and no required parameters: every argument is keyword-only, and CompactionPolicy()
// alone gives the core defaults.
constexpr Signature kSignature = {"CompactionPolicy.__new__()", kParams, 0, 0};

PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One slot per parameter; a parameter not given stays null.
  Ref bound[std::size(kParams)];
  if (!bind_arguments(kSignature, args, kwargs, bound)) return nullptr;
  CompactionPolicy policy;
  // Every argument is converted before any value is judged, so a type error
  // wins over a range error.
  std::uint64_t* counts[] = {&policy.keep_recent_turns, &policy.min_result_tokens, &policy.step,
                             &policy.head_lines, &policy.tail_lines};
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    // A count that is missing or None keeps the core default already in `policy`.
    if (absent(bound[i])) continue;
    auto value = noted(kParams[i], extract_u64(bound[i].get()));
    if (!value) return nullptr;
    *counts[i] = *value;
  }
  if (bound[5]) {  // None is no bool: it is refused, not taken as absent
    auto dedupe = noted("dedupe", extract_bool(bound[5].get()));
    if (!dedupe) return nullptr;
    policy.dedupe = *dedupe;
  }
  if (!absent(bound[6])) {
    // The conversion goes straight into the optional field, so a failed conversion leaves it empty
    // and the next line reads that as the error.
    policy.retrieval_store = noted("retrieval_store", extract_fspath(bound[6].get()));
    if (!policy.retrieval_store) return nullptr;
  }
  if (!absent(bound[7])) {
    auto name = noted("retrieval_namespace", extract_str(bound[7].get()));
    if (!name) return nullptr;
    policy.retrieval_namespace = *std::move(name);
  }
  if (!absent(bound[8])) {
    policy.retrieval_ttl_seconds = noted("retrieval_ttl_seconds", extract_u64(bound[8].get()));
    if (!policy.retrieval_ttl_seconds) return nullptr;
  }
  // The core judges ranges and combinations; its error becomes a Python exception through
  // raise_core_error.
  if (auto valid = validate_compaction_policy(policy); !valid) {
    raise_core_error(valid.error());
    return nullptr;
  }
  // The instance is allocated only after validation has passed, so a rejected policy never creates
  // an object.
  Ref obj = alloc_instance(reinterpret_cast<PyObject*>(type));
  if (!obj) return nullptr;
  as<CompactionPolicyObject>(obj.get())->policy = new CompactionPolicy(std::move(policy));
  return obj.release();
}

// The cast is unchecked: `self` must be a CompactionPolicyObject.
const CompactionPolicy& held(PyObject* self) { return *as<CompactionPolicyObject>(self)->policy; }

// One getter per count field, chosen by member pointer in kGetSet.
template <std::uint64_t CompactionPolicy::*Field>
PyObject* count_getter(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(held(self).*Field);
}

PyObject* dedupe_getter(PyObject* self, void*) { return PyBool_FromLong(held(self).dedupe); }

PyObject* store_getter(PyObject* self, void*) {
  const auto& store = held(self).retrieval_store;
  // An unset store reads back as None, as a new reference.
  if (!store) return Ref::borrow(Py_None).release();
  // The path was stored in the file system's encoding by extract_fspath; decode_lossy turns it
  // back into a str.
  return decode_lossy(*store).release();
}

PyObject* namespace_getter(PyObject* self, void*) {
  return new_str(held(self).retrieval_namespace).release();
}

PyObject* ttl_getter(PyObject* self, void*) {
  const auto& ttl = held(self).retrieval_ttl_seconds;
  // An unset TTL reads as None; otherwise it is returned as an unsigned integer.
  if (!ttl) return Ref::borrow(Py_None).release();
  return PyLong_FromUnsignedLongLong(*ttl);
}

// The owned policy is freed before the instance memory itself.
void policy_dealloc(PyObject* self) {
  delete as<CompactionPolicyObject>(self)->policy;
  free_instance(self);
}

// Getters only, with no setters, so a policy cannot change after policy_new has validated it. Each
// getter goes through boundary.
PyGetSetDef kGetSet[] = {
    {"keep_recent_turns", boundary<count_getter<&CompactionPolicy::keep_recent_turns>>, nullptr,
     nullptr, nullptr},
    {"min_result_tokens", boundary<count_getter<&CompactionPolicy::min_result_tokens>>, nullptr,
     nullptr, nullptr},
    {"step", boundary<count_getter<&CompactionPolicy::step>>, nullptr, nullptr, nullptr},
    {"head_lines", boundary<count_getter<&CompactionPolicy::head_lines>>, nullptr, nullptr,
     nullptr},
    {"tail_lines", boundary<count_getter<&CompactionPolicy::tail_lines>>, nullptr, nullptr,
     nullptr},
    {"dedupe", boundary<dedupe_getter>, nullptr, nullptr, nullptr},
    {"retrieval_store", boundary<store_getter>, nullptr, nullptr, nullptr},
    {"retrieval_namespace", boundary<namespace_getter>, nullptr, nullptr, nullptr},
    {"retrieval_ttl_seconds", boundary<ttl_getter>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text signature shows the defaults, which live in the core.
const std::string& doc_text() {
  // Built once, on first use. The "\n--\n\n" ending is the marker that makes Python take the first
  // line as the text signature.
  static const std::string text =
      "CompactionPolicy(*, keep_recent_turns=" + std::to_string(kDefaultKeepRecentTurns) +
      ", min_result_tokens=" + std::to_string(kDefaultMinResultTokens) +
      ", step=" + std::to_string(kDefaultCompactionStep) +
      ", head_lines=" + std::to_string(kDefaultStubHeadLines) +
      ", tail_lines=" + std::to_string(kDefaultStubTailLines) +
      ", dedupe=True, retrieval_store=None, retrieval_namespace=None, "
      "retrieval_ttl_seconds=None)\n--\n\n";
  return text;
}

// The doc slot is left null here and filled in by compaction_policy_type.
PyType_Slot kSlots[] = {
    {Py_tp_doc, nullptr},  // doc_text(), set before the class is made
    {Py_tp_getset, kGetSet},
    {Py_tp_new, as_slot(boundary<policy_new>)},
    {Py_tp_dealloc, as_slot(policy_dealloc)},
    {0, nullptr},
};

// The basic size is that of CompactionPolicyObject, so the policy pointer follows the header.
PyType_Spec kSpec = {"builtins.CompactionPolicy", sizeof(CompactionPolicyObject), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};
// Holds the class once cached_type has made it.
PyObject* g_type = nullptr;

}  // namespace

PyObject* compaction_policy_type() {
  // This must come before cached_type, because the spec is read when the class is made. The
  // function-static string keeps the pointer valid.
  kSlots[0].pfunc = const_cast<char*>(doc_text().c_str());
  return cached_type(g_type, kSpec);
}

// The reference lives as long as the instance; compression copies the struct rather than keep it.
const CompactionPolicy& compaction_policy(PyObject* policy) { return held(policy); }

}  // namespace quillmere::py
