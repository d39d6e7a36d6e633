#!/usr/bin/env python3
"""Fails where C++ code tests an object's type or class outside the kind vocabulary.

Every instance or type test of the package's modules belongs to the blocks of
`namespace qx::kind` (src/runtime/kinds.hpp and the kinds a module adds); everywhere else
it is a kind test. The sources are read with comments and string literals blanked and
matched as one text, so that a test split over lines, or naming its class through a
variable, a member pointer or a helper, is found all the same. A finding is printed as
file:line and the run fails.

    tools/check_kinds.py [ROOT]      ROOT: the directory of the sources (default src/)
"""

import bisect
import pathlib
import re
import sys

# Instance and type tests, as they may be written over the C API and the runtime.
TESTS = [
    re.compile(r"\bPyObject_TypeCheck\s*\("),
    re.compile(r"\bPyObject_Is(?:Instance|Subclass)\s*\("),
    re.compile(r"\bPyType_IsSubtype\s*\("),
    re.compile(r"\bis_instance\w*\s*\("),
    re.compile(r"\bPy_IS_TYPE\s*\("),
    # An exact type compared, also through a cast: `reinterpret_cast<PyObject*>(Py_TYPE(o))
    # == cls`, `(PyObject*)Py_TYPE(o) == cls`, either side of the comparison.
    re.compile(r"\bPy_TYPE\s*\((?:[^()]|\([^()]*\))*\)[\s)]*[!=]="),
    re.compile(r"[!=]=(?:\s|\(|\w+_cast\s*<[^<>;]*>\s*\(|\(\s*\w+\s*\*\s*\))*Py_TYPE\s*\("),
    # The C API's tests of a type of the package's own (LinExpr_Check, ...).
    re.compile(r"\b\w*(?:[Ee]xpr|Var|Constr)\w*_Check(?:Exact)?\s*\("),
    # A call of an is* function of NumPy, SciPy or the package, named by its interned name.
    re.compile(r"\bnames\s*\.\s*(is(?!finite\b|subdtype\b)[a-z]\w*)"),
]
# names.isfinite tests an array's values and names.issubdtype a dtype: neither tells an
# object's kind.

# The exact-type fast paths that stand outside the vocabulary: (file, function, reason).
ALLOWED = [
    ("runtime/ref.hpp", "is_instance",
     "the runtime's isinstance(), which the kinds are built from"),
    ("quorixpy/_common.cpp", "is_plain_array",
     "an exact ndarray takes the view of its buffer without a lookup; any other goes the "
     "Python way"),
    ("quorixpy/_buildaid.cpp", "index_set",
     "an exact int is range(n), as the Python code's `type(arg) is int`; a subclass is kept"),
    ("quorixpy/arrayform/attrlists.cpp", "is_exact_ndarray",
     "an exact ndarray of indexes or values is read by its buffer into one library call; any "
     "other array goes the Python way, which a subclass's indexing and conversions decide"),
    ("quorixpy/arrayform/attrlists.cpp", "has_own_idxarr",
     "a handle of the module's class itself, with the class's own _idxarr, reads its element "
     "numbers itself; a subclass's _idxarr() is called"),
    ("runtime/fields.hpp", "holds",
     "a field found on one type is read only from instances of that type itself; a subclass "
     "may define the attribute anew"),
    ("runtime/fields.hpp", "find",
     "a descriptor of the interpreter's own kinds, of the type or a base of it, is read as the "
     "interpreter reads it; any other goes the generic way"),
    ("runtime/fields.hpp", "native_lookup",
     "a type whose __getattribute__ is a native slot wrapper looks data descriptors up first; "
     "one of Python code goes the generic way"),
    ("quorixpy/arrayform/mlinexpr/sparse.cpp", "is_exactly",
     "a matrix of SciPy's own CSR or COO class is read by its arrays; a subclass may change "
     "what its conversions give"),
    ("quorixpy/arrayform/mlinexpr/multiplication.cpp", "holds_only",
     "cells of exactly the native expression type are summed by the gathering kernel; a "
     "subclass's arithmetic goes through its operators"),
]

VOCABULARY = "qx::kind"
DECLARED = re.compile(r"\bbool\s+$")

TOKEN = re.compile(
    r"""//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""",
    re.S,
)


def blanked(text):
    """The text with comments and literals replaced by spaces, newlines kept."""
    return TOKEN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


SIGNATURE = re.compile(r"([A-Za-z_][\w:~]*)\s*\([^{};]*\)[^(){};]*$")
NAMESPACE = re.compile(r"\bnamespace\s*([\w:]*)\s*$")
# A member of the vocabulary defined by its qualified name (`... qx::kind::scope = {`).
QUALIFIED = re.compile(r"\b" + re.escape("qx::kind::") + r"\w+\s*(?:=\s*|\([^{};]*\)[^(){};]*)$")


def opened(head):
    """(namespace, function) that a brace after `head` opens; either may be None."""
    if QUALIFIED.search(head):
        return VOCABULARY, None
    namespace = NAMESPACE.search(head)
    if namespace:
        return namespace.group(1), None
    function = SIGNATURE.search(head)
    return None, function.group(1) if function else None


def scopes(code):
    """The offsets of the braces, each with the scopes open after it, outermost first."""
    stack = []
    start = 0
    spans = []
    for i, c in enumerate(code):
        if c == "{":
            stack.append(opened(code[start:i]))
        elif c == "}":
            if stack:
                stack.pop()
        elif c != ";":
            continue
        spans.append((i, tuple(stack)))
        start = i + 1
    return spans


def context(spans, offset):
    """(inside the vocabulary, the outermost function's name) at `offset`."""
    at = bisect.bisect_left(spans, offset, key=lambda span: span[0])
    frames = spans[at - 1][1] if at else ()
    namespace = "::".join(ns for ns, _ in frames if ns)
    in_vocabulary = ("::" + namespace + "::").find("::" + VOCABULARY + "::") >= 0
    functions = [fn for ns, fn in frames if ns is None and fn]
    return in_vocabulary, functions[0] if functions else None


def findings(root):
    root = pathlib.Path(root)
    used = set()
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(root).as_posix()
        code = blanked(path.read_text())
        spans = scopes(code)
        for test in TESTS:
            for match in test.finditer(code):
                if DECLARED.search(code, 0, match.start()):
                    continue  # a helper's own declaration: its body and its calls are matched
                in_vocabulary, function = context(spans, match.start())
                if in_vocabulary:
                    continue
                allowed = [a for a in ALLOWED if a[:2] == (relative, function)]
                if allowed:
                    used.update(allowed)
                    continue
                line = code.count("\n", 0, match.start()) + 1
                text = " ".join(match.group(0).split())
                found.append(f"{path}:{line}: instance or type test outside the kind "
                             f"vocabulary ({text})")
    for relative, function, _ in ALLOWED:
        if (relative, function, _) not in used:
            found.append(f"{root / relative}: the allowed test in {function} is gone; drop "
                         f"its entry")
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else "src"
    found = findings(root)
    for finding in found:
        print(finding)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
