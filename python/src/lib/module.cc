// The extension module `quillmere._native`, which the package `quillmere`
// re-exports whole: multi-phase initialisation with one exec step that
// adds, in order, the eight classes, the eight exception classes and the
// module functions, each name also appended to __all__. The module keeps no
// state of its own: classes and exceptions are cached for the process.
#include "compaction_policy.h"
#include "compression.h"
#include "counting.h"
#include "decoding.h"
#include "enums.h"
#include "errors.h"
#include "py_ref.h"
#include "python_api.h"
#include "report_types.h"
#include "retrieval.h"
#include "value_types.h"

namespace quillmere::py {
namespace {

PyMethodDef kFunctions[] = {
    {"compress", as_cfunction(boundary<compress>), METH_VARARGS | METH_KEYWORDS,
     "compress(payload, *, format=None, preset=None, target_tokens=None, require_target=False, "
     "encoding=None, pruning=None, enable=None, disable=None, task_scope=None, "
     "experimental=False, protect_last_user_message=True, raw_capture=False, keep_tools=None, "
     "user_observations=False, "
     "compaction=None)"
     "\n--\n\n"},
    {"inspect", as_cfunction(boundary<inspect>), METH_VARARGS | METH_KEYWORDS,
     "inspect(payload, *, format=None, preset=None, target_tokens=None, require_target=False, "
     "encoding=None, pruning=None, enable=None, disable=None, task_scope=None, "
     "experimental=False, protect_last_user_message=True, raw_capture=False, keep_tools=None, "
     "user_observations=False, "
     "compaction=None)"
     "\n--\n\n"},
    {"decode", as_cfunction(boundary<decode>), METH_VARARGS | METH_KEYWORDS,
     "decode(payload, *, from_format=\"auto\", max_output=None)\n--\n\n"},
    {"retrieve", as_cfunction(boundary<retrieve>), METH_VARARGS | METH_KEYWORDS,
     "retrieve(reference, *, retrieval_store=None, namespace=None)\n--\n\n"
     "Restore bytes by raw SHA-256 hash, short handle (`qm:` and 15 digits), legacy text "
     "marker, or serialized JSON `$qm_ref` marker.\nAn explicit `namespace` overrides a "
     "namespace embedded in a marker."},
    {"count_tokens", as_cfunction(boundary<count_tokens>), METH_O,
     "count_tokens(text, /)\n--\n\n"
     "Exact o200k_base tokens in a str or bytes (invalid UTF-8 counts as U+FFFD; special "
     "tokens are allowed)."},
    {"count_tokens_batch", as_cfunction(boundary<count_tokens_batch>), METH_O,
     "count_tokens_batch(texts, /)\n--\n\n"
     "count_tokens of each text of an iterable, in order, as a list."},
};

// Adds the module's attributes: each name is appended to __all__, then the
// attribute is set. The first addition creates __all__, so running the exec
// step again (importlib.reload) starts a fresh list.
class AttributeAdder {
 public:
  explicit AttributeAdder(PyObject* module) : module_(module) {}

  bool add(const char* name, PyObject* value) {
    if (value == nullptr) return false;
    if (!all_) {
      all_ = Ref::steal(PyList_New(0));
      if (!all_ || PyObject_SetAttrString(module_, "__all__", all_.get()) < 0) return false;
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(all_.get(), key.get()) < 0) return false;
    return PyObject_SetAttr(module_, key.get(), value) == 0;
  }

 private:
  PyObject* module_;
  Ref all_;
};

int exec_module(PyObject* module) {
  AttributeAdder adder(module);
  const struct {
    const char* name;
    PyObject* (*type)();
  } classes[] = {
      {"Preset", [] { return enum_type(EnumKind::kPreset); }},
      {"InputFormat", [] { return enum_type(EnumKind::kInputFormat); }},
      {"Encoding", [] { return enum_type(EnumKind::kEncoding); }},
      {"Status", [] { return enum_type(EnumKind::kStatus); }},
      {"TaskScope", [] { return enum_type(EnumKind::kTaskScope); }},
      {"PruningPolicy", pruning_policy_type},
      {"CompactionPolicy", compaction_policy_type},
      {"EstimatorInfo", estimator_info_type},
      {"CompressionReport", compression_report_type},
      {"CompressionResult", compression_result_type},
  };
  for (const auto& entry : classes) {
    if (!adder.add(entry.name, entry.type())) return -1;
  }
  for (std::size_t i = 0; i < kModuleErrorCount; ++i) {
    auto which = static_cast<ModuleError>(i);
    if (!adder.add(module_error_name(which), module_error_class(which))) return -1;
  }
  Ref module_name = Ref::steal(PyUnicode_FromString("quillmere"));
  if (!module_name) return -1;
  for (PyMethodDef& def : kFunctions) {
    Ref function = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!adder.add(def.ml_name, function.get())) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, as_slot(boundary<exec_module>)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quillmere._native",  // m_name
    "",                   // m_doc
    0,                    // m_size: no per-module state
    nullptr,              // m_methods: the exec step adds the functions
    kSlots,               // m_slots
    nullptr,              // m_traverse
    nullptr,              // m_clear
    nullptr,              // m_free
};

}  // namespace
}  // namespace quillmere::py

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&quillmere::py::kModule); }
