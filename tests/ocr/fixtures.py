"""Fixture files for the vantor-ocr tests and benchmark, made at run time.

Text pages are drawn with cairo (real fonts, a real text layer); the odd files
(encrypted, zero-page, broken TIFF frame, EXIF-rotated JPEG) are written byte
by byte so that each shows exactly the fault it is meant to show.
"""

import hashlib
import os
import re
import struct
import zlib

import cairo

SERIF = "DejaVu Serif"
SANS = "DejaVu Sans"
PROSE_SOURCE = "/usr/share/common-licenses/GPL-3"


def words(text):
    return re.findall(r"\w+", text.lower())


def word_accuracy(expected, got):
    """1 - word-level edit distance / number of expected words."""
    ref, hyp = words(expected), words(got)
    if not ref:
        return 1.0 if not hyp else 0.0
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return max(0.0, 1.0 - prev[-1] / len(ref))


# --- PDF pages drawn with cairo --------------------------------------------

def _set_font(ctx, family, size, bold=False):
    ctx.select_font_face(family, cairo.FONT_SLANT_NORMAL,
                         cairo.FONT_WEIGHT_BOLD if bold else cairo.FONT_WEIGHT_NORMAL)
    ctx.set_font_size(size)


def lines_pdf(path, pages, size=(595, 842)):
    """pages: list of pages, each a list of (x, y_top, text, font_size)."""
    surface = cairo.PDFSurface(path, *size)
    ctx = cairo.Context(surface)
    for page in pages:
        ctx.set_source_rgb(0, 0, 0)
        for x, y, text, font_size in page:
            _set_font(ctx, SANS, font_size)
            ctx.move_to(x, y + font_size)
            ctx.show_text(text)
        ctx.show_page()
    surface.finish()


def _wrap(ctx, text, width):
    lines, line = [], ""
    for word in text.split():
        trial = word if not line else line + " " + word
        if line and ctx.text_extents(trial).x_advance > width:
            lines.append(line)
            line = word
        else:
            line = trial
    if line:
        lines.append(line)
    return lines


def prose_paragraphs():
    with open(PROSE_SOURCE, encoding="utf-8") as f:
        text = f.read()
    paras = [" ".join(p.split()) for p in re.split(r"\n\s*\n", text)]
    return [p for p in paras if len(p.split()) >= 8]


