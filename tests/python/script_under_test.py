"""The script a test module tests: the assembled gridwick.py in GRIDWICK_SCRIPT_DIR (ctest sets
it; run by hand, build/share/gridwick/CLIENT), imported as gridwick, with the shared test
vectors' folder on the path too."""

import importlib
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def load(client):
    sys.path.insert(0, os.environ.get("GRIDWICK_SCRIPT_DIR",
                                      os.path.join(ROOT, "build", "share", "gridwick", client)))
    sys.path.insert(0, os.path.join(ROOT, "tests", "vectors"))
    return importlib.import_module("gridwick")
