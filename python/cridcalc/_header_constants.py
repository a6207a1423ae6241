"""The numbers of the library's C headers (flag bits, setting codes,
limits, status and role codes) and its table of settings
(settings.def), read from the headers themselves so that the package never
holds a copy of its own.

Run as a script by the build, it writes them as a module:

    python3 _header_constants.py <include/cridcalc> <_constants.py>
"""
import ast
import re
import sys
from pathlib import Path
from typing import Any, Dict, List, Union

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


SETTING_COLUMNS = ("name", "type", "form", "fallback", "zero", "low", "high", "record", "keyword", "option",
                   "python", "idl", "help")
COMMENT = re.compile(r"/\*.*?\*/|^#.*?$", re.S | re.M)
# A row's start, then its cells: quoted strings (which may hold commas and
# parentheses) or plain tokens, up to the closing parenthesis.
ROW_START = re.compile(r"\b(CRIDCALC_SETTING|CRIDCALC_CHOICE)\(")
CELL = re.compile(r'\s*("(?:[^"\\]|\\.)*"|[^,)"]+?)\s*([,)])')


def _value(text: str, constants: Dict[str, Number]) -> Any:
    """A cell of the table: a string, a number or a header's constant;
    a type or form name stays a name."""
    if text.startswith('"'):
        return ast.literal_eval(text)
    if text in constants:
        return constants[text]
    try:
        return _number(text)
    except ValueError:
        try:
            return float(text.rstrip("f"))
        except ValueError:
            return text


def settings_table(include_dir: Path, constants: Dict[str, Number]) -> List[Dict[str, Any]]:
    """The rows of settings.def in order, each a dict of its columns, a
    CHOICE setting with its {name: code} choices."""
    text = COMMENT.sub("", (include_dir / "settings.def").read_text())
    rows: List[Dict[str, Any]] = []
    for start in ROW_START.finditer(text):
        cells, at, end = [], start.end(), ","
        while end == ",":
            cell = CELL.match(text, at)
            if cell is None:
                raise ValueError(f"settings.def: cannot read the row at {text[start.start():at + 20]!r}")
            cells.append(_value(cell.group(1), constants))
            at, end = cell.end(), cell.group(2)
        if start.group(1) == "CRIDCALC_SETTING":
            rows.append(dict(zip(SETTING_COLUMNS, cells), choices={}))
        else:
            setting, name, code = cells
            next(r for r in rows if r["name"] == setting)["choices"][name] = code
    return rows


def module_text(constants: Dict[str, Number], settings: List[Dict[str, Any]]) -> str:
    lines = ['"""The numbers of the library\'s C headers and its table of settings, written by the build."""']
    lines += [f"{name} = {value!r}" for name, value in sorted(constants.items())]
    lines += [f"SETTINGS = {settings!r}"]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    include, output = map(Path, sys.argv[1:3])
    found = header_constants(include)
    output.write_text(module_text(found, settings_table(include, found)))
