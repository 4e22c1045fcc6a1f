// count_tokens and count_tokens_batch: exact o200k_base token counts, the
// same counts that reports carry. EstimatorError when the exact tokenizer
// could not be built: these never fall back to the four-bytes heuristic.
#ifndef QUILLMERE_PYTHON_COUNTING_H_
#define QUILLMERE_PYTHON_COUNTING_H_

#include "python_api.h"

namespace quillmere::py {

// count_tokens(text, /) -> int
PyObject* count_tokens(PyObject* module, PyObject* text);

// count_tokens_batch(texts, /) -> list[int]
PyObject* count_tokens_batch(PyObject* module, PyObject* texts);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_COUNTING_H_
