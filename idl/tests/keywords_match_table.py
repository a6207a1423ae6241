"""The IDL routines name the library's settings as its table does: CRIDCALC
takes one keyword for each row (its idl column), has the library check each
under the row's name, and CRIDCALC_SETTINGS builds the record's fields of
the rows the info record holds.

    python3 keywords_match_table.py <idl folder> <include/cridcalc>
"""
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python" / "cridcalc"))
from _header_constants import header_constants, settings_table  # noqa: E402


def main(idl: Path, include: Path) -> int:
    rows = settings_table(include, header_constants(include))
    routine = (idl / "cridcalc.pro").read_text()
    signature = re.search(r"^function cridcalc, sci, err, dq, time,(.*?)\n\s*compile_opt", routine, re.S | re.M).group(1)
    keywords = re.findall(r"([A-Z_]+)=", signature)
    checks = re.findall(r"cridcalc_library_check, path, '([A-Z_]+)', '([a-z_]+)'", routine)
    fields = re.findall(r"^\s*([a-z_]+): cridcalc_\w+_setting\('([A-Z_]+)'",
                        (idl / "cridcalc_settings.pro").read_text(), re.M)
    expected = [(row["idl"], row["name"]) for row in rows]
    problems = []
    if keywords[:len(rows)] != [idl_name for idl_name, _ in expected]:
        problems.append(f"CRIDCALC's setting keywords {keywords} are not the table's {expected}")
    if checks != expected:
        problems.append(f"CRIDCALC's library checks {checks} are not the table's {expected}")
    recorded = [(row["name"], row["idl"]) for row in rows if row["record"] == 1]
    if fields != recorded:
        problems.append(f"CRIDCALC_SETTINGS's fields {fields} are not the table's {recorded}")
    for problem in problems:
        print(problem)
    print(f"keywords_match_table: {3 - len(problems)} passed, {len(problems)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]), Path(sys.argv[2])))
