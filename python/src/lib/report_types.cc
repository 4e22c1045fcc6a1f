/*
 * Defines the two read-only classes that a compression call returns, a report and a result that
 * holds the payload bytes and that report. new_compression_report copies the promoted fields out
 * of the core report into a separately allocated ReportFields, builds the EstimatorInfo and the
 * `raw` dict, and only then allocates the instance; new_compression_result moves its two
 * references into a fresh instance. Both classes are collector-tracked heap types created once
 * through cached_type, and Python code cannot construct them. Getters build a new Python object
 * from stored data on each call, and object-valued getters return None once the collector has
 * cleared a member.
 */
#include "report_types.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "enums.h"
#include "errors.h"
#include "heap_type.h"
#include "json_convert.h"
#include "text.h"
#include "value_types.h"

namespace quillmere::py {
namespace {

// --- CompressionReport -------------------------------------------------------

// The promoted fields, copied out of the core report when the object is
// built; they do not follow later changes to `raw`.
struct ReportFields {
  std::string schema_version;
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
  std::uint64_t saved_tokens = 0;
  double savings_ratio = 0.0;
  double savings_pct = 0.0;
  // The numeric value of the core status, turned back into a Status member by report_status.
  std::uint8_t status = 0;
  std::string preset;
  std::string format;
  std::string task_scope;
  // Only each warning's message is kept.
  std::vector<std::string> warnings;
};

// Tracked by the collector: `raw` is a mutable dict, and a caller who puts
// the report (or its result) inside it makes a cycle.
struct ReportObject {
  PyObject ob_base;
  // Allocated in new_compression_report and deleted only in report_dealloc; report_clear leaves it
  // alone, so fields_of stays valid until the object is freed.
  ReportFields* fields;  // owned
  // Null after report_clear, when report_estimator and report_raw return None instead.
  PyObject* estimator;   // EstimatorInfo
  PyObject* raw;         // dict
};

// Never null on a live report, since new_compression_report sets it before returning the object;
// result_saved_pct also uses it on the report a result holds.
const ReportFields& fields_of(PyObject* self) { return *as<ReportObject>(self)->fields; }

PyObject* report_schema_version(PyObject* self, void*) {
  // A failed new_str gives a null Ref, so the getter returns null with the exception set.
  return new_str(fields_of(self).schema_version).release();
}
PyObject* report_original_tokens(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of(self).original_tokens);
}
PyObject* report_compressed_tokens(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of(self).compressed_tokens);
}
PyObject* report_saved_tokens(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of(self).saved_tokens);
}
PyObject* report_savings_ratio(PyObject* self, void*) {
  return PyFloat_FromDouble(fields_of(self).savings_ratio);
}
PyObject* report_savings_pct(PyObject* self, void*) {
  return PyFloat_FromDouble(fields_of(self).savings_pct);
}
PyObject* report_estimator(PyObject* self, void*) {
  PyObject* estimator = as<ReportObject>(self)->estimator;
  return Ref::borrow(estimator != nullptr ? estimator : Py_None).release();
}
PyObject* report_status(PyObject* self, void*) {
  // The member is borrowed and a new reference is taken for the caller; new_compression_report has
  // already created the Status class before any report exists.
  return Ref::borrow(enum_member(EnumKind::kStatus, fields_of(self).status)).release();
}
PyObject* report_preset(PyObject* self, void*) { return new_str(fields_of(self).preset).release(); }
PyObject* report_format(PyObject* self, void*) { return new_str(fields_of(self).format).release(); }
PyObject* report_task_scope(PyObject* self, void*) {
  return new_str(fields_of(self).task_scope).release();
}
// A fresh list on each call, so changes to it never reach the stored warnings.
PyObject* report_warnings(PyObject* self, void*) {
  const std::vector<std::string>& warnings = fields_of(self).warnings;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(warnings.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    Ref item = decode_lossy(warnings[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list.release();
}
PyObject* report_raw(PyObject* self, void*) {
  PyObject* raw = as<ReportObject>(self)->raw;
  return Ref::borrow(raw != nullptr ? raw : Py_None).release();
}

// The type is visited too, because each heap-type instance holds a reference to its class; a
// nonzero result from visit stops the walk and is passed back.
int report_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* report = as<ReportObject>(self);
  for (PyObject* member :
       {report->estimator, report->raw, reinterpret_cast<PyObject*>(Py_TYPE(self))}) {
    if (member != nullptr) {
      if (int result = visit(member, arg)) return result;
    }
  }
  return 0;
}

// The members are nulled before their references are dropped, so code run by the decref sees an
// empty report rather than dangling pointers.
int report_clear(PyObject* self) {
  auto* report = as<ReportObject>(self);
  PyObject* estimator = report->estimator;
  PyObject* raw = report->raw;
  report->estimator = nullptr;
  report->raw = nullptr;
  Py_DecRef(estimator);
  Py_DecRef(raw);
  return 0;
}

// Untracking comes first so the collector never walks an object being torn down; the fields are
// deleted after the Python members, and free_instance runs last because it drops the type
// reference.
void report_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  report_clear(self);
  delete as<ReportObject>(self)->fields;
  free_instance(self);
}

// Getters only, no setters, so every attribute is read-only; each getter runs inside the exception
// boundary.
PyGetSetDef kReportGetSet[] = {
    {"schema_version", boundary<report_schema_version>, nullptr, nullptr, nullptr},
    {"original_tokens", boundary<report_original_tokens>, nullptr, nullptr, nullptr},
    {"compressed_tokens", boundary<report_compressed_tokens>, nullptr, nullptr, nullptr},
    {"saved_tokens", boundary<report_saved_tokens>, nullptr, nullptr, nullptr},
    {"savings_ratio", boundary<report_savings_ratio>, nullptr, nullptr, nullptr},
    {"savings_pct", boundary<report_savings_pct>, nullptr, nullptr, nullptr},
    {"estimator", boundary<report_estimator>, nullptr, nullptr, nullptr},
    {"status", boundary<report_status>, nullptr, nullptr, nullptr},
    {"preset", boundary<report_preset>, nullptr, nullptr, nullptr},
    {"format", boundary<report_format>, nullptr, nullptr, nullptr},
    {"task_scope", boundary<report_task_scope>, nullptr, nullptr, nullptr},
    {"warnings", boundary<report_warnings>, nullptr, nullptr, nullptr},
    {"raw", boundary<report_raw>, nullptr,
     "Full report, structurally converted to a plain Python dict. The fields above are\n"
     "the subset promoted to first-class attributes;\n"
     "everything else -- `quality`, `budget`, `cache`, `retrieval`, `transforms`, etc. --\n"
     "is available here rather than modeled as another dozen pyclasses.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kReportSlots[] = {
    {Py_tp_getset, kReportGetSet},
    {Py_tp_new, as_slot(boundary<refuse_construction>)},
    {Py_tp_traverse, as_slot(report_traverse)},
    {Py_tp_clear, as_slot(report_clear)},
    {Py_tp_dealloc, as_slot(report_dealloc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed; Py_TPFLAGS_HAVE_GC is what makes the
// traverse and clear slots take effect.
PyType_Spec kReportSpec = {"builtins.CompressionReport", sizeof(ReportObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kReportSlots};
// Filled by the first call to compression_report_type and kept for the process.
PyObject* g_report_type = nullptr;

// --- CompressionResult -------------------------------------------------------

struct ResultObject {
  PyObject ob_base;
  PyObject* payload;  // bytes
  PyObject* report;   // CompressionReport
};

PyObject* result_payload(PyObject* self, void*) {
  PyObject* payload = as<ResultObject>(self)->payload;
  return Ref::borrow(payload != nullptr ? payload : Py_None).release();
}

PyObject* result_report(PyObject* self, void*) {
  PyObject* report = as<ResultObject>(self)->report;
  return Ref::borrow(report != nullptr ? report : Py_None).release();
}

// Strict UTF-8. The error names the first invalid sequence the way the
// module has always described it: "invalid utf-8 sequence of {n} bytes from
// index {i}", or "incomplete utf-8 byte sequence from index {i}" when the
// payload ends inside a sequence. Python's own decoder finds the sequence
// (both follow the maximal-subpart rule); only the reason is ours.
PyObject* result_text(PyObject* self, void*) {
  // A result whose payload was cleared reads as None rather than raising.
  PyObject* payload = as<ResultObject>(self)->payload;
  if (payload == nullptr) return Ref::borrow(Py_None).release();
  char* data = PyBytes_AsString(payload);
  if (data == nullptr) return nullptr;
  Py_ssize_t size = PyBytes_Size(payload);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, size, "strict"));
  // A decoded str is returned at once; an error other than a decode error, such as a memory error,
  // is passed through unchanged.
  if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text.release();
  // Taking the exception out of the indicator lets a replacement be raised with the same range.
  Ref error = fetch_exception();
  Py_ssize_t start = 0, end = 0;
  if (PyUnicodeDecodeError_GetStart(error.get(), &start) < 0 ||
      PyUnicodeDecodeError_GetEnd(error.get(), &end) < 0) {
    return nullptr;
  }
  Ref reason;
  // The incomplete wording is used only when the bad range reaches the end of the payload and
  // Python's reason is "unexpected end of data". Example: b"ab\xe2\x82" gives start 2 and end 4,
  // so "incomplete utf-8 byte sequence from index 2"; b"a\xffb" gives start 1 and end 2, so
  // "invalid utf-8 sequence of 1 bytes from index 1".
  if (end >= size && start < size) {
    Ref python_reason = Ref::steal(PyUnicodeDecodeError_GetReason(error.get()));
    if (!python_reason) return nullptr;
    if (PyUnicode_CompareWithASCIIString(python_reason.get(), "unexpected end of data") == 0) {
      reason =
          Ref::steal(PyUnicode_FromFormat("incomplete utf-8 byte sequence from index %zd", start));
    }
  }
  if (!reason) {
    reason = Ref::steal(PyUnicode_FromFormat("invalid utf-8 sequence of %zd bytes from index %zd",
                                             end - start, start));
  }
  if (!reason) return nullptr;
  Ref codec = Ref::steal(PyUnicode_FromString("utf-8"));
  Ref start_index = Ref::steal(PyLong_FromSsize_t(start));
  Ref end_index = Ref::steal(PyLong_FromSsize_t(end));
  if (!codec || !start_index || !end_index) return nullptr;
  // A new UnicodeDecodeError with the same codec, bytes and range, but this reason; if building it
  // fails, that failure is the exception left set.
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_UnicodeDecodeError, codec.get(), payload,
                                                    start_index.get(), end_index.get(),
                                                    reason.get(), nullptr));
  if (exc) PyErr_SetObject(PyExc_UnicodeDecodeError, exc.get());
  return nullptr;
}

PyObject* result_saved_pct(PyObject* self, PyObject*) {
  PyObject* report = as<ResultObject>(self)->report;
  // 0.0 when the report has been cleared; otherwise the value is read from the report's stored
  // fields, not from `raw`.
  if (report == nullptr) return PyFloat_FromDouble(0.0);
  return PyFloat_FromDouble(fields_of(report).savings_pct);
}

// The same walk as report_traverse, over the payload, the report and the type.
int result_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* result = as<ResultObject>(self);
  for (PyObject* member :
       {result->payload, result->report, reinterpret_cast<PyObject*>(Py_TYPE(self))}) {
    if (member != nullptr) {
      if (int status = visit(member, arg)) return status;
    }
  }
  return 0;
}

// Nulls both members before dropping them, as report_clear does.
int result_clear(PyObject* self) {
  auto* result = as<ResultObject>(self);
  PyObject* payload = result->payload;
  PyObject* report = result->report;
  result->payload = nullptr;
  result->report = nullptr;
  Py_DecRef(payload);
  Py_DecRef(report);
  return 0;
}

void result_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  result_clear(self);
  free_instance(self);
}

