"""`python -m quillmere.proxy`: the same as `quillmere proxy`."""

import argparse
import sys

from . import add_arguments, run


def main() -> int:
    parser = argparse.ArgumentParser(
        prog="quillmere proxy",
        description="Local HTTP proxy that compresses OpenAI, Anthropic and Gemini requests.",
    )
    add_arguments(parser)
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
