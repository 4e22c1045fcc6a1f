/*
 * Counts tokens for one text or for each text of an iterable, using only the shared exact
 * estimator. Both functions follow the same order: load every input into PayloadBytes, which
 * raises on a bad argument, then fetch the estimator, then count with the interpreter lock
 * released when worth_releasing judges the byte size large enough, and finally build Python ints.
 */
#include "counting.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allow_threads.h"
#include "binding.h"
#include "errors.h"
#include "py_ref.h"
#include "quillmere/tokens.h"

namespace quillmere::py {
namespace {

// The exact estimator, or null with EstimatorError set: these functions
// promise exact counts, so they never fall back to the heuristic one.
const TokenEstimator* exact_estimator() {
  // A failed Result is turned into the matching module exception by raise_core_error, and the
  // caller sees null.
  const Result<const TokenEstimator*>& exact = shared_estimator();
  if (!exact) {
    raise_core_error(exact.error());
    return nullptr;
  }
  return *exact;
}

}  // namespace

PyObject* count_tokens(PyObject*, PyObject* text) {
  PayloadBytes bytes;
  if (!bytes.load(text, "text")) return nullptr;
  const TokenEstimator* estimator = exact_estimator();
  if (estimator == nullptr) return nullptr;
  std::uint64_t count = 0;
  {
    // bytes is declared before this block, so the view stays valid while the lock is released.
    AllowThreads unlocked(worth_releasing(bytes.view().size()));
    count = estimator->count_tokens(bytes.view());
  }
  return PyLong_FromUnsignedLongLong(count);
}

PyObject* count_tokens_batch(PyObject*, PyObject* texts) {
  Ref iterator = Ref::steal(PyObject_GetIter(texts));
  if (!iterator) return nullptr;
  std::vector<PayloadBytes> items;
  std::size_t total = 0;
  // PyIter_Next returns null both when the iterator is exhausted and when it fails, so the check
  // after the loop tells these apart.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    items.emplace_back();
    // One item that cannot be loaded aborts the whole batch with the loader's exception, and
    // nothing is counted.
    if (!items.back().load(item.get(), "text")) return nullptr;
    // A single release decision covers the whole batch: texts of 10, 20 and 30 bytes give a total
    // of 60.
    total += items.back().view().size();
  }
  if (PyErr_Occurred()) return nullptr;

  // The estimator is fetched only after every item has loaded, so an argument error is reported
  // before an estimator error.
  const TokenEstimator* estimator = exact_estimator();
  if (estimator == nullptr) return nullptr;
  std::vector<std::uint64_t> counts(items.size());
  {
    AllowThreads unlocked(worth_releasing(total));
    for (std::size_t i = 0; i < items.size(); ++i) {
      counts[i] = estimator->count_tokens(items[i].view());
    }
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(counts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    PyObject* number = PyLong_FromUnsignedLongLong(counts[i]);
    if (number == nullptr) return nullptr;
    // PyList_SetItem takes ownership of number, so it is not released here; on an early return the
    // Ref drops the list.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), number);  // steals
  }
  return list.release();
}

}  // namespace quillmere::py
