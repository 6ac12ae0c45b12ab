#!/usr/bin/env python3
"""Turns hand-written function numbers into the row identifiers of names/fnNN.def.

    tools/fnrows.py [tree]        (default: the tree this script sits in)

Older code wrote a traced function's number twice: as a row of names/fnNN.def
and as a constant in its unit (`constexpr u16 kFnGetMem = 3;`,
`XTR_FUNCTION(23, kFnGetMem)`, `XTR_FUNCTION(23, 0xb1)`, ...).  The rows now
generate identifiers (`fn23::xcsGetMem`, inc/xcsfn.h) and code names the row:
`XTR_FUNCTION(fn23::xcsGetMem)`, `xcsPDCR(23, fn23::xcsGetMem, ...)`.  This
script makes that change in a tree written the old way, and may be run again
after a merge brings in more such code:

1. rows written as XFN(index, "name") become XFN(index, name), or
   XFN_TEXT(index, "text") when the text is no identifier;
2. XTR_FUNCTION(component, number) becomes XTR_FUNCTION(fnNN::name), and a
   number after a component (23, 24, kComp, ...) in a call becomes fnNN::name,
   the number being a literal or a constant of the unit or of an internal
   header;
3. constants that nothing uses any more are deleted.

What it cannot resolve it lists (file:line and why); those are fixed by
hand.  It writes only files under lib/ and names/; it is idempotent.
"""
import os
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
names_dir = root / "lib/cs/names"
ident = re.compile(r"[A-Za-z_]\w*$")

# 1. Rows.
rows = {}
for f in sorted(names_dir.glob("fn*.def")):
    comp = int(f.stem[2:])
    text = f.read_text()

    def conv(m):
        idx, name = int(m.group(1), 0), m.group(2)
        if ident.match(name):
            return f"XFN({idx}, {name})"
        return f'XFN_TEXT({idx}, "{name}")'

    new = re.sub(r'^XFN\((\d\w*),\s*"([^"]*)"\)', conv, text, flags=re.M)
    if new != text:
        f.write_text(new)
    rows[comp] = {}
    for m in re.finditer(r"^XFN(?:_ALSO)?\((\d+),\s*(\w+)\)", new, re.M):
        rows[comp].setdefault(int(m.group(1)), m.group(2))

problems = []

# Constants: name -> value, gathered per file from the file itself and the
# internal headers it includes.
const_re = re.compile(r"\b((?:k[A-Z]\w*|xcsFN_\w+|\w+COMPONENT))\s*=\s*(0x[0-9a-fA-F]+|\d+)\b")
decl_re = re.compile(r"^[ \t]*(?:static |inline )*constexpr\s+u(?:16|32)\s+(.*?);[^\n]*\n"
                     r"|^(?://[^\n]*[Ff]unction[^\n]*\n)?enum\s*(?:\w+\s*)?(?::\s*u(?:16|32)\s*)?\{(.*?)\};[^\n]*\n",
                     re.M | re.S)


def constants_of(path, seen=None):
    seen = seen or set()
    if path in seen or not path.exists():
        return {}
    seen.add(path)
    text = path.read_text()
    found = {}
    for inc in re.findall(r'#include "([^"]+)"', text):
        for base in (path.parent, root / "lib/cs", root / "lib/cs/unix"):
            if (base / inc).exists():
                found.update(constants_of(base / inc, seen))
                break
    for d in decl_re.finditer(text):
        for m in const_re.finditer(d.group(1) or d.group(2)):
            found[m.group(1)] = int(m.group(2), 0)
    # namespace-qualified uses (xini::kFnGetOpt) resolve to the bare name
    return found


def resolve(tok, consts):
    tok = tok.strip()
    tok = re.sub(r"^\w+::", "", tok)
    if re.fullmatch(r"0x[0-9a-fA-F]+|\d+", tok):
        return int(tok, 0)
    return consts.get(tok)


calls_with_numbers = ("xcsPDCR", "xcsImpersonateThreadAndPDCR", "xcsReportError", "xtr_data",
                      "xtr_data_detail", "xtr_data_api", "xtr_message", "xcsRecord\\w*", "record\\w*",
                      )
sources = [p for p in (root / "lib").rglob("*") if p.suffix in (".cpp", ".h")
           and p.name != "xcsfn.h"]
comp_tok = r"(?:\d+|(?:\w+::)?(?:kComp\w*|k\w*Component|\w+COMPONENT))"
num_tok = r"(?:(?:\w+::)?(?:kFn\w+|xcsFN_\w+|k[A-Z]\w*)|0x[0-9a-fA-F]+|\d+)"
sym_tok = r"(?:\w+::)?(?:kFn\w+|xcsFN_\w+|k[A-Z]\w*)"
converted = set()  # constants that now have their row's name

