"""`python -m quillmere`: the same command line as the `quillmere` script."""

import sys

from quillmere.cli import main

if __name__ == "__main__":
    sys.exit(main())
