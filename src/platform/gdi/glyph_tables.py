#!/usr/bin/env python3
"""Writes glyph_tables.inc: the nearest code page 437 byte for characters the
code page lacks, the cell widths of characters, and the nearest ASCII of each
code page 437 byte. The code page itself is read from cp437.h, the character
data from Python's unicodedata. Run it again after changing either:
    python3 src/platform/gdi/glyph_tables.py > src/platform/gdi/glyph_tables.inc
"""
import os
import re
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))


def code_page():
    text = open(os.path.join(HERE, "cp437.h")).read()
    body = text[text.index("{", text.index("CP437_UNICODE")) + 1:text.index("};")]
    body = re.sub(r"//[^\n]*", "", body)
    values = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]+", body)]
    assert len(values) == 256
    return values


CP437 = code_page()
# Bytes a received stream can put into a cell: printable ASCII and the upper
# half (the control codes act, their pictures are never reached).
SHOWN = {c: b for b, c in enumerate(CP437) if 0x20 <= b < 0x7F or b >= 0x80}

# Box drawing: the arms of each piece and their weight (1 light, 2 double).
ARMS = ("UP", "DOWN", "LEFT", "RIGHT")


def box_arms(name):
    """{arm: weight} of a BOX DRAWINGS name, heavy as light; None if not a piece."""
    if not name.startswith("BOX DRAWINGS "):
        return None
    words = name[len("BOX DRAWINGS "):].split()
    if "DIAGONAL" in words:
        return None
    if "DASH" in words:  # "LIGHT DOUBLE DASH HORIZONTAL": DOUBLE counts dashes
        words = [w for w in words if w not in ("DOUBLE", "TRIPLE", "QUADRUPLE", "DASH")]
    arms, weight = {}, 1
    for group in " ".join(words).split(" AND "):
        parts = group.split()
        for w in parts:
            if w == "DOUBLE":
                weight = 2
            elif w in ("LIGHT", "HEAVY", "SINGLE"):
                weight = 1
        for w in parts:
            names = {"HORIZONTAL": ("LEFT", "RIGHT"), "VERTICAL": ("UP", "DOWN")}.get(w, (w,))
            for arm in names:
                if arm in ARMS:
                    arms[arm] = weight
    return arms or None


def box_nearest(arms):
    if len(arms) == 1:  # a half line: the whole line of its axis
        (arm, weight), = arms.items()
        arms = {"UP": weight, "DOWN": weight} if arm in ("UP", "DOWN") else \
               {"LEFT": weight, "RIGHT": weight}
    best = None
    for c, b in SHOWN.items():
        theirs = box_arms(unicodedata.name(chr(c), ""))
        if not theirs or set(theirs) != set(arms):
            continue
        cost = sum(abs(theirs[a] - arms[a]) for a in arms)
        if best is None or cost < best[0]:
            best = (cost, b)
    return best[1] if best else None


