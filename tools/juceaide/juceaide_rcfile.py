#!/usr/bin/env python3
"""Stands in for JUCE's juceaide helper in Windows cross-builds, where the
only command the build runs is `rcfile` (the version resource of a target).
Debian's prebuilt juceaide needs a newer glibc than Debian 12 has, and the
package carries no sources to build it from.

usage: juceaide_rcfile.py rcfile INFO_FILE OUT_RC
"""
import os
import sys


def read_info(path):
    """JUCE's target information: records split by 0x1e, key and value by 0x1f."""
    text = open(path, encoding="utf-8").read()
    info = {}
    for record in text.split("\x1e"):
        if "\x1f" in record:
            key, value = record.split("\x1f", 1)
            info[key] = value
    return info


def quoted(text):
    return text.replace("\\", "\\\\").replace('"', '""')


def rc_text(info):
    version = info.get("VERSION", "1.0.0")
    numbers = [int(p) if p.isdigit() else 0 for p in version.split(".")][:4]
    numbers += [0] * (4 - len(numbers))
    name = info.get("PROJECT_NAME") or info.get("EXECUTABLE_NAME", "")
    fields = [("CompanyName", info.get("COMPANY_NAME", "")),
              ("FileDescription", info.get("PLUGIN_DESCRIPTION") or name),
              ("FileVersion", version),
              ("ProductName", name),
              ("ProductVersion", version)]
    values = "".join(f'      VALUE "{k}", "{quoted(v)}\\0"\n' for k, v in fields if v)
    return ("#pragma code_page(65001)\n\n"
            "#ifdef JUCE_USER_DEFINED_RC_FILE\n"
            " #include JUCE_USER_DEFINED_RC_FILE\n"
            "#else\n\n"
            "#undef  WIN32_LEAN_AND_MEAN\n#define WIN32_LEAN_AND_MEAN\n#include <windows.h>\n\n"
            "VS_VERSION_INFO VERSIONINFO\n"
            f"FILEVERSION  {','.join(map(str, numbers))}\n"
            f"PRODUCTVERSION  {','.join(map(str, numbers))}\n"
            "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904E4\"\n    BEGIN\n"
            f"{values}"
            "    END\n  END\n\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1252\n  END\nEND\n\n"
            "#endif\n")


def main(argv):
    if len(argv) != 4 or argv[1] != "rcfile":
        print(f"juceaide stand-in: only 'rcfile INFO OUT' is supported, got {argv[1:]}", file=sys.stderr)
        return 1
    text = rc_text(read_info(argv[2]))
    tmp = argv[3] + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
