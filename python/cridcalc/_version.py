"""The version of libcridcalc this package belongs to. The build and the
installers write the project's version in place of this file; run from the
source tree, the package reads it from the project's CMakeLists.txt, the
one place it is set."""
import re
from pathlib import Path

PROJECT_LINE = re.compile(r"project\(\s*cridcalc\s+VERSION\s+([0-9][0-9.]*)")


def project_version(cmake_lists: Path = Path(__file__).resolve().parents[2] / "CMakeLists.txt") -> str:
    match = PROJECT_LINE.search(cmake_lists.read_text())
    if match is None:
        raise RuntimeError(f"{cmake_lists}: no project(cridcalc VERSION ...) line")
    return match.group(1)


VERSION = project_version()
