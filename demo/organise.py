"""Demo host for lib.ai.

Imports the module the way the desktop application does (the reference host
modules first on the path, then ``import lib.ai``) and reports what it found:
the optional-library flags, the version and the operations the module offers.
"""

import argparse
import importlib.metadata
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "host"))

FLAGS = ["HAS_CRASH_HANDLER", "HAS_PANDAS", "HAS_DOCX2TXT", "HAS_XLRD", "HAS_EXTRACT_MSG", "HAS_ODFPY",
         "HAS_CALAMINE", "HAS_OPENCV", "HAS_ANTIWORD", "HAS_WIN32COM"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--log", action="store_true", help="print the module's log lines")
    args = parser.parse_args()

    import lib.ai as ai
    from logger import logger

    print(f"lib.ai {importlib.metadata.version('lib-ai')} loaded from {ai.__file__}")
    print("optional libraries:")
    for flag in FLAGS:
        print(f"  {flag:18} {getattr(ai, flag)}")
    operations = sorted(name for name in dir(ai) if not name.startswith("__") and callable(getattr(ai, name))
                        and getattr(getattr(ai, name), "__module__", None) in (None, "lib.ai", "ai"))
    print(f"operations and classes: {', '.join(operations)}")
    if args.log:
        print("log:")
        logger.dump()


if __name__ == "__main__":
    main()
