// CompressionReport and CompressionResult: how a compression reaches Python.
// A report promotes a few fields to properties and carries the whole report
// tree as the plain dict `raw`; a result pairs the output bytes with it.
#ifndef QUILLMERE_PYTHON_REPORT_TYPES_H_
#define QUILLMERE_PYTHON_REPORT_TYPES_H_

#include "py_ref.h"
#include "python_api.h"
#include "quillmere/report.h"

namespace quillmere::py {

PyObject* compression_report_type();
PyObject* compression_result_type();

// A new CompressionReport built from the core's report, with `raw` converted
// eagerly. Null with an exception set on failure.
Ref new_compression_report(const CompressionReport& report);

// A new CompressionResult holding references to `payload` (bytes) and
// `report` (a CompressionReport).
Ref new_compression_result(Ref payload, Ref report);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_REPORT_TYPES_H_
