"""Reads values from a vexilor settings file (the format `vexilor -g` writes).

The workflow needs two settings before any run starts: whether the species
table is written (Output/bEnableChart) and the m/z tolerance that the
cross-run table borrows (PatternMatching/fMaximumMassToChargeError). The
reader follows the program's grammar: entries `name = value`, blocks in
braces, no quoting, no comments, the first of repeated names wins, numbers
read like C's atof and strtol(base 0), a missing entry reads as 0.
"""

import re

MAX_DEPTH = 30

_FLOAT = re.compile(
    r"[ \t\n\v\f\r]*([+-]?)(0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?\d+)?"
    r"|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf(?:inity)?|nan)",
    re.IGNORECASE)
_INT = re.compile(r"[ \t\n\v\f\r]*([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)")


class SettingsError(Exception):
    pass


def parse(text):
    """The entries of a settings text: a list of (name, value, children)."""
    # The whole file is the body of an invisible outermost block.
    text = "{" + text + "}\n"
    entries, _ = _parse_value(text, 0, MAX_DEPTH + 1)
    return entries[1]


def _parse_value(text, i, allowance):
    end = i
    while end < len(text) and text[end] not in "\n\r{}":
        end += 1
    value = text[i:end].strip(" \t")
    if end == len(text) or text[end] != "{":
        return (value, []), end
    if allowance == 0:
        raise SettingsError("blocks nested more than %d deep" % MAX_DEPTH)
    children, j = _parse_lines(text, end + 1, allowance - 1)
    if j >= len(text):
        raise SettingsError("a block is not closed before the end of the file")
    return (value, children), j + 1


def _parse_lines(text, i, allowance):
    children = []
    while True:
        while i < len(text) and text[i] in " \t\n\r":
            i += 1
        if i >= len(text) or text[i] == "}":
            return children, i
        end = i
        while end < len(text) and text[end] not in "\n\r=}":
            end += 1
        name = text[i:end].rstrip(" \t")
        if not name:
            raise SettingsError("a line has no name before '='")
        if end < len(text) and text[end] == "=":
            (value, grandchildren), i = _parse_value(text, end + 1, allowance)
        else:
            value, grandchildren, i = "", [], end
        children.append((name, value, grandchildren))


def find(entries, path):
    """The value text of Section/key, or None when an entry is missing."""
    value = None
    for name in path.split("/"):
        for entry in entries:
            if entry[0] == name:
                value, entries = entry[1], entry[2]
                break
        else:
            return None
    return value


def as_double(text):
    m = _FLOAT.match(text or "")
    if not m:
        return 0.0
    number = m.group(2)
    if number[:2] in ("0x", "0X"):
        # C reads hexadecimal floating-point text; an exponent is optional there.
        value = float.fromhex(number if "p" in number.lower() else number + "p0")
    else:
        value = float(number)
    return -value if m.group(1) == "-" else value


def as_int(text):
    m = _INT.match(text or "")
    if not m:
        return 0
    digits = m.group(2)
    if digits[:2] in ("0x", "0X"):
        value = int(digits, 16)
    elif digits.startswith("0"):
        value = int(digits, 8)
    else:
        value = int(digits)
    return -value if m.group(1) == "-" else value


def load(path):
    """The entries of a settings file; SettingsError names what is wrong."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise SettingsError("cannot read settings file [%s]: %s" % (path, e.strerror)) from e
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        # Bytes map to characters one to one, as the program reads them.
        return parse(data.decode("latin-1"))
    except SettingsError as e:
        raise SettingsError("settings file [%s]: %s" % (path, e)) from e