def prose_pdf(path, page_count, font_size=11, size=(612, 792), lines_per_page=None):
    """Real prose, set ragged-right in a serif face; returns each page's text."""
    surface = cairo.PDFSurface(path, *size)
    ctx = cairo.Context(surface)
    _set_font(ctx, SERIF, font_size)
    margin, leading = 72, font_size * 1.35
    width = size[0] - 2 * margin
    lines = []
    for para in prose_paragraphs():
        lines.extend(_wrap(ctx, para, width))
        lines.append("")
    per_page = lines_per_page or int((size[1] - 2 * margin) // leading)
    texts = []
    pos = 0
    for _ in range(page_count):
        chunk = []
        for k in range(per_page):
            chunk.append(lines[(pos + k) % len(lines)])
        pos += per_page
        y = margin
        for line in chunk:
            y += leading
            if line:
                ctx.move_to(margin, y)
                ctx.show_text(line)
        ctx.show_page()
        texts.append("\n".join(chunk))
    surface.finish()
    return texts


# --- PDFs written by hand ----------------------------------------------------

def _write_pdf(path, objects, trailer_extra=b""):
    """objects: list of bytes bodies for objects 1..n; object 1 is the catalog."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for num, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R %s>>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, trailer_extra, xref)
    with open(path, "wb") as f:
        f.write(bytes(out))


def zero_page_pdf(path):
    _write_pdf(path, [b"<< /Type /Catalog /Pages 2 0 R >>",
                      b"<< /Type /Pages /Kids [] /Count 0 >>"])


def blank_pages_pdf(path, count, side=72):
    """count small empty pages sharing one page tree: quick to render and read."""
    kids = b" ".join(b"%d 0 R" % (3 + i) for i in range(count))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, count)]
    for _ in range(count):
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] >>" % (side, side))
    _write_pdf(path, objects)


def _rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


_PAD = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")


def encrypted_pdf(path, user_password=b"secret", owner_password=b"owner"):
    """A one-page PDF under the standard security handler (RC4, 40 bits, R2)
    that needs a user password to open."""
    file_id = hashlib.md5(path.encode()).digest()
    owner_key = hashlib.md5((owner_password + _PAD)[:32]).digest()[:5]
    o_value = _rc4(owner_key, (user_password + _PAD)[:32])
    perms = -4
    key = hashlib.md5((user_password + _PAD)[:32] + o_value +
                      struct.pack("<i", perms) + file_id).digest()[:5]
    u_value = _rc4(key, _PAD)

    def obj_key(num):
        return hashlib.md5(key + struct.pack("<I", num)[:3] + b"\x00\x00").digest()[:10]

    content = b"BT /F1 24 Tf 72 700 Td (Secret text) Tj ET"
    stream = _rc4(obj_key(4), content)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Filter /Standard /V 1 /R 2 /O <%s> /U <%s> /P %d >>" % (
            o_value.hex().encode(), u_value.hex().encode(), perms),
    ]
    _write_pdf(path, objects, b"/Encrypt 6 0 R /ID [<%s> <%s>] " % (
        file_id.hex().encode(), file_id.hex().encode()))


# --- raster images -------------------------------------------------------------

def text_gray(lines, width, height, font_size, family=SANS, origin=(40, 40)):
    """Draws lines of text black on white; returns (width, height, gray bytes)."""
    surface = cairo.ImageSurface(cairo.FORMAT_RGB24, width, height)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(1, 1, 1)
    ctx.paint()
    ctx.set_source_rgb(0, 0, 0)
    _set_font(ctx, family, font_size)
    x, y = origin
    for line in lines:
        y += font_size * 1.5
        ctx.move_to(x, y)
        ctx.show_text(line)
    surface.flush()
    data, stride = surface.get_data(), surface.get_stride()
    gray = bytearray(width * height)
    for row in range(height):
        src = data[row * stride: row * stride + width * 4]
        gray[row * width:(row + 1) * width] = src[1::4]  # green channel of BGRx
    return width, height, bytes(gray)


def rotate_cw(width, height, gray):
    """Rotates a gray image 90 degrees clockwise."""
    out = bytearray(width * height)
    for y in range(height):
        row = gray[y * width:(y + 1) * width]
        col = height - 1 - y
        out[col::height] = row
    return height, width, bytes(out)


def rotate_ccw(width, height, gray):
    w, h, g = rotate_cw(width, height, gray)
    w, h, g = rotate_cw(w, h, g)
    return rotate_cw(w, h, g)


def flip_lr(width, height, gray):
    rows = [gray[y * width:(y + 1) * width][::-1] for y in range(height)]
    return width, height, b"".join(rows)


def flip_tb(width, height, gray):
    rows = [gray[y * width:(y + 1) * width] for y in range(height)]
    return width, height, b"".join(reversed(rows))


def stored_for_orientation(tag, width, height, gray):
    """The pixels a camera stores for an upright picture when it records the
    EXIF orientation `tag`: the inverse of what a viewer does to show it
    (2 flip left-right, 3 turn 180, 4 flip top-bottom, 5 turn clockwise then
    flip left-right, 6 turn clockwise, 7 turn clockwise then flip top-bottom,
    8 turn counter-clockwise)."""
    img = (width, height, gray)
    ops = {1: [], 2: [flip_lr], 3: [rotate_cw, rotate_cw], 4: [flip_tb],
           5: [flip_lr, rotate_ccw], 6: [rotate_ccw], 7: [flip_tb, rotate_ccw], 8: [rotate_cw]}
    for op in ops[tag]:
        img = op(*img)
    return img


def png_file(path, width, height, gray):
    raw = b"".join(b"\x00" + gray[y * width:(y + 1) * width] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pixbuf_bytes(kind, width, height, gray, keys=(), values=()):
    """The grey image as an RGB file of `kind` ("jpeg", "bmp", "tiff", "png")
    written by GdkPixbuf's own encoders."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    rgb = bytes(b for v in gray for b in (v, v, v))
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(rgb), GdkPixbuf.Colorspace.RGB,
                                             False, 8, width, height, width * 3)
    ok, data = pixbuf.save_to_bufferv(kind, list(keys), list(values))
    assert ok
    return data


