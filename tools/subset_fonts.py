#!/usr/bin/python3
"""Builds the four embedded interface fonts from the installed Debian fonts.

Each font is cut down with fontTools' subsetter (the engine behind pyftsubset)
to printable ASCII, a few symbols and every non-ASCII character that appears in
a string literal (or anywhere else) in the editor and control sources, so a new
text can never miss its glyphs. CFF outlines (Noto Sans CJK) are converted to
TrueType outlines so that every output is a plain TrueType file.

Usage: subset_fonts.py --sources <repo>/src --out-dir <dir>
"""

import argparse
import os
import re
import sys

from fontTools import subset
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTCollection, TTFont, newTable

NOTO_DIRS = ["/usr/share/fonts/opentype/noto"]
JETBRAINS_DIRS = ["/usr/share/fonts/truetype/jetbrains-mono"]

# (output file, font file, face name (name ID 4) inside a collection or None)
FONTS = [
    ("NotoSansJP-Subset.ttf", NOTO_DIRS, "NotoSansCJK-Regular.ttc", "Noto Sans CJK JP"),
    ("NotoSansJP-Bold-Subset.ttf", NOTO_DIRS, "NotoSansCJK-Bold.ttc", "Noto Sans CJK JP Bold"),
    ("JetBrainsMono-Regular.ttf", JETBRAINS_DIRS, "JetBrainsMono-Regular.ttf", None),
    ("JetBrainsMono-Bold-Subset.ttf", JETBRAINS_DIRS, "JetBrainsMono-Bold.ttf", None),
]

SYMBOLS = "\u00b7\u2026\u00b0\u2013"  # · … ° –
TEXT_DIRS = ["editor", "ui"]
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")

# A C++ string literal with an optional encoding prefix; raw strings separately.
RAW_LITERAL = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\((.*?)\)\1"', re.S)
LITERAL = re.compile(r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"')
ADJACENT = re.compile(r'"\s*(?:u8|u|U|L)?"')
SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "a": "\a", "b": "\b",
                  "f": "\f", "v": "\v", "\\": "\\", "'": "'", '"': '"', "?": "?"}


def decode_literal(body):
    """Decodes a literal's escapes; byte escapes are joined and read as UTF-8."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 >= len(body):
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            if m:
                out.append(int(m.group(0), 16) & 0xFF)
                i += 2 + len(m.group(0))
                continue
        elif e in "uU":
            n = 4 if e == "u" else 8
            digits = body[i + 2:i + 2 + n]
            if re.fullmatch(r"[0-9a-fA-F]{%d}" % n, digits):
                out += chr(int(digits, 16)).encode("utf-8", "surrogatepass")
                i += 2 + n
                continue
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
            continue
        elif e in SIMPLE_ESCAPES:
            out += SIMPLE_ESCAPES[e].encode("utf-8")
            i += 2
            continue
        out += e.encode("utf-8")
        i += 2
    return out.decode("utf-8", "ignore")


def characters_in_source(text):
    chars = set(ch for ch in text if ord(ch) > 0x7E)  # literal UTF-8 text anywhere
    for m in RAW_LITERAL.finditer(text):
        chars.update(m.group(2))
    # Join adjacent literals so an escaped UTF-8 sequence split across them survives.
    joined = ADJACENT.sub("", text)
    for m in LITERAL.finditer(joined):
        chars.update(decode_literal(m.group(1)))
    return chars


def gather_characters(source_root):
    chars = set(chr(c) for c in range(0x20, 0x7F)) | set(SYMBOLS)
    for sub in TEXT_DIRS:
        top = os.path.join(source_root, sub)
        for folder, _, files in os.walk(top):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        chars |= characters_in_source(f.read())
    return sorted(ord(c) for c in chars if ord(c) >= 0x20 and c != "\ufffd" and not 0xD800 <= ord(c) < 0xE000)


def find_file(dirs, name):
    for d in dirs:
        path = os.path.join(d, name)
        if os.path.isfile(path):
            return path
    sys.exit("subset_fonts: %s not found in %s (install fonts-noto-cjk and fonts-jetbrains-mono)" % (name, dirs))


def face_index(path, face_name):
    collection = TTCollection(path, lazy=True)
    for index, font in enumerate(collection.fonts):
        if font["name"].getDebugName(4) == face_name:
            return index
    sys.exit("subset_fonts: face '%s' not found in %s" % (face_name, path))


def cff_to_truetype(font):
    """Replaces CFF outlines with quadratic TrueType outlines."""
    order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyf = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = {}
    for name in order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, 1.0, reverse_direction=True))
        glyf.glyphs[name] = pen.glyph()
    font["loca"] = newTable("loca")
    font["glyf"] = glyf
    for tag in ("CFF ", "VORG"):
        if tag in font:
            del font[tag]
    for glyph in glyf.glyphs.values():
        glyph.recalcBounds(glyf)
    glyf.compile(font)

    hmtx = font["hmtx"]
    for name, glyph in glyf.glyphs.items():
        advance = hmtx.metrics[name][0]
        hmtx.metrics[name] = (advance, getattr(glyph, "xMin", 0) if glyph.numberOfContours else 0)

    maxp = newTable("maxp")
    maxp.tableVersion = 0x00010000
    for field in ("maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs", "maxInstructionDefs",
                  "maxStackElements", "maxSizeOfInstructions", "maxComponentElements"):
        setattr(maxp, field, 0)
    maxp.maxZones = 1
    maxp.numGlyphs = len(order)
    font["maxp"] = maxp
    maxp.recalc(font)

    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = order
    font["head"].glyphDataFormat = 0
    font.sfntVersion = "\x00\x01\x00\x00"


def make_font(source, face, codepoints, out_path):
    options = subset.Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.glyph_names = False
    options.desubroutinize = True
    options.font_number = face_index(source, face) if face else -1
    font = subset.load_font(source, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=codepoints)
    subsetter.subset(font)
    if "CFF " in font:
        cff_to_truetype(font)
    tmp = out_path + ".tmp"
    font.save(tmp)
    font.close()
    TTFont(tmp).close()  # must read back
    os.replace(tmp, out_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", required=True, help="the repository's src folder")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--list", action="store_true", help="print the characters kept and exit")
    args = parser.parse_args()

    codepoints = gather_characters(args.sources)
    if args.list:
        print("".join(chr(c) for c in codepoints))
        return
    os.makedirs(args.out_dir, exist_ok=True)
    for out_name, dirs, file_name, face in FONTS:
        make_font(find_file(dirs, file_name), face, codepoints, os.path.join(args.out_dir, out_name))


if __name__ == "__main__":
    main()
