"""Checks of tools/subset_fonts.py: literal scanning, and the generated fonts'
coverage of every character the editor and control sources contain."""

import os
import sys
import tempfile
import unittest

from fontTools.ttLib import TTFont

SOURCE_DIR, ASSET_DIR = sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import subset_fonts  # noqa: E402


class LiteralScanning(unittest.TestCase):
    CASES = [
        ('auto t = u8"話し声";', "話し声"),
        ('auto t = juce::CharPointer_UTF8 ("\\xe6\\xad\\x8c");', "歌"),
        ('auto t = "\\xe6" "\\xb6\\x88";', "消"),
        ('auto t = "\\u58f0\\U00005B88";', "声守"),
        ('auto t = u8R"(雑音)";', "雑音"),
        ('auto t = "\\351";', ""),  # a lone byte is not a character
        ('// 減り方 in a comment still counts', "減り方"),
    ]

    def test_cases(self):
        for source, expected in self.CASES:
            with self.subTest(source=source):
                found = {c for c in subset_fonts.characters_in_source(source) if ord(c) > 0x7E}
                self.assertEqual(found, set(expected))

    def test_new_file_adds_its_characters(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "editor"))
            os.makedirs(os.path.join(root, "host"))
            with open(os.path.join(root, "editor", "Texts.cpp"), "w", encoding="utf-8") as f:
                f.write('const char* t = u8"鳥";')
            with open(os.path.join(root, "host", "Other.cpp"), "w", encoding="utf-8") as f:
                f.write('const char* t = u8"魚";')
            kept = subset_fonts.gather_characters(root)
            self.assertIn(ord("鳥"), kept)
            self.assertNotIn(ord("魚"), kept, "only the editor and control sources are scanned")
            for c in " ~·…°–":
                self.assertIn(ord(c), kept)


class GeneratedFonts(unittest.TestCase):
    FILES = {
        "NotoSansJP-Subset.ttf": ("Noto Sans CJK JP", "Regular", True),
        "NotoSansJP-Bold-Subset.ttf": ("Noto Sans CJK JP", "Bold", True),
        "JetBrainsMono-Regular.ttf": ("JetBrains Mono", "Regular", False),
        "JetBrainsMono-Bold-Subset.ttf": ("JetBrains Mono", "Bold", False),
    }

    def test_fonts_cover_the_interface(self):
        wanted = subset_fonts.gather_characters(os.path.join(SOURCE_DIR, "src"))
        for name, (family, style, all_chars) in self.FILES.items():
            with self.subTest(font=name):
                font = TTFont(os.path.join(ASSET_DIR, name))
                self.assertEqual(font.sfntVersion, "\x00\x01\x00\x00", "TrueType outlines")
                self.assertIn("glyf", font)
                self.assertEqual(font["name"].getDebugName(1), family)
                self.assertEqual(font["name"].getDebugName(2), style)
                cmap = font.getBestCmap()
                must = wanted if all_chars else [c for c in wanted if c < 0x7F or chr(c) in subset_fonts.SYMBOLS]
                missing = [chr(c) for c in must if c not in cmap]
                self.assertEqual(missing, [])
                if all_chars:
                    self.assertIn(ord("歌"), cmap)


if __name__ == "__main__":
    unittest.main()
