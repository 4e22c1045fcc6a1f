/*
 * Defines two heap types from PyType_Spec tables, each created on first request and cached in a
 * global. EstimatorInfo refuses construction from Python and is only filled by new_estimator_info,
 * which owns its two string fields. PruningPolicy's __new__ binds and converts every argument,
 * checks keep_ratio's range, then moves the options into a heap PruningOptions owned by the
 * instance and deleted in its dealloc. Its getters expose three of the five fields, and
 * pruning_options hands the C++ side a reference to the stored options.
 */
#include "value_types.h"

#include <cmath>

#include "binding.h"
#include "errors.h"
#include "heap_type.h"
#include "text.h"

namespace quillmere::py {
namespace {

// --- EstimatorInfo -----------------------------------------------------------

struct EstimatorInfoObject {
  // Must stay first so the object can be used through a PyObject pointer.
  PyObject ob_base;
  // Both pointers are owned references, set in new_estimator_info and released in
  // estimator_dealloc.
  PyObject* backend;  // str
  PyObject* model;    // str or None
  bool is_exact;
};

PyObject* estimator_backend(PyObject* self, void*) {
  // Borrowing and then releasing hands the caller a new reference while the object keeps its own.
  return Ref::borrow(as<EstimatorInfoObject>(self)->backend).release();
}
PyObject* estimator_model(PyObject* self, void*) {
  return Ref::borrow(as<EstimatorInfoObject>(self)->model).release();
}
PyObject* estimator_is_exact(PyObject* self, void*) {
  return PyBool_FromLong(as<EstimatorInfoObject>(self)->is_exact);
}

void estimator_dealloc(PyObject* self) {
  auto* info = as<EstimatorInfoObject>(self);
  // Py_DecRef accepts null, so a field that was never set is harmless here.
  Py_DecRef(info->backend);
  Py_DecRef(info->model);
  free_instance(self);
}

PyGetSetDef kEstimatorGetSet[] = {
    {"backend", boundary<estimator_backend>, nullptr, nullptr, nullptr},
    {"model", boundary<estimator_model>, nullptr, nullptr, nullptr},
    {"is_exact", boundary<estimator_is_exact>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With tp_new refusing construction, instances come only from new_estimator_info.
PyType_Slot kEstimatorSlots[] = {
    {Py_tp_getset, kEstimatorGetSet},
    {Py_tp_new, as_slot(boundary<refuse_construction>)},
    {Py_tp_dealloc, as_slot(estimator_dealloc)},
    {0, nullptr},
};

// The flags lack Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type.
PyType_Spec kEstimatorSpec = {"builtins.EstimatorInfo", sizeof(EstimatorInfoObject), 0,
                              Py_TPFLAGS_DEFAULT, kEstimatorSlots};
// Filled by cached_type on the first call to estimator_info_type.
PyObject* g_estimator_type = nullptr;

// --- PruningPolicy -----------------------------------------------------------

struct PruningPolicyObject {
  PyObject ob_base;
  // Allocated in policy_new only after the instance exists, and deleted in policy_dealloc.
  PruningOptions* options;  // owned
};

constexpr const char* kPolicyParams[] = {"keep_ratio", "preserve_paths", "retrieval_store",
                                         "retrieval_namespace", "retrieval_ttl_seconds"};
// The 4 and 0 match the doc string: four parameters may be positional, retrieval_ttl_seconds is
// keyword-only, and none is required.
constexpr Signature kPolicySignature = {"PruningPolicy.__new__()", kPolicyParams, 4, 0};

PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Ref bound[std::size(kPolicyParams)];
  if (!bind_arguments(kPolicySignature, args, kwargs, bound)) return nullptr;
  PruningOptions options;
  // Every argument is converted before any value is judged, so a type error
  // wins over a range error.
  if (!absent(bound[0])) {
    options.keep_ratio = noted("keep_ratio", extract_double(bound[0].get()));
    if (!options.keep_ratio) return nullptr;
  }
  if (!absent(bound[1])) {
    auto paths = noted("preserve_paths", extract_str_sequence(bound[1].get()));
    if (!paths) return nullptr;
    options.preserve_paths = *std::move(paths);
  }
  if (!absent(bound[2])) {
    options.retrieval_store = noted("retrieval_store", extract_fspath(bound[2].get()));
    if (!options.retrieval_store) return nullptr;
  }
  if (!absent(bound[3])) {
    options.retrieval_namespace = noted("retrieval_namespace", extract_str(bound[3].get()));
    if (!options.retrieval_namespace) return nullptr;
  }
  if (!absent(bound[4])) {
    options.retrieval_ttl_seconds = noted("retrieval_ttl_seconds", extract_u64(bound[4].get()));
    if (!options.retrieval_ttl_seconds) return nullptr;
  }
  // For example, 0.0 and 1.5 raise a config error while 1.0 passes; NaN fails both comparisons and
  // is rejected as well.
  if (options.keep_ratio && !(*options.keep_ratio > 0.0 && *options.keep_ratio <= 1.0)) {
    raise_module_error(ModuleError::kConfig, "keep_ratio must be greater than 0 and at most 1");
    return nullptr;
  }
  Ref obj = alloc_instance(reinterpret_cast<PyObject*>(type));
  if (!obj) return nullptr;
  // The options live on the stack until allocation succeeds, so an allocation failure leaves
  // nothing to free.
  as<PruningPolicyObject>(obj.get())->options = new PruningOptions(std::move(options));
  return obj.release();
}

PyObject* policy_keep_ratio(PyObject* self, void*) {
  const PruningOptions& options = *as<PruningPolicyObject>(self)->options;
  // A keep_ratio that was never given reads back as None, as does an unset ttl below.
  if (!options.keep_ratio) return Ref::borrow(Py_None).release();
  return PyFloat_FromDouble(*options.keep_ratio);
}

PyObject* policy_retrieval_ttl_seconds(PyObject* self, void*) {
  const PruningOptions& options = *as<PruningPolicyObject>(self)->options;
  if (!options.retrieval_ttl_seconds) return Ref::borrow(Py_None).release();
  return PyLong_FromUnsignedLongLong(*options.retrieval_ttl_seconds);
}

PyObject* policy_preserve_paths(PyObject* self, void*) {
  const PruningOptions& options = *as<PruningPolicyObject>(self)->options;
  // The list is sized up front and each slot filled by PyList_SetItem, which takes the item's
  // reference; on a failure midway the Ref drops the partly filled list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(options.preserve_paths.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < options.preserve_paths.size(); ++i) {
    Ref item = new_str(options.preserve_paths[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list.release();
}

void policy_dealloc(PyObject* self) {
  delete as<PruningPolicyObject>(self)->options;
  free_instance(self);
}

PyGetSetDef kPolicyGetSet[] = {
    {"keep_ratio", boundary<policy_keep_ratio>, nullptr, nullptr, nullptr},
    {"preserve_paths", boundary<policy_preserve_paths>, nullptr, nullptr, nullptr},
    {"retrieval_ttl_seconds", boundary<policy_retrieval_ttl_seconds>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPolicySlots[] = {
    {Py_tp_doc, const_cast<char*>("PruningPolicy(keep_ratio=None, preserve_paths=None, "
                                  "retrieval_store=None, retrieval_namespace=None, *, "
                                  "retrieval_ttl_seconds=None)\n--\n\n")},
    {Py_tp_getset, kPolicyGetSet},
    {Py_tp_new, as_slot(boundary<policy_new>)},
    {Py_tp_dealloc, as_slot(policy_dealloc)},
    {0, nullptr},
};

PyType_Spec kPolicySpec = {"builtins.PruningPolicy", sizeof(PruningPolicyObject), 0,
                           Py_TPFLAGS_DEFAULT, kPolicySlots};
PyObject* g_policy_type = nullptr;

}  // namespace

// Both type accessors return the cached type, or null with an exception if creating it fails.
PyObject* estimator_info_type() { return cached_type(g_estimator_type, kEstimatorSpec); }

PyObject* pruning_policy_type() { return cached_type(g_policy_type, kPolicySpec); }

Ref new_estimator_info(const EstimatorInfo& info) {
  PyObject* type = estimator_info_type();
  if (type == nullptr) return Ref();
  // Lossy decoding means a stray byte in the core's strings cannot make the conversion fail; an
  // absent model becomes None.
  Ref backend = decode_lossy(info.backend);
  Ref model = info.model ? decode_lossy(*info.model) : Ref::borrow(Py_None);
  // On any failure the Refs release whatever was already created.
  if (!backend || !model) return Ref();
  Ref obj = alloc_instance(type);
  if (!obj) return obj;
  auto* fields = as<EstimatorInfoObject>(obj.get());
  // Ownership moves from the Refs into the fields, which estimator_dealloc later releases.
  fields->backend = backend.release();
  fields->model = model.release();
  fields->is_exact = info.is_exact;
  return obj;
}

// No type check is made; the reference stays valid only while the policy object is alive.
const PruningOptions& pruning_options(PyObject* policy) {
  return *as<PruningPolicyObject>(policy)->options;
}

}  // namespace quillmere::py
