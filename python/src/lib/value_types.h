// EstimatorInfo, which tells how a report's tokens were counted, and
// PruningPolicy, the one class a caller constructs: the options of lossy
// pruning, copied into the request of every call it is passed to.
#ifndef QUILLMERE_PYTHON_VALUE_TYPES_H_
#define QUILLMERE_PYTHON_VALUE_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py_ref.h"
#include "python_api.h"
#include "quillmere/report.h"

namespace quillmere::py {

PyObject* estimator_info_type();
PyObject* pruning_policy_type();

// A new EstimatorInfo holding copies of the core's fields.
Ref new_estimator_info(const EstimatorInfo& info);

// The fields of a PruningPolicy as the request needs them.
struct PruningOptions {
  std::optional<double> keep_ratio;
  std::vector<std::string> preserve_paths;
  std::optional<std::string> retrieval_store;
  std::optional<std::string> retrieval_namespace;
  std::optional<std::uint64_t> retrieval_ttl_seconds;
};

// The options of `policy`, which must be a PruningPolicy instance.
const PruningOptions& pruning_options(PyObject* policy);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_VALUE_TYPES_H_
