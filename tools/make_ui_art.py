#!/usr/bin/env python3
"""Draws the launcher page's pictures (city, gate, robots, faces, news) as WebP files into launcher/ui/art.

Deterministic: the same script gives the same pixels. Needs Pillow with WebP support (Debian: python3-pil).
Usage: tools/make_ui_art.py [output folder]
"""
import math
import random
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter

STAGE_W, STAGE_H = 1920, 912
LEAN = 0.2

THEMES = {
    # c0, c1, soft, bar0, bar1
    "blue": ("#6fe6ff", "#2a5cff", "#cdd6ff", "#1f1158", "#11112d"),
    "winter": ("#dff6ff", "#6f9cff", "#eef4ff", "#243a78", "#131a3a"),
    "pink": ("#ffc670", "#ff3f93", "#ffd5e9", "#301257", "#15112d"),
    "green": ("#d8ff6a", "#0bb57f", "#c9f5e6", "#0c284e", "#0d172b"),
    "violet": ("#ff8df2", "#8038ff", "#e2d4ff", "#141150", "#0f112b"),
    "signal": ("#ff5bd0", "#5a1cff", "#e2d4ff", "#1a0f4a", "#0a0a24"),
    "yellow": ("#ffe9a6", "#ffa616", "#fff0cf", "#471741", "#1b1328"),
}

# w, h, centre x in file px (-x * 1.5 of the placement table), head rectangle, body colour, trim colour
BOTS = {
    "null": (610, 885, 219, (129, 14, 169, 214), "#e9edf5", "#2a5cff"),
    "prism": (880, 917, 517, (380, 14, 273, 261), "#f2d9ff", "#b5179e"),
    "relay": (955, 904, 518, (374, 12, 289, 294), "#f4f5f1", "#d7263d"),
    "ninja": (518, 901, 249, (67, 13, 345, 199), "#262c44", "#ff8df2"),
    "apex": (951, 913, 563, (473, 13, 180, 189), "#ffd98a", "#4a5270"),
    "winter": (951, 913, 563, (473, 13, 180, 189), "#f7fbff", "#6fe6ff"),
    "signal": (610, 885, 219, (129, 14, 169, 214), "#2b2f4a", "#ff5bd0"),
}
RIFLE_RIGHT = {"null", "signal"}
LOOKS, COLS = 17, 6


SS = 2  # drawings are made at twice the size and scaled down, for smooth edges


class Pen:
    """ImageDraw on a canvas SS times larger, taking coordinates of the final picture."""

    def __init__(self, img):
        self.draw = ImageDraw.Draw(img, "RGBA")

    @staticmethod
    def _pts(points):
        return [(x * SS, y * SS) for x, y in points]

    def polygon(self, points, **kw):
        self.draw.polygon(self._pts(points), **kw)

    def box(self, shape, rect, radius=0, width=0, **kw):
        x0, y0, x1, y1 = (v * SS for v in rect)
        if shape == "ellipse":
            self.draw.ellipse([x0, y0, x1, y1], width=width * SS, **kw)
        else:
            self.draw.rounded_rectangle([x0, y0, x1, y1], radius=radius * SS, width=width * SS, **kw)


def canvas(w, h, mode="RGBA"):
    return Image.new(mode, (w * SS, h * SS), (0, 0, 0, 0) if mode == "RGBA" else (0, 0, 0))