# Characters whose nearest glyph their decomposition does not give.
EXTRA = {
    "\u2018": "'", "\u2019": "'", "\u201A": "'", "\u201B": "'", "\u2032": "'", "\u2035": "'",
    "\u201C": '"', "\u201D": '"', "\u201E": '"', "\u201F": '"', "\u2033": '"', "\u2036": '"',
    "\u2039": "<", "\u203A": ">", "\u2010": "-", "\u2011": "-", "\u2012": "-", "\u2013": "-",
    "\u2014": "-", "\u2015": "-", "\u2212": "-", "\u2043": "-", "\u00AD": "-", "\u2026": ".",
    "\u2022": "\u2219", "\u2023": ">", "\u2027": "\u00B7", "\u22C5": "\u00B7", "\u2024": ".",
    "\u00D7": "x", "\u2217": "*", "\u2215": "/", "\u2216": "\\", "\u2223": "|", "\u223C": "~",
    "\u2044": "/", "\u2192": ">", "\u2190": "<", "\u2191": "^", "\u2193": "v", "\u21D2": ">",
    "\u21D0": "<", "\u21D1": "^", "\u21D3": "v", "\u25B2": "^", "\u25B3": "^", "\u25B4": "^",
    "\u25B5": "^", "\u25BC": "v", "\u25BD": "v", "\u25BE": "v", "\u25BF": "v", "\u25BA": ">",
    "\u25B6": ">", "\u25B8": ">", "\u25B9": ">", "\u25C4": "<", "\u25C0": "<", "\u25C2": "<",
    "\u25C3": "<", "\u25CF": "o", "\u25CB": "o", "\u25E6": "o", "\u25EF": "O", "\u25AA": "\u25A0",
    "\u25FC": "\u25A0", "\u25FE": "\u25A0", "\u2713": "\u221A", "\u2714": "\u221A",
    "\u2717": "x", "\u2718": "x", "\u2605": "*", "\u2606": "*", "\u203C": "!", "\u20AC": "E",
    "\u00A9": "c", "\u00AE": "R", "\u00A7": "S", "\u00B6": "P", "\u00A6": "|", "\u00A8": '"',
    "\u00B4": "'", "\u00B8": ",", "\u00AF": "-", "\u00A4": "*", "\u00B3": "3", "\u00B9": "1",
    "\u00BE": "\u00BD", "\u00D8": "O", "\u00F8": "o", "\u0110": "D", "\u0111": "d",
    "\u0141": "L", "\u0142": "l", "\u0131": "i", "\u0152": "O", "\u0153": "o", "\u00DE": "P",
    "\u00FE": "p", "\u00D0": "D", "\u00F0": "d", "\u0126": "H", "\u0127": "h", "\u0166": "T",
    "\u0167": "t", "\u0138": "k", "\u014A": "N", "\u014B": "n", "\u2260": "#", "\u2264": "\u2264",
    "\u2190": "<", "\u2194": "-", "\u2195": "|", "\u2303": "^", "\u2227": "^", "\u2228": "v",
    "\u2500": "\u2500", "\u2571": "/", "\u2572": "\\", "\u2573": "X", "\u2581": "_",
    "\u2582": "\u2584", "\u2583": "\u2584", "\u2585": "\u2584", "\u2586": "\u2588",
    "\u2587": "\u2588", "\u2589": "\u2588", "\u258A": "\u2588", "\u258B": "\u258C",
    "\u258D": "\u258C", "\u258E": "|", "\u258F": "|", "\u2594": "\u2580", "\u2595": "\u2590",
    "\u2596": "\u2584", "\u2597": "\u2584", "\u2598": "\u2580", "\u259D": "\u2580",
    "\u2599": "\u2588", "\u259B": "\u2588", "\u259C": "\u2588", "\u259F": "\u2588",
    "\u259A": "\u2592", "\u259E": "\u2592", "\u25A1": "\u25A0", "\u03BC": "\u00B5",
    "\u03A9": "\u03A9", "\u2126": "\u03A9", "\u03B2": "\u00DF", "\u220A": "\u03B5",
    "\u2208": "\u03B5", "\u2205": "\u03C6", "\u2300": "\u03C6", "\u2211": "\u03A3",
    "\u220F": "\u03C0", "\u2206": "\u0394", "\u0394": "\u03B4",
}


def nearest(c):
    ch = chr(c)
    if c in SHOWN:
        return SHOWN[c]
    if ch in EXTRA:
        target = ord(EXTRA[ch])
        if target in SHOWN:
            return SHOWN[target]
    name = unicodedata.name(ch, "")
    if "BOX DRAWINGS" in name and "ARC" in name:
        name = name.replace("ARC ", "")
    arms = box_arms(name)
    if arms:
        return box_nearest(arms)
    # The decomposition, its marks left out: a base letter, a plain space.
    base = "".join(x for x in unicodedata.normalize("NFKD", ch)
                   if not unicodedata.combining(x))
    if len(base) == 1 and ord(base) != c:
        if ord(base) in SHOWN:
            return SHOWN[ord(base)]
        if base in EXTRA and ord(EXTRA[base]) in SHOWN:
            return SHOWN[ord(EXTRA[base])]
    return None


def ranges(predicate, last=0x10FFFF):
    out, start = [], None
    for c in range(0, last + 2):
        inside = c <= last and predicate(c)
        if inside and start is None:
            start = c
        elif not inside and start is not None:
            out.append((start, c - 1))
            start = None
    return out


def zero_width(c):
    if c == 0xAD:
        return False
    ch = chr(c)
    cat = unicodedata.category(ch)
    return cat in ("Mn", "Me") or (cat == "Cf" and c >= 0x200) or 0x1160 <= c <= 0x11FF


def wide(c):
    return unicodedata.east_asian_width(chr(c)) in ("W", "F") and not zero_width(c)


