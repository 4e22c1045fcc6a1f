// CompactionPolicy: the options of session compaction, which a caller
// constructs and passes to compress or inspect as `compaction=`. Its values
// are checked when it is made, and copied into the request of every call.
#ifndef QUILLMERE_PYTHON_COMPACTION_POLICY_H_
#define QUILLMERE_PYTHON_COMPACTION_POLICY_H_

#include "python_api.h"
#include "quillmere/compaction.h"

namespace quillmere::py {

PyObject* compaction_policy_type();

// The policy held by `policy`, which must be a CompactionPolicy instance.
const CompactionPolicy& compaction_policy(PyObject* policy);

}  // namespace quillmere::py

#endif  // QUILLMERE_PYTHON_COMPACTION_POLICY_H_
