#!/usr/bin/env python3
"""Builds the page's two variable TrueType fonts from the subset files of the npm package
@fontsource-variable/ubuntu-sans (weight and width axes): the Latin and Cyrillic subsets of one face are
joined into one font, since all subsets are cut from the same source and share glyph names.

Needs fontTools with Brotli (Debian: python3-fonttools, python3-brotli).
Usage: tools/make_ui_fonts.py PACKAGE_FOLDER [output folder]
  PACKAGE_FOLDER: the unpacked package (holding files/ and LICENSE), e.g. from `npm pack`.
"""
import shutil
import sys
from pathlib import Path

from fontTools.ttLib import TTFont

SUBSETS = ["latin", "latin-ext", "cyrillic", "cyrillic-ext"]
FACES = {"normal": "UbuntuSans-VF.ttf", "italic": "UbuntuSans-Italic-VF.ttf"}


def join(files):
    base = TTFont(files[0])
    for tag in base.keys():
        base[tag]  # read every table before the glyph order grows
    order = list(base.getGlyphOrder())
    have = set(order)
    cmap = base.getBestCmap()
    for extra_file in files[1:]:
        extra = TTFont(extra_file)
        for name in extra.getGlyphOrder():
            if name in have:
                continue
            have.add(name)
            order.append(name)
            base["glyf"].glyphs[name] = extra["glyf"][name]
            base["hmtx"].metrics[name] = extra["hmtx"].metrics[name]
            base["gvar"].variations[name] = extra["gvar"].variations.get(name, [])
        for code, name in extra.getBestCmap().items():
            cmap.setdefault(code, name)
    base.setGlyphOrder(order)
    base["glyf"].glyphOrder = order
    for table in base["cmap"].tables:
        if table.isUnicode():
            table.cmap = {c: n for c, n in cmap.items() if table.format != 4 or c <= 0xFFFF}
    # The horizontal metrics variations index glyphs by number; without them the advance widths vary through
    # the glyphs' phantom points, which the joined glyphs carry.
    del base["HVAR"]
    base.flavor = None
    return base


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    package = Path(sys.argv[1])
    out = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(__file__).resolve().parent.parent / "launcher/ui/fonts"
    out.mkdir(parents=True, exist_ok=True)
    for style, target in FACES.items():
        files = [package / "files" / f"ubuntu-sans-{s}-standard-{style}.woff2" for s in SUBSETS]
        join(files).save(out / target)
    shutil.copyfile(package / "LICENSE", out / "LICENSE_UBUNTU_UFL.txt")


if __name__ == "__main__":
    main()