# The component each constant is used with, so that a constant passed alone
# (xstTakeSetLock(scb, kFnCreateInSP)) can be named too.
paired = {}
for path in sources:
    for m in re.finditer(rf"[(,]\s*({comp_tok})\s*,\s*({sym_tok})\b", path.read_text()):
        comp = resolve(m.group(1), constants_of(path))
        key = re.sub(r"^\w+::", "", m.group(2))
        if comp is not None:
            paired.setdefault((path, key), set()).add(comp)
            paired.setdefault(("any", key), set()).add(comp)

for path in sources:
    text = path.read_text()
    consts = constants_of(path)

    def lineno(pos):
        return text.count("\n", 0, pos) + 1

    def row_for(comp_s, num_s, pos):
        comp = resolve(comp_s, consts)
        num = resolve(num_s, consts)
        if comp is None or num is None:
            problems.append(f"{path.relative_to(root)}:{lineno(pos)}: cannot resolve {comp_s}, {num_s}")
            return None
        name = rows.get(comp, {}).get(num)
        if name is None:
            problems.append(f"{path.relative_to(root)}:{lineno(pos)}: no row {comp}.{num}")
            return None
        if not re.fullmatch(r"0x[0-9a-fA-F]+|\d+", num_s.strip()):
            converted.add(re.sub(r"^\w+::", "", num_s.strip()))
        return f"fn{comp:02d}::{name}"

    def conv_trace(m):
        r = row_for(m.group(1), m.group(2), m.start())
        return f"XTR_FUNCTION({r})" if r else m.group(0)

    new = re.sub(rf"XTR_FUNCTION\(\s*({comp_tok})\s*,\s*({num_tok})\s*\)", conv_trace, text)

    def conv_call(m):
        r = row_for(m.group(2), m.group(3), m.start())
        return f"{m.group(1)}{m.group(2)}, {r}" if r else m.group(0)

    callee = "|".join(calls_with_numbers)
    new = re.sub(rf"(\b(?:{callee})\(\s*)({comp_tok})\s*,\s*({num_tok})\b(?!\s*[&|])", conv_call, new)

    # A symbolic number after a component anywhere else (helpers of a unit).
    def conv_pair(m):
        r = row_for(m.group(2), m.group(3), m.start())
        return f"{m.group(1)}{m.group(2)}, {r}" if r else m.group(0)

    new = re.sub(rf"([(,]\s*)({comp_tok})\s*,\s*({sym_tok})\b", conv_pair, new)

    # A constant passed alone, outside its declaration.
    def conv_alone(m):
        key = re.sub(r"^\w+::", "", m.group(1))
        comps = paired.get((path, key)) or paired.get(("any", key), set())
        if os.environ.get("FNDEBUG") and key == os.environ["FNDEBUG"]: print("DBG", path, comps, key in consts)
        if len(comps) != 1 or key not in consts:
            return m.group(0)
        if not key.startswith(("kFn", "xcsFN_")) and key not in converted:
            return m.group(0)
        name = rows.get(next(iter(comps)), {}).get(consts[key])
        return f"fn{next(iter(comps)):02d}::{name}" if name else m.group(0)

    out = []
    for line in new.split("\n"):
        if not re.search(r"constexpr\s+u(16|32)|^\s+k\w+ = \d", line):
            line = re.sub(rf"(?<![\w:])({sym_tok})\b(?!\s*=)", conv_alone, line)
        out.append(line)
    new = "\n".join(out)
    if new != text:
        path.write_text(new)

# 3. Unused constants.
all_text = {p: p.read_text() for p in sources}
for path in sources:
    text = all_text[path]
    changed = text
    for d in list(decl_re.finditer(text)):
        names_in = [m.group(1) for m in const_re.finditer(d.group(1) or d.group(2))]
        if not names_in or not all(n.startswith(("kFn", "xcsFN_")) for n in names_in):
            continue
        scope = all_text.items() if path.suffix == ".h" else [(path, text)]
        used = [n for n in names_in
                if any(re.search(rf"\b{n}\b", t) and (p != path or len(re.findall(rf"\b{n}\b", t)) > 1)
                       for p, t in scope)]
        if not used:
            changed = changed.replace(d.group(0), "", 1)
    if changed != text:
        path.write_text(changed)
        all_text[path] = changed

for path in sources:
    for i, line in enumerate(all_text[path].splitlines(), 1):
        if re.search(r"\b(kFn\w+|xcsFN_\w+)\b", line):
            problems.append(f"{path.relative_to(root)}:{i}: still uses a constant: {line.strip()}")

print("\n".join(problems) if problems else "all converted")
