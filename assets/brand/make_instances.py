#!/usr/bin/python3
"""Makes static instances of the brand variable font, one per (size, weight, width) triple the
application uses, because Qt 6.4 cannot set font variation axes.

Usage: make_instances.py VARIABLE_FONT OUT_DIR TRIPLE...   (TRIPLE = size:weight:width)

Each instance sets "opsz" to the size clamped to 12...96, "wght" and "wdth" as given, and gets a
family name of its own, "Bricolage Grotesque Q <opsz> <wght> <wdth>", which brandFont looks up.
"""
import os
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer


def number(value):
    text = ("%.2f" % value).rstrip("0").rstrip(".")
    return text


def main():
    source, out_dir, triples = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out_dir, exist_ok=True)
    for triple in triples:
        size, weight, width = (float(v) for v in triple.split(":"))
        opsz = min(max(size, 12.0), 96.0)
        font = TTFont(source)
        static = instancer.instantiateVariableFont(font, {"opsz": opsz, "wght": weight, "wdth": width})
        family = "Bricolage Grotesque Q %s %s %s" % (number(opsz), number(weight), number(width))
        names = static["name"]
        for record in list(names.names):
            if record.nameID in (1, 4, 16, 17, 6, 3):
                names.removeNames(nameID=record.nameID)
        names.setName(family, 1, 3, 1, 0x409)
        names.setName("Regular", 2, 3, 1, 0x409)
        names.setName(family, 4, 3, 1, 0x409)
        names.setName(family.replace(" ", ""), 6, 3, 1, 0x409)
        names.setName(family + ";static", 3, 3, 1, 0x409)
        static.flavor = None
        target = os.path.join(out_dir, "brand-%s-%s-%s.ttf" % (number(opsz), number(weight), number(width)))
        static.save(target + ".tmp")
        os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