ASCII_EXTRA = {
    0x2591: ".", 0x2592: ":", 0x2593: "#", 0x2588: "#", 0x2584: "_", 0x2580: "~",
    0x258C: "|", 0x2590: "|", 0x25A0: "#", 0x2302: "^", 0x2310: "-", 0x00AC: "-",
    0x00A1: "!", 0x00BF: "?", 0x00AB: "<", 0x00BB: ">", 0x00A2: "c", 0x00A3: "L",
    0x00A5: "Y", 0x20A7: "P", 0x0192: "f", 0x00AA: "a", 0x00BA: "o", 0x00BD: "/",
    0x00BC: "/", 0x00E6: "e", 0x00C6: "E", 0x00DF: "s", 0x03B1: "a", 0x0393: "G",
    0x03C0: "p", 0x03A3: "S", 0x03C3: "s", 0x00B5: "u", 0x03C4: "t", 0x03A6: "F",
    0x0398: "O", 0x03A9: "O", 0x03B4: "d", 0x221E: "8", 0x03C6: "f", 0x03B5: "e",
    0x2229: "n", 0x2261: "=", 0x00B1: "+", 0x2265: ">", 0x2264: "<", 0x2320: "|",
    0x2321: "|", 0x00F7: "/", 0x2248: "~", 0x00B0: "o", 0x2219: ".", 0x00B7: ".",
    0x221A: "v", 0x207F: "n", 0x00B2: "2", 0x00A0: " ",
    # the pictures of the control codes
    0x263A: "o", 0x263B: "o", 0x2665: "v", 0x2666: "*", 0x2663: "*", 0x2660: "*",
    0x2022: "*", 0x25D8: "#", 0x25CB: "o", 0x25D9: "#", 0x2642: "o", 0x2640: "o",
    0x266A: "d", 0x266B: "d", 0x263C: "*", 0x25BA: ">", 0x25C4: "<", 0x2195: "|",
    0x203C: "!", 0x00B6: "P", 0x00A7: "S", 0x25AC: "_", 0x21A8: "|", 0x2191: "^",
    0x2193: "v", 0x2192: ">", 0x2190: "<", 0x221F: "L", 0x2194: "-", 0x25B2: "^",
    0x25BC: "v",
}


def ascii_of(c):
    if c < 0x80:
        return chr(c) if 0x20 <= c < 0x7F else " "
    if c in ASCII_EXTRA:
        return ASCII_EXTRA[c]
    arms = box_arms(unicodedata.name(chr(c), ""))
    if arms:
        if set(arms) == {"LEFT", "RIGHT"}:
            return "=" if 2 in arms.values() else "-"
        if set(arms) == {"UP", "DOWN"}:
            return "|"
        return "+"
    base = "".join(x for x in unicodedata.normalize("NFKD", chr(c))
                   if not unicodedata.combining(x))
    if len(base) == 1 and 0x20 <= ord(base) < 0x7F:
        return base
    return "?"


def c_char(ch):
    return "'\\''" if ch == "'" else "'\\\\'" if ch == "\\" else "'" + ch + "'"


def main():
    out = sys.stdout
    out.write("// Generated by glyph_tables.py from cp437.h and the Unicode %s data: do not edit.\n"
              % unicodedata.unidata_version)
    out.write("// clang-format off\n")
    pairs = []
    for c in range(0x80, 0x30000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        b = nearest(c)
        if b is not None:
            pairs.append((c, b))
    out.write("// Characters at or above 0x80 and the byte that shows each, by character.\n")
    out.write("constexpr NearestGlyph NEAREST_GLYPHS[] = {\n")
    for i in range(0, len(pairs), 6):
        out.write("   " + "".join(" {0x%04X, 0x%02X}," % p for p in pairs[i:i + 6]) + "\n")
    out.write("};\n")
    for name, pred in (("WIDE_CHARACTERS", wide), ("ZERO_WIDTH_CHARACTERS", zero_width)):
        rs = ranges(pred)
        out.write("constexpr CharacterRange %s[] = {\n" % name)
        for i in range(0, len(rs), 5):
            out.write("   " + "".join(" {0x%04X, 0x%04X}," % r for r in rs[i:i + 5]) + "\n")
        out.write("};\n")
    out.write("// The nearest ASCII of each code page 437 byte.\n")
    out.write("constexpr char OEM_ASCII[256] = {\n")
    for i in range(0, 256, 16):
        out.write("   " + "".join(" " + c_char(ascii_of(CP437[b])) + "," for b in range(i, i + 16))
                  + "\n")
    out.write("};\n")
    out.write("// clang-format on\n")


main()
