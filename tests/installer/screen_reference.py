"""screen_reference.py: the installer's progress screen as it must look once the verdict is
shown, composed by the tests themselves: the bands, boxes and texts of the layout, glyphs from
bare FreeType (freetype-py), RGB565 widened to 8 bits per channel by bit replication."""

import freetype

BAND = 0xF79E
MIDDLE = 0x033F
BOX = 0x9E7F
BLOCK = 0x07E0
TEXT = 0x0000

TITLE = "Start Installation...(rev:300071)"
SECOND = "Please do not turn off the power!"
COMPLETED = "Install Completed !"
FAILED = "Install Error! Please Reboot!"


def widen(value, bits):
    """A channel of `bits` bits to 8 bits, its top bits repeated below it."""
    out = value << (8 - bits)
    have = bits
    while have < 8:
        out |= out >> have
        have += bits
    return out & 0xFF


def rgb(colour):
    return (widen(colour >> 11 & 0x1F, 5), widen(colour >> 5 & 0x3F, 6), widen(colour & 0x1F, 5))


class Font:
    """The installer's font: 32 pixels, glyphs 10/11 as tall, 1-bit glyphs loaded with
    FT_LOAD_DEFAULT; the line metrics come from the untransformed size."""

    def __init__(self, path, size=32, aspect=(11, 10)):
        self.face = freetype.Face(path)
        self.face.set_pixel_sizes(0, size)
        a, b = aspect
        yy = ((b << 16) + a // 2) // a  # b/a in 16.16, rounded as FreeType divides
        self.face.set_transform(freetype.Matrix(0x10000, 0, 0, yy), freetype.Vector(0, 0))
        self.ascent = (self.face.size.ascender >> 6) + 1
        self.descent = (self.face.size.descender >> 6) - 1

    def glyph(self, char):
        code = ord(char)
        if self.face.get_char_index(code) == 0:
            code = 0x20
        self.face.load_char(code, freetype.FT_LOAD_DEFAULT)
        slot = self.face.glyph
        slot.render(freetype.FT_RENDER_MODE_MONO)
        bitmap = slot.bitmap
        buffer, pitch = bitmap.buffer, bitmap.pitch
        bits = [[buffer[r * pitch + c // 8] >> (7 - c % 8) & 1 for c in range(bitmap.width)]
                for r in range(bitmap.rows)]
        return slot.bitmap_left, slot.bitmap_top, bits, slot.advance.x >> 6


class Canvas:
    """A width x height picture of RGB565 values."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[0] * width for _ in range(height)]

    def rect(self, x, y, w, h, colour):
        for row in self.pixels[max(y, 0):min(y + h, self.height)]:
            row[max(x, 0):min(x + w, self.width)] = [colour] * (min(x + w, self.width) - max(x, 0))

    def text(self, font, x, y, w, h, text, colour=TEXT):
        """One line from the box's top left, left to right; glyph pixels outside the box are
        not drawn, and the line stops once the pen reaches the box's right edge."""
        left, top = max(x, 0), max(y, 0)
        right, bottom = min(x + w, self.width) - 1, min(y + h, self.height) - 1
        pen = x
        for char in text:
            bx, by, bits, advance = font.glyph(char)
            gx, gy = pen + bx, y + font.ascent - by
            for r, line in enumerate(bits):
                py = gy + r
                if top <= py <= bottom:
                    for c, on in enumerate(line):
                        if on and left <= gx + c <= right:
                            self.pixels[py][gx + c] = colour
            pen += advance
            if pen >= x + w - 1:
                break

    def rgb_rows(self):
        """Rows of 8-bit R, G, B values."""
        table = {}
        rows = []
        for row in self.pixels:
            out = []
            for p in row:
                if p not in table:
                    table[p] = rgb(p)
                out.extend(table[p])
            rows.append(out)
        return rows


def final_screen(font_path, height, failure_reason=None):
    """The last picture of an installation on a screen of `height` lines: the verdict in the
    message box; after a failure also the reason box and its text."""
    font = Font(font_path)
    c = Canvas(720, height)
    c.rect(0, 0, 720, 40, BAND)
    c.rect(0, 40, 720, height - 80, MIDDLE)
    c.rect(0, height - 40, 720, 40, BAND)
    c.rect(80, 80, 560, 100, BOX)
    if failure_reason is None:
        c.text(font, 100, 100, 500, 80, COMPLETED)
    else:
        c.text(font, 100, 100, 500, 80, FAILED)
        c.rect(10, 200, 700, 100, BOX)
        c.text(font, 20, 200, 700, 80, failure_reason)
    return c


def text_width(font_path, text):
    font = Font(font_path)
    return sum(font.glyph(ch)[3] for ch in text)