def shrink(img):
    return img.resize((img.width // SS, img.height // SS), Image.LANCZOS)


def rgb(hex_colour):
    hex_colour = hex_colour.lstrip("#")
    return tuple(int(hex_colour[i:i + 2], 16) for i in (0, 2, 4))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def vertical_gradient(size, top, bottom):
    w, h = size
    img = Image.new("RGB", size)
    draw = ImageDraw.Draw(img)
    for y in range(h):
        draw.line([(0, y), (w, y)], fill=mix(top, bottom, y / max(1, h - 1)))
    return img


def city(theme):
    c0, c1, soft, bar0, bar1 = (rgb(c) for c in THEMES[theme])
    img = vertical_gradient((STAGE_W, STAGE_H), bar1, mix(bar0, c1, 0.55))
    draw = ImageDraw.Draw(img, "RGBA")
    glow = Image.new("L", (STAGE_W, STAGE_H), 0)
    ImageDraw.Draw(glow).ellipse([300, 520, 1700, 1100], fill=150)
    img.paste(Image.new("RGB", img.size, c0), (0, 0), glow.filter(ImageFilter.GaussianBlur(120)).point(lambda v: v // 2))
    rnd = random.Random("city-" + theme)
    for layer, (shade, base, tall) in enumerate([(0.25, 760, 420), (0.5, 830, 330), (0.8, 900, 240)]):
        colour = mix(mix(bar1, c1, 0.35), bar1, shade)
        x = -rnd.randint(0, 80)
        while x < STAGE_W:
            bw = rnd.randint(60, 170)
            bh = rnd.randint(tall // 3, tall)
            draw.rectangle([x, base - bh, x + bw, STAGE_H], fill=colour)
            for wy in range(base - bh + 14, base - 10, 22):
                for wx in range(x + 10, x + bw - 12, 18):
                    if rnd.random() < 0.22 - layer * 0.05:
                        draw.rectangle([wx, wy, wx + 7, wy + 10], fill=(*soft, 150 - layer * 30))
            x += bw + rnd.randint(6, 40)
    if theme == "winter":
        for _ in range(260):
            x, y, r = rnd.randint(0, STAGE_W), rnd.randint(0, STAGE_H), rnd.choice((1, 2, 2, 3))
            draw.ellipse([x - r, y - r, x + r, y + r], fill=(255, 255, 255, 170))
    return img


def gate(theme):
    """A wall of leaning boards over the whole stage; the page clips it to the gate's band."""
    if theme is None:
        face, seam, light = (238, 241, 246), (196, 204, 218), (255, 255, 255)
    else:
        c0, c1, soft, _bar0, _bar1 = (rgb(c) for c in THEMES[theme])
        face, seam, light = c1, mix(c1, (10, 12, 30), 0.35), c0
    img = vertical_gradient((STAGE_W, STAGE_H), light, face)
    draw = ImageDraw.Draw(img, "RGBA")
    off = STAGE_H * LEAN
    for x in range(-400, STAGE_W + 400, 150):
        draw.polygon([(x + off, 0), (x + off + 8, 0), (x + 8, STAGE_H), (x, STAGE_H)], fill=seam)
    for y in range(120, STAGE_H, 190):
        draw.rectangle([0, y, STAGE_W, y + 6], fill=seam)
    if theme is not None:
        for x in range(-600, STAGE_W + 600, 420):
            draw.polygon([(x + off, 0), (x + off + 120, 0), (x + 120, STAGE_H), (x, STAGE_H)],
                         fill=(*light, 60))
    return img


def draw_head(pen, box, look, body, trim):
    """The head in a box (x, y, w, h) of the final picture; look from -1 (left of the window) to 1 (right)."""
    x, y, w, h = box
    dark = mix(body, (13, 17, 32), 0.45)
    pen.box("rect", [x + w * 0.47, y + h * 0.01, x + w * 0.53, y + h * 0.12], fill=trim)
    pen.box("ellipse", [x + w * 0.45, y, x + w * 0.55, y + h * 0.06], fill=(184, 245, 0))
    pen.box("rect", [x + w * 0.08, y + h * 0.1, x + w * 0.92, y + h * 0.94], radius=w * 0.2, fill=dark)
    pen.box("rect", [x + w * 0.1, y + h * 0.1, x + w * 0.9, y + h * 0.9], radius=w * 0.2, fill=body,
            outline=trim, width=max(2, round(w * 0.025)))
    pen.box("rect", [x + w * 0.1, y + h * 0.7, x + w * 0.9, y + h * 0.9], radius=w * 0.12,
            fill=(*mix(body, dark, 0.35), 255))
    vw, vh = w * 0.6, h * 0.22
    vx = x + w / 2 - vw / 2 + look * w * 0.13
    vy = y + h * 0.36
    pen.box("rect", [vx - 4, vy - 4, vx + vw + 4, vy + vh + 4], radius=vh / 2 + 4, fill=trim)
    pen.box("rect", [vx, vy, vx + vw, vy + vh], radius=vh / 2, fill=(13, 17, 32))
    eye = vh * 0.34
    for ex in (vx + vw * 0.3, vx + vw * 0.7):
        ex += look * vw * 0.12
        cy = vy + vh / 2
        # the glow is mixed into the visor here: a translucent pixel would let the stage show through the face
        glow = mix((13, 17, 32), (184, 245, 0), 60 / 255)
        pen.box("ellipse", [ex - eye * 1.6, cy - eye * 1.6, ex + eye * 1.6, cy + eye * 1.6], fill=glow)
        pen.box("ellipse", [ex - eye, cy - eye, ex + eye, cy + eye], fill=(184, 245, 0))
        pen.box("ellipse", [ex - eye * 0.35 + eye * 0.3, cy - eye * 0.6, ex + eye * 0.25 + eye * 0.3, cy],
                fill=(240, 255, 200))


def limb(pen, top, bottom, half_top, half_bottom, fill, edge):
    (x0, y0), (x1, y1) = top, bottom
    pen.polygon([(x0 - half_top, y0), (x0 + half_top, y0), (x1 + half_bottom, y1), (x1 - half_bottom, y1)],
                fill=fill, outline=edge)


def robot(name):
    w, h, cx, head, body_hex, trim_hex = BOTS[name]
    body, trim = rgb(body_hex), rgb(trim_hex)
    dark = mix(body, (13, 17, 32), 0.55)
    shade = mix(body, (13, 17, 32), 0.22)
    img = canvas(w, h)
    pen = Pen(img)
    hx, hy, hw, hh = head
    neck_x = hx + hw / 2
    shoulder_y = hy + hh + 18
    # slim enough to stand clear of the news cards and, on the report page, inside the window
    torso_w = min(w * 0.6, 240)
    tx = (neck_x + cx) / 2
    hip_y = h * 0.6
    pen.box("rect", [neck_x - 28, hy + hh - 16, neck_x + 28, shoulder_y + 12], radius=8, fill=dark)
    # legs
    for side in (-1, 1):
        lx = tx + side * torso_w * 0.2
        limb(pen, (lx, hip_y), (lx + side * 14, h * 0.8), 46, 38, shade, dark)
        limb(pen, (lx + side * 14, h * 0.8), (lx + side * 20, h - 48), 38, 34, body, dark)
        pen.box("rect", [lx + side * 14 - 34, h * 0.78, lx + side * 14 + 34, h * 0.8 + 26], radius=10, fill=trim)
        pen.box("rect", [lx - 60 + side * 22, h - 60, lx + 60 + side * 22, h - 2], radius=14, fill=dark)
    # torso: a lit front and a shaded side
    pen.polygon([(tx - torso_w / 2, shoulder_y), (tx + torso_w / 2, shoulder_y), (tx + torso_w * 0.36, hip_y),
                 (tx - torso_w * 0.36, hip_y)], fill=body, outline=dark)
    pen.polygon([(tx - torso_w / 2, shoulder_y), (tx - torso_w * 0.3, shoulder_y), (tx - torso_w * 0.2, hip_y),
                 (tx - torso_w * 0.36, hip_y)], fill=shade)
    pen.box("rect", [tx - torso_w * 0.3, shoulder_y + 36, tx + torso_w * 0.3, shoulder_y + 66], radius=6, fill=trim)
    pen.box("ellipse", [tx - 16, shoulder_y + 96, tx + 16, shoulder_y + 128], fill=(184, 245, 0))
    pen.box("rect", [tx - torso_w * 0.4, hip_y - 34, tx + torso_w * 0.4, hip_y + 6], radius=8, fill=dark)
    arm_y = shoulder_y + 14
    for side in (-1, 1):
        pen.box("rect", [tx + side * torso_w / 2 - 44, arm_y - 18, tx + side * torso_w / 2 + 44, arm_y + 50],
                radius=22, fill=trim)
    if name in RIFLE_RIGHT:
        muzzle = min(w - 2, cx + 322)
        limb(pen, (tx + torso_w / 2, arm_y + 40), (tx + torso_w / 2 + 40, arm_y + 150), 30, 26, shade, dark)
        pen.box("rect", [tx + 10, arm_y + 120, muzzle - 30, arm_y + 166], radius=10, fill=dark)
        pen.box("rect", [tx + 70, arm_y + 160, tx + 110, arm_y + 240], radius=8, fill=dark)
        pen.box("rect", [muzzle - 60, arm_y + 128, muzzle, arm_y + 158], radius=6, fill=trim)
        limb(pen, (tx - torso_w / 2, arm_y + 40), (tx + 20, arm_y + 150), 30, 26, body, dark)
    else:
        for side in (-1, 1):
            ax = tx + side * (torso_w / 2 + 18)
            limb(pen, (ax, arm_y + 30), (ax + side * 16, h * 0.42), 32, 28, shade, dark)
            limb(pen, (ax + side * 16, h * 0.42), (ax + side * 22, h * 0.56), 28, 26, body, dark)
            pen.box("ellipse", [ax + side * 22 - 30, h * 0.55, ax + side * 22 + 30, h * 0.61], fill=dark)
    draw_head(pen, head, 0.0, body, trim)
    sheet = canvas(hw * COLS, hh * math.ceil(LOOKS / COLS))
    spen = Pen(sheet)
    for i in range(LOOKS):
        look = i / (LOOKS - 1) * 2 - 1
        draw_head(spen, ((i % COLS) * hw, (i // COLS) * hh, hw, hh), look, body, trim)
    return shrink(img), shrink(sheet)


def face(name):
    _w, _h, _cx, _head, body_hex, trim_hex = BOTS[name]
    img = canvas(128, 128)
    draw_head(Pen(img), (8, 12, 112, 112), 0.0, rgb(body_hex), rgb(trim_hex))
    return shrink(img)


NEWS = {"squad": "blue", "signal": "signal", "royale": "yellow", "winter": "winter", "medic": "pink"}


def news(name):
    theme = NEWS[name]
    c0, c1, soft, bar0, bar1 = (rgb(c) for c in THEMES[theme])
    img = vertical_gradient((960, 600), mix(bar0, c1, 0.6), bar1)
    draw = ImageDraw.Draw(img, "RGBA")
    rnd = random.Random("news-" + name)
    for _ in range(14):
        x, y = rnd.randint(-100, 960), rnd.randint(-60, 600)
        s = rnd.randint(60, 260)
        draw.polygon([(x + s * 0.2, y), (x + s * 1.2, y), (x + s, y + s), (x, y + s)],
                     fill=(*rnd.choice((c0, c1, soft)), rnd.randint(40, 120)))
    draw.ellipse([330, 150, 630, 450], fill=(*c0, 90))
    head = canvas(200, 200)
    draw_head(Pen(head), (0, 0, 200, 200), rnd.uniform(-0.6, 0.6), soft, c1)
    head = shrink(head)
    img.paste(head, (380, 170), head)
    return img


def save(img, path, lossless=False):
    img.save(path, "WEBP", quality=82, method=6, lossless=lossless)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "launcher/ui/art"
    out.mkdir(parents=True, exist_ok=True)
    for theme in THEMES:
        save(city(theme), out / f"city_{theme}.webp")
        save(gate(theme), out / f"gate_{theme}.webp")
    save(gate(None), out / "gate_bare.webp")
    for name in BOTS:
        body, sheet = robot(name)
        save(body, out / f"bot_{name}.webp")
        save(sheet, out / f"bot_{name}_look.webp")
    for name in ("null", "prism", "relay", "ninja", "apex"):
        save(face(name), out / f"face_{name}.webp")
    for name in NEWS:
        save(news(name), out / f"news_{name}.webp")


if __name__ == "__main__":
    main()
