#!/usr/bin/python3
"""Writes the module-definition (.def) file of the python3XX.dll symbols that
the Windows Python module's object files use, for dlltool to make an import
library from. No Windows Python is at hand to take its python3XX.lib from.

    python-import-def.py --nm NM --include DIR --dll python311.dll --out FILE OBJECT...

The symbols are the objects' undefined ones that belong to Python's C API:
names starting with Py or _Py, taken through their __imp_ form (the headers
declare the API dllimport). Every one must be declared PyAPI_FUNC or
PyAPI_DATA in the headers of DIR, i.e. exported by the DLL; anything else is
an error, so a binding that reaches for an internal symbol fails here and not
at import on a cell PC. Data symbols are marked DATA.
"""
import argparse
import pathlib
import re
import subprocess
import sys

API_NAME = re.compile(r"^_?Py[A-Za-z0-9_]*$")
# PyAPI_FUNC(type) name(  /  PyAPI_DATA(type) name;  (the type may nest parentheses)
DECLARATION = re.compile(r"\bPyAPI_(FUNC|DATA)\s*\(((?:[^()]|\([^()]*\))*)\)\s*([A-Za-z_][A-Za-z0-9_]*)")


def declared_api(include: pathlib.Path) -> dict:
    """name -> "FUNC" or "DATA", for everything the headers export."""
    api = {}
    for header in include.rglob("*.h"):
        text = header.read_text(encoding="utf-8", errors="replace")
        for kind, _, name in DECLARATION.findall(text):
            api[name] = kind
    return api


def undefined_symbols(nm: str, objects: list) -> set:
    out = subprocess.run([nm, "--undefined-only", "--format=posix", *objects],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        # "name U" lines; object headers ("file.obj:") have no type field
        if len(fields) >= 2 and fields[1] == "U":
            names.add(fields[0])
    return names


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--include", required=True, type=pathlib.Path)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()

    api = declared_api(args.include)
    used = set()
    for symbol in undefined_symbols(args.nm, args.objects):
        name = symbol.removeprefix("__imp_")
        if API_NAME.match(name):
            used.add(name)
    unknown = sorted(name for name in used if name not in api)
    if unknown:
        print(f"python-import-def: not exported by {args.dll} (no PyAPI_FUNC/PyAPI_DATA in "
              f"{args.include}): {' '.join(unknown)}", file=sys.stderr)
        return 1
    if not used:
        print("python-import-def: the objects use no Python symbol", file=sys.stderr)
        return 1

    lines = [f"LIBRARY {args.dll}", "EXPORTS"]
    lines += [f"  {name}{' DATA' if api[name] == 'DATA' else ''}" for name in sorted(used)]
    text = "\n".join(lines) + "\n"
    # Unchanged content keeps its time stamp: no relink when the set is the same.
    if not args.out.exists() or args.out.read_text() != text:
        args.out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