PyGetSetDef kResultGetSet[] = {
    {"payload", boundary<result_payload>, nullptr, nullptr, nullptr},
    {"report", boundary<result_report>, nullptr, nullptr, nullptr},
    {"text", boundary<result_text>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kResultMethods[] = {
    {"saved_pct", as_cfunction(boundary<result_saved_pct>), METH_NOARGS,
     "saved_pct($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kResultSlots[] = {
    {Py_tp_getset, kResultGetSet},
    {Py_tp_methods, kResultMethods},
    {Py_tp_new, as_slot(boundary<refuse_construction>)},
    {Py_tp_traverse, as_slot(result_traverse)},
    {Py_tp_clear, as_slot(result_clear)},
    {Py_tp_dealloc, as_slot(result_dealloc)},
    {0, nullptr},
};

PyType_Spec kResultSpec = {"builtins.CompressionResult", sizeof(ResultObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kResultSlots};
PyObject* g_result_type = nullptr;

}  // namespace

PyObject* compression_report_type() { return cached_type(g_report_type, kReportSpec); }

PyObject* compression_result_type() { return cached_type(g_result_type, kResultSpec); }

// The Status class is created up front because report_status looks members up in it later.
Ref new_compression_report(const CompressionReport& report) {
  PyObject* type = compression_report_type();
  if (type == nullptr || enum_type(EnumKind::kStatus) == nullptr) return Ref();
  Ref estimator = new_estimator_info(report.estimator);
  if (!estimator) return Ref();
  json::Value tree;
  // report_to_json reports failure by throwing; a std::exception becomes InternalError with its
  // what() text, and any other exception reaches the caller's boundary as a defect.
  try {
    tree = report_to_json(report);
  } catch (const std::exception& e) {
    raise_module_error(ModuleError::kInternal, e.what());
    return Ref();
  }
  Ref raw = json_to_python(tree);
  if (!raw) return Ref();

  // Everything is built before the instance is allocated, so a failure at any step frees the
  // pieces through their own owners and no half-filled object exists.
  auto fields = std::make_unique<ReportFields>();
  fields->schema_version = report.schema_version;
  fields->original_tokens = report.original_tokens;
  fields->compressed_tokens = report.compressed_tokens;
  fields->saved_tokens = report.saved_tokens;
  fields->savings_ratio = report.savings_ratio;
  fields->savings_pct = report.savings_pct;
  fields->status = static_cast<std::uint8_t>(report.status);
  fields->preset = report.preset;
  fields->format = report.format;
  fields->task_scope = report.task_scope;
  fields->warnings.reserve(report.warnings.size());
  for (const Warning& warning : report.warnings) fields->warnings.push_back(warning.message);

  // The instance arrives zero-filled; nothing can fail after this point, so ownership passes to
  // the object, whose dealloc frees all three members.
  Ref obj = alloc_instance(type);
  if (!obj) return obj;
  auto* fresh = as<ReportObject>(obj.get());
  fresh->fields = fields.release();
  fresh->estimator = estimator.release();
  fresh->raw = raw.release();
  return obj;
}

// Both references are moved in as given and owned by the result from then on.
Ref new_compression_result(Ref payload, Ref report) {
  PyObject* type = compression_result_type();
  // On failure the payload and report are dropped with their Refs.
  if (type == nullptr) return Ref();
  Ref obj = alloc_instance(type);
  if (!obj) return obj;
  auto* fresh = as<ResultObject>(obj.get());
  fresh->payload = payload.release();
  fresh->report = report.release();
  return obj;
}

}  // namespace quillmere::py
