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

// The bytes of one text argument, read in place where the object cannot
// change under a released lock (bytes, and the UTF-8 form of a str), copied
// otherwise (bytearray, sequences of integers). Movable: the view is taken
// from the copy only when asked for.
class TextBytes {
 public:
  // False with the exception set when `obj` is no PayloadArg.
  bool load(PyObject* obj) {
    if (PyBytes_Check(obj)) {
      owner_ = Ref::borrow(obj);
    } else if (PyUnicode_Check(obj)) {
      owner_ = Ref::steal(PyUnicode_AsUTF8String(obj));
      if (!owner_) {
        // Lone surrogates: the payload conversion raises its usual error.
        PyErr_Clear();
        return copy(obj);
      }
    } else {
      return copy(obj);
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(owner_.get(), &data, &size) < 0) return false;
    view_ = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }

  std::string_view view() const { return owner_ ? view_ : std::string_view(copy_); }

 private:
  bool copy(PyObject* obj) {
    std::optional<std::string> bytes = noted("text", extract_payload(obj));
    if (!bytes) return false;
    copy_ = *std::move(bytes);
    return true;
  }

  Ref owner_;
  std::string copy_;
  std::string_view view_;
};

// The exact estimator, or null with EstimatorError set: these functions
// promise exact counts, so they never fall back to the heuristic one.
const TokenEstimator* exact_estimator() {
  const Result<const TokenEstimator*>& exact = shared_estimator();
  if (!exact) {
    raise_core_error(exact.error());
    return nullptr;
  }
  return *exact;
}

}  // namespace

PyObject* count_tokens(PyObject*, PyObject* text) {
  TextBytes bytes;
  if (!bytes.load(text)) return nullptr;
  const TokenEstimator* estimator = exact_estimator();
  if (estimator == nullptr) return nullptr;
  std::uint64_t count = 0;
  {
    AllowThreads unlocked(worth_releasing(bytes.view().size()));
    count = estimator->count_tokens(bytes.view());
  }
  return PyLong_FromUnsignedLongLong(count);
}

PyObject* count_tokens_batch(PyObject*, PyObject* texts) {
  Ref iterator = Ref::steal(PyObject_GetIter(texts));
  if (!iterator) return nullptr;
  std::vector<TextBytes> items;
  std::size_t total = 0;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    items.emplace_back();
    if (!items.back().load(item.get())) return nullptr;
    total += items.back().view().size();
  }
  if (PyErr_Occurred()) return nullptr;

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
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), number);  // steals
  }
  return list.release();
}

}  // namespace quillmere::py
