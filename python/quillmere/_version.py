# The package's version: the one place it is written. The wheel's metadata
# reads it from here (pyproject.toml), and so do `quillmere --version` and
# the MCP server, from an installed package or a source tree alike. The
# module `quillmere` itself carries no version attribute.
__version__ = "1.0.0"
