"""The numbers of the library's C headers (flag bits, setting codes,
limits, status and role codes), read from the headers themselves so that
the package never holds a copy of its own.

Run as a script by the build, it writes them as a module:

    python3 _header_constants.py <include/cridcalc> <_constants.py>
"""
import re
import sys
from pathlib import Path
from typing import Dict, Union

HEADERS = ("records.h", "arrays.h", "files.h")
# "#define NAME 0x0040" (an unsigned "0x01u" too) and "NAME = 5," (an enum
# entry), a number each.
DEFINE = re.compile(r"^\s*#define\s+([A-Z][A-Z0-9_]*)\s+(0x[0-9A-Fa-f]+|[0-9]+(?:\.[0-9]*)?f?)u?\b", re.M)
ENUM_ENTRY = re.compile(r"^\s*([A-Z][A-Z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+|[0-9]+)\s*,?", re.M)

Number = Union[int, float]


def _number(text: str) -> Number:
    if text.startswith("0x"):
        return int(text, 16)
    if "." in text or text.endswith("f"):
        return float(text.rstrip("f"))
    return int(text)


def header_constants(include_dir: Path) -> Dict[str, Number]:
    """Every numeric #define and enum entry of the headers, by name."""
    found: Dict[str, Number] = {}
    for name in HEADERS:
        text = (include_dir / name).read_text()
        for pattern in (DEFINE, ENUM_ENTRY):
            found.update((key, _number(value)) for key, value in pattern.findall(text))
    return found


def module_text(constants: Dict[str, Number]) -> str:
    lines = ['"""The numbers of the library\'s C headers, written by the build."""']
    lines += [f"{name} = {value!r}" for name, value in sorted(constants.items())]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    include, output = map(Path, sys.argv[1:3])
    output.write_text(module_text(header_constants(include)))
