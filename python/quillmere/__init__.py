""

# The package re-exports the native extension `quillmere._native` whole: the
# classes, the exceptions and the functions keep the names, the order in
# __all__ and the __module__ they have there. Nothing here imports more than
# the extension, so `import quillmere` stays as quick as the extension itself;
# the command line and the integrations are submodules imported on demand.
from quillmere._native import *  # noqa: F403
from quillmere._native import __all__ as _native_all

__all__ = list(_native_all)
del _native_all

# Integrations that live in submodules of their own and are re-exported here
# go below, each guarded so that the package imports without them.

# The retrieval tool is plain Python with no dependency of its own.
from quillmere.retrieval_tool import handle_retrieval_call, retrieval_tool  # noqa: E402

__all__ += ["retrieval_tool", "handle_retrieval_call"]

# The reading guide that tells the model what the frames mean; plain Python.
from quillmere.guide import reading_guide  # noqa: E402

__all__ += ["reading_guide"]
