// compress and inspect: the module functions that run the pipeline.
#ifndef QUILLMERE_PYTHON_COMPRESSION_H_
#define QUILLMERE_PYTHON_COMPRESSION_H_

#include "python_api.h"

namespace quillmere::py {

// compress(payload, *, format=None, preset=None, target_tokens=None,
//          require_target=False, encoding=None, pruning=None, enable=None,
//          disable=None, task_scope=None, experimental=False,
//          protect_last_user_message=True, raw_capture=False, keep_tools=None,
//          user_observations=False)
PyObject* compress(PyObject* module, PyObject* args, PyObject* kwargs);

// inspect(...): the same arguments; runs in preview mode, returns the report.
PyObject* inspect(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_COMPRESSION_H_