def jpeg_file(path, width, height, gray, orientation=None):
    """A baseline JPEG (through GdkPixbuf), with an EXIF orientation tag when given."""
    data = pixbuf_bytes("jpeg", width, height, gray, ["quality"], ["90"])
    assert data[:2] == b"\xff\xd8"
    if orientation is not None:
        tiff = (b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
                + struct.pack("<HHII", 0x0112, 3, 1, orientation) + struct.pack("<I", 0))
        body = b"Exif\x00\x00" + tiff
        data = data[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + data[2:]
    with open(path, "wb") as f:
        f.write(data)


def tiff_file(path, frames, broken=()):
    """Uncompressed 8-bit grey multi-page TIFF. frames: list of (w, h, gray).
    A frame whose index is in broken gets strip data that lies past the end of
    the file, so it cannot be decoded while the others can."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    ifd_offsets = []
    for index, (w, h, gray) in enumerate(frames):
        data_off = len(out)
        out += gray
        if len(out) % 2:
            out += b"\x00"
        if index in broken:
            data_off = 0x7FFF0000
        entries = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, 1), (262, 3, 1),
                   (273, 4, data_off), (277, 3, 1), (278, 4, h), (279, 4, w * h), (284, 3, 1)]
        ifd_offsets.append(len(out))
        out += struct.pack("<H", len(entries))
        for tag, kind, value in entries:
            if kind == 3:
                out += struct.pack("<HHIHH", tag, kind, 1, value, 0)
            else:
                out += struct.pack("<HHII", tag, kind, 1, value)
        out += b"\x00\x00\x00\x00"
    struct.pack_into("<I", out, 4, ifd_offsets[0])
    for prev, nxt in zip(ifd_offsets, ifd_offsets[1:]):
        count = struct.unpack_from("<H", out, prev)[0]
        struct.pack_into("<I", out, prev + 2 + 12 * count, nxt)
    with open(path, "wb") as f:
        f.write(bytes(out))


def gif_file(path, frames):
    """A GIF with one full-size frame per (w, h, gray) (same size each),
    grey palette, LZW with a clear code before the table grows."""
    w, h = frames[0][0], frames[0][1]
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0))
    for i in range(256):
        out += bytes((i, i, i))
    for _, _, gray in frames:
        out += b"\x21\xF9\x04\x00\x00\x00\x00\x00"
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        out += b"\x08"
        codes, clear, end = [], 256, 257
        for k, value in enumerate(gray):
            if k % 250 == 0:
                codes.append(clear)
            codes.append(value)
        codes.append(end)
        # 9-bit codes throughout: the table never grows past 258+250 entries.
        bits = bytearray()
        acc, nbits = 0, 0
        for c in codes:
            acc |= c << nbits
            nbits += 9
            while nbits >= 8:
                bits.append(acc & 0xFF)
                acc >>= 8
                nbits -= 8
        if nbits:
            bits.append(acc & 0xFF)
        for k in range(0, len(bits), 255):
            block = bits[k:k + 255]
            out += bytes((len(block),)) + block
        out += b"\x00"
    out += b"\x3B"
    with open(path, "wb") as f:
        f.write(bytes(out))


def ensure_dir(path):
    os.makedirs(path, exist_ok=True)
    return path


# --- small print: code listings, tables, 8-point text ---------------------------

MONO = "DejaVu Sans Mono"
CODE_SOURCES = ["/usr/lib/python3.11/textwrap.py", "/usr/lib/python3.11/argparse.py",
                "/usr/lib/python3.11/json/decoder.py", "/usr/lib/python3.11/shutil.py"]


def _code_lines():
    lines = []
    for path in CODE_SOURCES:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                lines.extend(line.rstrip().expandtabs(4) for line in f)
    return [line for line in lines if line.isascii()]


def _table_rows(rng, count):
    names = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
             "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"]
    units = ["ms", "kB", "MB", "pages", "lines", "runs"]
    rows = []
    for i in range(count):
        rows.append([f"{rng.choice(names)}_{rng.randrange(100)}", str(rng.randrange(1, 99999)),
                     f"{rng.uniform(0, 1000):.2f}", rng.choice(units),
                     f"{rng.randrange(1, 31):02d}.{rng.randrange(1, 13):02d}.20{rng.randrange(10, 27)}",
                     rng.choice(names).capitalize()])
    return rows


def small_print_pdf(path, page_count, seed=7, size=(612, 792)):
    """Pages of small print as documentation has them, in turn: a code
    listing (9-point monospace), a table of 8-point cells in six columns,
    two columns of 8-point prose, and a listing in 8-point monospace."""
    import random
    rng = random.Random(seed)
    surface = cairo.PDFSurface(path, *size)
    ctx = cairo.Context(surface)
    code = _code_lines()
    paras = prose_paragraphs()
    margin = 54
    code_pos, para_pos = rng.randrange(len(code)), rng.randrange(len(paras))
    for page in range(page_count):
        kind = page % 4
        ctx.set_source_rgb(0, 0, 0)
        if kind in (0, 3):
            font_size = 9 if kind == 0 else 8
            _set_font(ctx, MONO, font_size)
            leading = font_size * 1.25
            y = margin
            while y + leading < size[1] - margin:
                y += leading
                line = code[code_pos % len(code)][:100]
                code_pos += 1
                if line.strip():
                    ctx.move_to(margin, y)
                    ctx.show_text(line)
        elif kind == 1:
            _set_font(ctx, SANS, 8)
            columns = [margin, margin + 110, margin + 190, margin + 270, margin + 320, margin + 410]
            y = margin
            for row in _table_rows(rng, int((size[1] - 2 * margin) // 11)):
                y += 11
                for x, cell in zip(columns, row):
                    ctx.move_to(x, y)
                    ctx.show_text(cell)
        else:
            _set_font(ctx, SERIF, 8)
            leading, gap = 10, 18
            width = (size[0] - 2 * margin - gap) / 2
            lines = []
            while len(lines) < 2 * int((size[1] - 2 * margin) // leading):
                lines.extend(_wrap(ctx, paras[para_pos % len(paras)], width))
                para_pos += 1
            per_column = int((size[1] - 2 * margin) // leading)
            for column in range(2):
                y = margin
                for line in lines[column * per_column:(column + 1) * per_column]:
                    y += leading
                    ctx.move_to(margin + column * (width + gap), y)
                    ctx.show_text(line)
        ctx.show_page()
    surface.finish()


def word_f1(expected, got):
    """F1 of the multisets of words (lower-cased runs of letters and digits)."""
    from collections import Counter
    ref, hyp = Counter(words(expected)), Counter(words(got))
    if not ref and not hyp:
        return 1.0
    common = sum((ref & hyp).values())
    total = sum(ref.values()) + sum(hyp.values())
    return 2.0 * common / total if total else 0.0


# --- hostile files -------------------------------------------------------------

def many_frame_gif(path, frames, canvas=(10000, 10000)):
    """A GIF of `frames` one-pixel frames on a large canvas: small on disk,
    huge once composed."""
    w, h = canvas
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff")
    frame = (b"\x21\xF9\x04\x00\x00\x00\x00\x00" + b"\x2C" + struct.pack("<HHHHB", 0, 0, 1, 1, 0)
             + b"\x02\x02\x44\x01\x00")  # LZW, min code size 2: clear, 0, end
    out += frame * frames + b"\x3B"
    with open(path, "wb") as f:
        f.write(bytes(out))


def nested_forms_pdf(path, depth=40, then_text=None):
    """One page drawing form 1, which draws form 2 twice, and so on: 2^depth
    draws of a small square from a file of a few kilobytes. With then_text,
    a second, ordinary page shows that text."""
    kids = b"[3 0 R]" if then_text is None else b"[3 0 R %d 0 R]" % (5 + depth)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids %s /Count %d >>" % (kids, 1 if then_text is None else 2),
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /XObject << /X 5 0 R >> >> >>",
               b"<< /Length 5 >>\nstream\n/X Do\nendstream"]
    for i in range(depth):
        if i + 1 < depth:
            body = b"/X Do /X Do"
            resources = b"/Resources << /XObject << /X %d 0 R >> >>" % (6 + i)
        else:
            body, resources = b"0 0 1 1 re f", b""
        objects.append(b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] %s /Length %d >>\n"
                       b"stream\n%s\nendstream" % (resources, len(body), body))
    if then_text is not None:
        n = 5 + depth
        content = b"BT /F1 48 Tf 80 400 Td (%s) Tj ET" % then_text.encode()
        objects += [
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
            b"/Resources << /Font << /F1 %d 0 R >> >> >>" % (n + 1, n + 2),
            b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    _write_pdf(path, objects)


def claimed_count_pdf(path, text, count=100000):
    """One real page under a page tree whose /Count claims `count` pages."""
    content = b"BT /F1 48 Tf 80 400 Td (%s) Tj ET" % text.encode()
    _write_pdf(path, [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count %d /MediaBox [0 0 612 792] "
        b"/Resources << /Font << /F1 5 0 R >> >> >>" % count,
        b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"])
