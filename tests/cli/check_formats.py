#!/usr/bin/python3
"""`velloris auto` on every image format it reads, checked against an independent decoding.

    check_formats.py VELLORIS SAMPLE.png

The fixtures are made here at test time from the bundled sample page and the real pictures that
python3-skimage ships: each is written by Pillow (or by hand, or joined by tiffcp) in one format
and kind (grey, RGB, palette, 16-bit, 1-bit, alpha, several pages). The grey the tool gave the
driver is read back from its report (the "grey input" picture, shrunk as documented when the
page is larger than a thumbnail) and compared with the documented conversion applied here, with numpy, to Pillow's own decoding of the same file:
Rec. 601 luma rounded, the high byte of 16-bit samples, 0 and 255 for 1-bit, a palette through
its colours, alpha over white. The binarized raw file must be the threshold rule on that grey,
and the summary's otsu column Otsu's threshold computed here (scikit-image), as t = 255 - g.
Each file cut short must be refused with a message naming it, and nothing written.
"""
import csv
import os
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import zlib

import numpy as np
from lxml import etree
from PIL import Image
from skimage import data
from skimage.filters import threshold_otsu

from thumbnails import thumbnail

XHTML = "{http://www.w3.org/1999/xhtml}"


def grey_of(rgb, alpha=None):
    """The documented conversion, in whole numbers: 1000 x luma, over white, rounded once."""
    rgb = rgb.astype(np.int64)
    luma1000 = 299 * rgb[..., 0] + 587 * rgb[..., 1] + 114 * rgb[..., 2]
    a = np.full(luma1000.shape, 255, np.int64) if alpha is None else alpha.astype(np.int64)
    scaled = luma1000 * a + 255000 * (255 - a)
    return ((2 * scaled + 255000) // 510000).astype(np.uint8)


def expected_grey(image):
    """Pillow's decoding of one frame, turned into grey by the documented rules."""
    mode = image.mode
    if mode in ("L", "RGB") and "transparency" in image.info:
        image = image.convert("RGBA")  # a tRNS key: the pixels that match it are transparent
        mode = image.mode
    if mode == "L":
        return np.asarray(image, np.uint8)
    if mode == "1":
        return np.where(np.asarray(image), 255, 0).astype(np.uint8)
    if mode in ("I;16", "I;16B", "I"):
        return (np.asarray(image).astype(np.uint32) >> 8).astype(np.uint8)
    if mode == "LA":
        la = np.asarray(image)
        return grey_of(np.dstack([la[..., 0]] * 3), la[..., 1])
    if mode == "P":
        has_alpha = "transparency" in image.info
        image = image.convert("RGBA" if has_alpha else "RGB")
        mode = image.mode
    if mode == "RGBA":
        rgba = np.asarray(image)
        return grey_of(rgba[..., :3], rgba[..., 3])
    if mode == "RGBa":
        return grey_of_premultiplied(np.asarray(image))
    if mode == "RGB":
        return grey_of(np.asarray(image))
    raise AssertionError("fixture mode not handled: " + mode)


def grey_of_premultiplied(rgba):
    """Colour already multiplied by its alpha over white: luma + 255 - a, rounded half up."""
    rgba = rgba.astype(np.int64)
    luma1000 = 299 * rgba[..., 0] + 587 * rgba[..., 1] + 114 * rgba[..., 2]
    return np.minimum(255, (luma1000 + 1000 * (255 - rgba[..., 3]) + 500) // 1000).astype(np.uint8)


def scaled(values, most):
    """Samples of 0..most on 0..255, v x 255 / most rounded half up."""
    return ((2 * values.astype(np.int64) * 255 + most) // (2 * most)).astype(np.uint8)


def chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def write_png16(path, grey16):
    """A 16-bit grey PNG written here with zlib, so that no library decides the samples."""
    h, w = grey16.shape
    rows = b"".join(b"\0" + grey16[y].astype(">u2").tobytes() for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write_grey_png(path, grey, depth, key=None):
    """A grey PNG of `depth` bits, with a tRNS key when one is given, written here with zlib."""
    h, w = grey.shape
    if depth == 16:
        rows = [grey[y].astype(">u2").tobytes() for y in range(h)]
    else:
        per_byte = 8 // depth
        padded = np.zeros((h, -(-w // per_byte) * per_byte), np.uint8)
        padded[:, :w] = grey
        groups = padded.reshape(h, -1, per_byte).astype(np.uint16)
        packed = np.zeros(groups.shape[:2], np.uint16)
        for i in range(per_byte):
            packed |= groups[..., i] << (8 - depth * (i + 1))
        rows = [packed[y].astype(np.uint8).tobytes() for y in range(h)]
    trns = chunk(b"tRNS", struct.pack(">H", key)) if key is not None else b""
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, 0, 0, 0, 0)) + trns
                + chunk(b"IDAT", zlib.compress(b"".join(b"\0" + r for r in rows)))
                + chunk(b"IEND", b""))


def set_tiff_tag(path, tag, value):
    """Sets a SHORT tag of one value in each directory of a little-endian TIFF."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        assert data[:2] == b"II"
        at = struct.unpack_from("<I", data, 4)[0]
        while at:
            count = struct.unpack_from("<H", data, at)[0]
            for n in range(count):
                entry = at + 2 + 12 * n
                if struct.unpack_from("<H", data, entry)[0] == tag:
                    struct.pack_into("<H", data, entry + 8, value)
            at = struct.unpack_from("<I", data, at + 2 + 12 * count)[0]
        f.seek(0)
        f.write(data)


def raw_tiff(width, height, bits, samples, photometric, data, colormap=None, more=()):
    """An uncompressed little-endian TIFF of one strip, its samples as given, written here;
    `more` adds (tag, SHORT, value) entries."""
    tags = [(256, 4, [width]), (257, 4, [height]), (258, 3, [bits] * samples), (259, 3, [1]),
            (262, 3, [photometric]), (273, 4, [0]), (277, 3, [samples]), (278, 4, [height]),
            (279, 4, [len(data)])]
    if colormap is not None:
        tags.append((320, 3, list(colormap)))
    tags += [(tag, 3, [value]) for tag, value in more]
    tags.sort()
    ifd_size = 2 + 12 * len(tags) + 4
    extra = bytearray()
    entries = b""
    for tag, kind, values in tags:
        packed = b"".join(struct.pack("<H" if kind == 3 else "<I", v) for v in values)
        if tag == 273:
            strip_entry = len(entries)
        if len(packed) <= 4:
            entries += struct.pack("<HHI", tag, kind, len(values)) + packed.ljust(4, b"\0")
        else:
            entries += struct.pack("<HHII", tag, kind, len(values), 8 + ifd_size + len(extra))
            extra += packed
    data_at = 8 + ifd_size + len(extra)
    entries = entries[:strip_entry + 8] + struct.pack("<I", data_at) + entries[strip_entry + 12:]
    return (b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(tags)) + entries + b"\0" * 4
            + bytes(extra) + data)


def bmp_file(width, height, bits, compression, pixel_data, palette=b"", masks=None):
    """A BMP with a 40-byte header (and bit-field masks after it when given), bottom-up."""
    extra = b"".join(struct.pack("<I", m) for m in masks) if masks else b""
    offset = 14 + 40 + len(extra) + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(pixel_data),
                       11811, 11811, len(palette) // 4, 0)
    return (b"BM" + struct.pack("<IHHI", offset + len(pixel_data), 0, 0, offset) + info + extra
            + palette + pixel_data)


def bmp16(fields, masks, compression):
    """A 16-bit BMP of (r, g, b) fields as the masks place them; rows padded to 4 bytes."""
    h, w = fields[0].shape
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    pixel = sum(f.astype(np.uint32) << s for f, s in zip(fields, shifts)).astype("<u2")
    row_bytes = (w * 2 + 3) // 4 * 4
    data = b"".join(pixel[y].tobytes().ljust(row_bytes, b"\0") for y in range(h - 1, -1, -1))
    return bmp_file(w, h, 16, compression, data, masks=masks if compression == 3 else None)


def rle_bmp(indices, palette_rgb, bits):
    """An RLE8 or RLE4 BMP of these palette indices: runs where a row repeats a value, pixels
    as they are (absolute mode) where it does not, each row ended by an end of line."""
    h, w = indices.shape
    out = bytearray()
    for y in range(h - 1, -1, -1):
        row = [int(v) for v in indices[y]]
        x = 0
        while x < w:
            run = 1
            while x + run < w and run < 255 and row[x + run] == row[x]:
                run += 1
            if run >= 3 or w - x < 3:
                value = row[x] | (row[x] << 4) if bits == 4 else row[x]
                out += bytes([run, value])
                x += run
                continue
            n = 3
            while x + n < w and n < 254 and not (x + n + 2 < w and
                                                 row[x + n] == row[x + n + 1] == row[x + n + 2]):
                n += 1
            if bits == 4 and n % 2:
                # Pillow 9.4 reads an odd count of RLE4 pixels as one fewer: even counts only.
                n = n + 1 if x + n < w else n - 1
            if n < 3:
                out += bytes([1, row[x] | (row[x] << 4) if bits == 4 else row[x]])
                x += 1
                continue
            group = row[x:x + n]
            if bits == 4:
                if len(group) % 2:
                    group = group + [0]
                payload = bytes(group[i] << 4 | group[i + 1] for i in range(0, len(group), 2))
            else:
                payload = bytes(group)
            out += bytes([0, n]) + payload + (b"\0" if len(payload) % 2 else b"")
            x += n
        out += b"\0\0"
    out += b"\0\1"
    palette = b"".join(bytes([b, g, r, 0]) for r, g, b in palette_rgb)
    return bmp_file(w, h, bits, 1 if bits == 8 else 2, bytes(out), palette=palette)


def make_read_right_fixtures(folder, astronaut, coffee, camera, rng):
    """The kinds once read wrong or refused: each with its grey from numpy by the rules, checked
    against Pillow's decoding where Pillow reads the kind."""
    fixtures = []

    def add(name, data_or_none, expected):
        path = os.path.join(folder, name)
        if data_or_none is not None:
            with open(path, "wb") as f:
                f.write(data_or_none)
        fixtures.append((name, path, [expected], None))
        return path

    # Grey PNG with a tRNS key at every depth: the matching pixels are white (transparent over
    # white), the others keep their grey. At 8 bits the key is also one no pixel has.
    for depth in (1, 2, 4, 8, 16):
        most = (1 << depth) - 1
        raw = (camera[:40, :50].astype(np.uint32) * most // 255).astype(np.uint16)
        key = int(raw[5, 5])
        grey = scaled(raw, most) if depth != 16 else (raw >> 8).astype(np.uint8)
        name = f"grey{depth}-trns.png"
        write_grey_png(os.path.join(folder, name), raw, depth, key)
        add(name, None, np.where(raw == key, 255, grey).astype(np.uint8))
        if depth == 8:
            with Image.open(os.path.join(folder, name)) as check:
                assert np.array_equal(expected_grey(check), fixtures[-1][2][0]), name
            write_grey_png(os.path.join(folder, "grey8-trns-unused.png"), raw, 8,
                           int(np.setdiff1d(np.arange(256), raw)[0]))
            add("grey8-trns-unused.png", None, raw.astype(np.uint8))
    # RGB PNG with a tRNS key, and a GIF with a transparent index: Pillow applies both.
    key_colour = tuple(int(v) for v in astronaut[10, 10])
    path = os.path.join(folder, "astronaut-trns.png")
    Image.fromarray(astronaut).save(path, transparency=key_colour)
    with Image.open(path) as decoded:
        add("astronaut-trns.png", None, expected_grey(decoded))
    assert np.count_nonzero(np.all(astronaut == key_colour, axis=2)) > 0
    path = os.path.join(folder, "coffee-transparent.gif")
    indexed = Image.fromarray(coffee).convert("P", palette=Image.ADAPTIVE, colors=64)
    common = int(np.bincount(np.asarray(indexed).reshape(-1)).argmax())
    indexed.save(path, transparency=common, optimize=False)
    with Image.open(path) as decoded:
        assert decoded.info.get("transparency") == common
        assert np.count_nonzero(np.asarray(decoded) == common) > 100
        add("coffee-transparent.gif", None, expected_grey(decoded))

    # RGBA TIFF, unassociated alpha (as Pillow writes it) and associated (premultiplied), in
    # strips, tiles and separate planes (tiffcp keeps the samples); planar RGB without alpha.
    alpha = np.tile(np.linspace(0, 255, astronaut.shape[1]).astype(np.uint8),
                    (astronaut.shape[0], 1))
    rgba = np.dstack([astronaut, alpha])
    path = os.path.join(folder, "astronaut-alpha.tif")
    Image.fromarray(rgba).save(path)
    with Image.open(path) as decoded:
        assert decoded.mode == "RGBA"
        unassociated = expected_grey(decoded)
    assert np.array_equal(unassociated, grey_of(astronaut, alpha))
    add("astronaut-alpha.tif", None, unassociated)
    premultiplied = np.dstack([(astronaut.astype(np.uint32) * alpha[..., None] + 127) // 255,
                               alpha]).astype(np.uint8)
    path = os.path.join(folder, "astronaut-premultiplied.tif")
    Image.fromarray(premultiplied).save(path)
    set_tiff_tag(path, 338, 1)  # ExtraSamples: associated alpha
    associated = grey_of_premultiplied(premultiplied)
    with Image.open(path) as decoded:
        # Pillow takes the alpha as associated and divides it out again (to within one).
        assert decoded.tag_v2.get(338) == (1,)
        pillow = np.asarray(decoded).astype(np.float64)
        a = np.maximum(alpha, 1)[..., None]
        undone = np.minimum(255, premultiplied[..., :3] * 255.0 / a)
        assert np.array_equal(pillow[..., 3], alpha)
        assert np.all((np.abs(pillow[..., :3] - undone) <= 1) | (alpha[..., None] == 0))
    add("astronaut-premultiplied.tif", None, associated)
    path = os.path.join(folder, "coffee.tif")
    Image.fromarray(coffee).save(path)
    with Image.open(path) as decoded:
        coffee_grey = expected_grey(decoded)
    for name, source, options, expected in (
            ("alpha-tiled.tif", "astronaut-alpha.tif", ["-t", "-w", "32", "-l", "16"],
             unassociated),
            ("alpha-tiled-deflate.tif", "astronaut-alpha.tif",
             ["-t", "-w", "64", "-l", "64", "-c", "zip"], unassociated),
            ("premultiplied-planar.tif", "astronaut-premultiplied.tif", ["-p", "separate"],
             associated),
            ("coffee-planar-lzw.tif", "coffee.tif", ["-p", "separate", "-c", "lzw"], coffee_grey),
            ("coffee-planar-tiled.tif", "coffee.tif", ["-p", "separate", "-t"], coffee_grey)):
        path = os.path.join(folder, name)
        subprocess.run(["tiffcp", *options, os.path.join(folder, source), path], check=True)
        add(name, None, expected)

    # TIFF kinds once read by Leptonica, now by the reader's own libtiff decoding: 16-bit RGB,
    # 4-bit grey, 2-bit palette (its 16-bit colour map through the high byte), min-is-white.
    deep = (astronaut[:20, :30].astype(np.uint32) * 257 + 100).astype(np.uint16)
    add("rgb16.tif", raw_tiff(30, 20, 16, 3, 2, deep.astype("<u2").tobytes()),
        grey_of((deep >> 8).astype(np.uint8)))
    nibbles = (camera[:20, :30] >> 4).astype(np.uint8)
    packed = (nibbles[:, 0::2] << 4 | nibbles[:, 1::2]).astype(np.uint8)
    add("grey4.tif", raw_tiff(30, 20, 4, 1, 1, packed.tobytes()), nibbles * 17)
    indices = (camera[:20, :32] >> 6).astype(np.uint8)
    crumbs = (indices[:, 0::4] << 6 | indices[:, 1::4] << 4 | indices[:, 2::4] << 2
              | indices[:, 3::4]).astype(np.uint8)
    colours = np.array([[200, 30, 40], [10, 220, 90], [250, 250, 5], [0, 0, 255]], np.uint32)
    colormap = np.concatenate([colours[:, c] * 256 + 77 for c in range(3)])
    path = add("palette2.tif", raw_tiff(32, 20, 2, 1, 3, crumbs.tobytes(), colormap),
               grey_of(colours.astype(np.uint8))[indices])
    with Image.open(path) as decoded:
        assert np.array_equal(expected_grey(decoded), fixtures[-1][2][0]), path
    white = camera[:20, :30]
    path = add("miniswhite.tif", raw_tiff(30, 20, 8, 1, 0, white.tobytes()), 255 - white)
    with Image.open(path) as decoded:
        assert np.array_equal(expected_grey(decoded), 255 - white), path
    fixtures += tiff_sign_and_orientation_fixtures(folder, astronaut, camera)

    # 16-bit BMP: RGB555 (no bit fields, and with them) and RGB565, with pure red in it, whose
    # Rec. 601 grey is 76. Each field scales to 0..255 rounded half up (Pillow truncates, so its
    # decoding is compared with that).
    for name, masks, compression in (("rgb555.bmp", (0x7C00, 0x03E0, 0x001F), 0),
                                     ("rgb555-fields.bmp", (0x7C00, 0x03E0, 0x001F), 3),
                                     ("rgb565.bmp", (0xF800, 0x07E0, 0x001F), 3)):
        mosts = [m >> ((m & -m).bit_length() - 1) for m in masks]
        fields = [(astronaut[:60, :45, c].astype(np.uint32) * most // 255) for c, most in
                  zip(range(3), mosts)]
        fields[0][0, :9], fields[1][0, :9], fields[2][0, :9] = mosts[0], 0, 0  # pure red
        channels = np.dstack([scaled(f, most) for f, most in zip(fields, mosts)])
        expected = grey_of(channels)
        assert np.all(expected[0, :9] == 76)
        path = add(name, bmp16(fields, masks, compression), expected)
        with Image.open(path) as decoded:
            truncated = np.dstack([(f * 255 // most) for f, most in zip(fields, mosts)])
            assert np.array_equal(np.asarray(decoded.convert("RGB")), truncated), name

    # RLE8 and RLE4 BMP: runs of a repeated index and indices as they are.
    for bits in (8, 4):
        colours = 1 << bits
        palette = [tuple(int(v) for v in rng.integers(0, 256, 3)) for _ in range(colours)]
        indices = (coffee[:50, :70, 0].astype(np.uint32) * colours // 256).astype(np.uint8)
        indices[10:20, :] = 3  # long runs
        lookup = grey_of(np.array(palette, np.uint8))
        path = add(f"coffee-rle{bits}.bmp", rle_bmp(indices, palette, bits), lookup[indices])
        try:
            with Image.open(path) as decoded:
                pillow = expected_grey(decoded)
        except OSError:
            pillow = None  # a Pillow that does not read this kind
        assert pillow is None or np.array_equal(pillow, lookup[indices]), path

    # PGM and PPM of a maxval other than 255 and 65535, binary and plain: v x 255 / maxval
    # rounded half up (each colour sample first, then the luma).
    grey = camera[:30, :41].astype(np.uint32)
    for name, magic, maxval in (("maxval1000.pgm", b"P5", 1000), ("maxval100.pgm", b"P5", 100),
                                ("maxval1000-plain.pgm", b"P2", 1000), ("maxval1.pgm", b"P5", 1)):
        raw = (grey * maxval + 127) // 255
        header = magic + b"\n# maxval %d\n41 30\n%d\n" % (maxval, maxval)
        if magic == b"P2":
            body = "\n".join(" ".join(str(v) for v in row) for row in raw).encode() + b"\n"
        else:
            body = raw.astype(">u2" if maxval > 255 else np.uint8).tobytes()
        add(name, header + body, scaled(raw, maxval))
    rgb = (coffee[:30, :41].astype(np.uint32) * 100 + 127) // 255
    add("maxval100.ppm", b"P6\n41 30\n100\n" + rgb.astype(np.uint8).tobytes(),
        grey_of(scaled(rgb, 100)))
    return fixtures


SAMPLE_FORMAT, ORIENTATION = 339, 274


def tiff_sign_and_orientation_fixtures(folder, astronaut, camera):
    """Signed TIFF samples (SampleFormat 2), each moved up by half its range: -128 (or -32768)
    black, 127 (32767) white, 16-bit then by its high byte. And a page in each of the eight
    Orientations, turned as libtiff's RGBA interface turns it (tiff2rgba's decoding checks the
    table): rows and columns each reversed or not, the four that would exchange them taken as
    the one of the same corner, on the grey, RGB and palette roads."""
    fixtures = []

    def add(name, data, expected):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        fixtures.append((name, path, [expected], None))
        return path

    signed = (camera[:20, :30].astype(np.int16) - 128).astype(np.int8)
    signed[0, :3] = (-128, 0, 127)
    add("signed8.tif", raw_tiff(30, 20, 8, 1, 1, signed.tobytes(), more=[(SAMPLE_FORMAT, 2)]),
        (signed.astype(np.int16) + 128).astype(np.uint8))
    assert list(fixtures[-1][2][0][0, :3]) == [0, 128, 255]
    signed16 = (camera[:20, :30].astype(np.int32) * 257 + 99 - 32768).astype(np.int16)
    signed16[0, :3] = (-32768, 0, 32767)
    path = add("signed16.tif",
               raw_tiff(30, 20, 16, 1, 1, signed16.astype("<i2").tobytes(),
                        more=[(SAMPLE_FORMAT, 2)]),
               ((signed16.astype(np.int32) + 32768) >> 8).astype(np.uint8))
    with Image.open(path) as decoded:  # Pillow reads the samples as numpy wrote them
        assert np.array_equal(np.asarray(decoded), signed16), path
    rgb = (astronaut[:20, :30].astype(np.int16) - 128).astype(np.int8)
    add("signed-rgb.tif", raw_tiff(30, 20, 8, 3, 2, rgb.tobytes(), more=[(SAMPLE_FORMAT, 2)]),
        grey_of((rgb.astype(np.int16) + 128).astype(np.uint8)))

    turns = {1: lambda a: a, 2: lambda a: a[:, ::-1], 3: lambda a: a[::-1, ::-1],
             4: lambda a: a[::-1], 5: lambda a: a, 6: lambda a: a[:, ::-1],
             7: lambda a: a[::-1, ::-1], 8: lambda a: a[::-1]}
    grey = camera[:20, :30]
    for orientation, turn in turns.items():
        name = f"orientation{orientation}.tif"
        path = add(name, raw_tiff(30, 20, 8, 1, 1, grey.tobytes(),
                                  more=[(ORIENTATION, orientation)]), turn(grey))
        rgba = path + ".rgba.tif"
        subprocess.run(["tiff2rgba", "-n", path, rgba], check=True)
        with Image.open(rgba) as decoded:
            assert np.array_equal(np.asarray(decoded)[..., 0], turn(grey)), name
        os.remove(rgba)
    colour = astronaut[:20, :30]
    for orientation in (3, 6):
        add(f"rgb-orientation{orientation}.tif",
            raw_tiff(30, 20, 8, 3, 2, colour.tobytes(), more=[(ORIENTATION, orientation)]),
            turns[orientation](grey_of(colour)))
    indices = (camera[100:120, 100:130] >> 4).astype(np.uint8)
    colours = np.array([[v * 17, 255 - v * 17, (v * 97) % 256] for v in range(16)], np.uint32)
    colormap = np.concatenate([colours[:, c] * 257 for c in range(3)])
    for orientation in (4, 7):
        packed = (indices[:, 0::2] << 4 | indices[:, 1::2]).astype(np.uint8)
        add(f"palette-orientation{orientation}.tif",
            raw_tiff(30, 20, 4, 1, 3, packed.tobytes(), colormap,
                     more=[(ORIENTATION, orientation)]),
            turns[orientation](grey_of(colours.astype(np.uint8))[indices]))
    return fixtures


def refused_tiffs(folder, camera):
    """TIFF pages that must be refused, each with the words the refusal must hold: a palette page
    whose colour map cannot be read (libtiff alone would give its indices as grey), and signed
    samples of a kind with no sound grey."""
    indices = camera[:20, :30]
    colormap = np.tile(np.arange(256, dtype=np.uint32) * 257, 3)
    short_map = raw_tiff(30, 20, 8, 1, 3, indices.tobytes(), colormap[:48])
    past_end = bytearray(raw_tiff(30, 20, 8, 1, 3, indices.tobytes(), colormap))
    # The colour map's entry, the tenth, pointed past the end of the file.
    entry = 8 + 2 + 12 * 9
    assert struct.unpack_from("<H", past_end, entry)[0] == 320
    struct.pack_into("<I", past_end, entry + 8, len(past_end) + 4096)
    cases = [("palette-short-map.tif", short_map, "damaged TIFF: a palette page whose colour map"),
             ("palette-map-past-end.tif", bytes(past_end),
              "damaged TIFF: a palette page whose colour map"),
             ("palette-signed.tif",
              raw_tiff(30, 20, 8, 1, 3, indices.tobytes(), colormap, more=[(SAMPLE_FORMAT, 2)]),
              "a TIFF page of palette, 8 bits per sample (signed), which is not read"),
             ("cmyk-signed.tif",
              raw_tiff(30, 20, 8, 4, 5, np.dstack([indices] * 4).tobytes(),
                       more=[(SAMPLE_FORMAT, 2)]),
              "a TIFF page of separated (CMYK), 8 bits per sample (signed), which is not read")]
    out = []
    for name, data, words in cases:
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        out.append((path, words))
    return out


def make_fixtures(folder, sample):
    """(name, file, expected grey of each page, dpi or None)."""
    page = np.asarray(Image.open(sample).convert("L"))[300:540, 80:400]  # text and a picture
    astronaut = data.astronaut()[::3, ::3]  # 171 x 171 RGB
    coffee = data.coffee()[::3, ::3]
    camera = data.camera()[::3, ::3]
    rng = np.random.default_rng(20261224)
    fixtures = []

    def pil(name, array, mode=None, **save):
        path = os.path.join(folder, name)
        image = Image.fromarray(array) if mode is None else Image.fromarray(array).convert(mode)
        image.save(path, **save)
        frames = []
        with Image.open(path) as decoded:
            for n in range(getattr(decoded, "n_frames", 1)):
                decoded.seek(n)
                frames.append(expected_grey(decoded))
        fixtures.append((name, path, frames, save.get("dpi")))

    pil("page.png", page, dpi=(300, 300))
    pil("astronaut.png", astronaut)
    alpha = np.linspace(0, 255, astronaut.shape[1]).astype(np.uint8)
    pil("astronaut-alpha.png", np.dstack([astronaut, np.tile(alpha, (astronaut.shape[0], 1))]))
    pil("page-alpha.png", np.dstack([page, page[::-1]]), mode="LA")
    pil("coffee-palette.png", coffee, mode="P")
    palette = Image.fromarray(coffee).convert("P", palette=Image.ADAPTIVE, colors=16)
    palette.info["transparency"] = 3
    path = os.path.join(folder, "coffee-palette-alpha.png")
    palette.save(path, transparency=3)
    fixtures.append(("coffee-palette-alpha.png", path, [expected_grey(Image.open(path))], None))
    pil("page-1bit.png", page, mode="1")
    deep = camera.astype(np.uint16) * 257 + rng.integers(0, 256, camera.shape, dtype=np.uint16)
    deep = np.minimum(deep, 65535).astype(np.uint16)
    write_png16(os.path.join(folder, "camera16.png"), deep)
    fixtures.append(("camera16.png", os.path.join(folder, "camera16.png"), [deep >> 8], None))

    pil("camera.jpg", camera, quality=85, dpi=(200, 200))
    pil("astronaut.jpg", astronaut, quality=85)
    pil("page-lzw.tif", page, compression="tiff_lzw", dpi=(150, 150))
    pil("coffee-deflate.tif", coffee, compression="tiff_adobe_deflate")
    pil("astronaut-jpeg.tif", astronaut, compression="jpeg")
    pil("page-g4.tif", page, mode="1", compression="group4", dpi=(300, 300))
    pil("camera16.tif", deep, mode=None)
    # Uncompressed TIFF, whose samples the file's size must hold, at 1 bit and in colour.
    pil("page-1bit.tif", page, mode="1")
    pil("coffee.tif", coffee)
    # JPEGs of one flat grey with optimised Huffman codes, near the fewest bytes a JPEG of
    # their size can take (two bits a block, one in a progressive file's DC scan).
    flat = np.full((1200, 1600), 200, np.uint8)
    pil("flat.jpg", flat, quality=5, optimize=True)
    pil("flat-progressive.jpg", flat, quality=5, optimize=True, progressive=True)
    pil("page.pgm", page)
    pil("coffee.ppm", coffee)
    pil("page.pbm", page, mode="1")
    pil("page.bmp", page)
    pil("coffee.bmp", coffee)
    pil("coffee.gif", coffee, mode="P")
    pil("coffee.webp", coffee, lossless=True)
    pil("camera-lossy.webp", camera, quality=60)
    pil("camera.jp2", camera)

    # Plain (text) PGM and 16-bit binary PGM, written by hand.
    small = rng.integers(0, 256, (9, 13), dtype=np.uint8)
    path = os.path.join(folder, "plain.pgm")
    with open(path, "w") as f:
        f.write("P2\n# plain\n13 9\n255\n" +
                "\n".join(" ".join(str(v) for v in row) for row in small) + "\n")
    fixtures.append(("plain.pgm", path, [small], None))
    wide = rng.integers(0, 65536, (9, 13), dtype=np.uint16)
    path = os.path.join(folder, "deep.pgm")
    with open(path, "wb") as f:
        f.write(b"P5\n13 9\n65535\n" + wide.astype(">u2").tobytes())
    fixtures.append(("deep.pgm", path, [(wide >> 8).astype(np.uint8)], None))

    # Several pages in one TIFF, joined by tiffcp: grey LZW, RGB Deflate, 1-bit Group 4.
    path = os.path.join(folder, "pages.tif")
    subprocess.run(["tiffcp", os.path.join(folder, "page-lzw.tif"),
                    os.path.join(folder, "coffee-deflate.tif"),
                    os.path.join(folder, "page-g4.tif"), path], check=True)
    frames = [f[2][0] for f in fixtures
              if f[0] in ("page-lzw.tif", "coffee-deflate.tif", "page-g4.tif")]
    fixtures.append(("pages.tif", path, frames, None))
    return fixtures + make_read_right_fixtures(folder, astronaut, coffee, camera, rng)


def report_pictures(report, caption):
    """Every picture of the report with this caption, decoded, in page order."""
    tree = etree.parse(report)
    pictures = []
    for img in tree.iter(XHTML + "img"):
        if img.get("alt") == caption:
            src = img.get("src")
            assert src.endswith(".png") and ":" not in src, src[:40]
            path = os.path.join(os.path.dirname(report), urllib.parse.unquote(src))
            pictures.append(np.asarray(Image.open(path)))
    return pictures


def main(tool, sample):
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        fixtures = make_fixtures(folder, sample)
        for name, path, frames, dpi in fixtures:
            out = os.path.join(folder, "out-" + name)
            os.mkdir(out)
            # The driver's road, so that the raw file is the threshold rule at `used`.
            result = subprocess.run([tool, "auto", path, "-o", out, "--quiet", "--method",
                                     "driver", "--summary", "s.csv", "--report", "r.html",
                                     "--map", "{stem}.png", "--raw", "{stem}-bw.raw"],
                                    capture_output=True, text=True, check=False)
            if result.returncode != 0:
                failures.append(f"{name}: exit {result.returncode}: {result.stderr}")
                continue
            greys = report_pictures(os.path.join(out, "r.html"), "grey input")
            rows = list(csv.DictReader(open(os.path.join(out, "s.csv"))))
            if len(greys) != len(frames) or len(rows) != len(frames):
                failures.append(f"{name}: {len(greys)} pages in the report, {len(rows)} in the "
                                f"summary, {len(frames)} in the file")
                continue
            for number, (grey, expected, row) in enumerate(zip(greys, frames, rows), 1):
                where = f"{name} page {number}"
                # A large page is shown as its thumbnail, compared with one made here.
                shown = thumbnail(expected)
                if grey.shape != shown.shape:
                    failures.append(f"{where}: {grey.shape} pixels, expected {shown.shape}")
                    continue
                wrong = np.count_nonzero(grey != shown)
                if wrong:
                    at = np.argwhere(grey != shown)[0]
                    failures.append(f"{where}: {wrong} grey values differ, first at {tuple(at)}: "
                                    f"{grey[tuple(at)]} for {shown[tuple(at)]}")
                    continue
                used = int(row["used"])
                suffix = f"-{number}" if len(frames) > 1 else ""
                raw = np.fromfile(os.path.join(out, f"{name.rsplit('.', 1)[0]}-bw{suffix}.raw"),
                                  np.uint8)
                rule = np.where(expected.reshape(-1).astype(int) > 255 - used, 255, 0)
                if not np.array_equal(raw, rule):
                    failures.append(f"{where}: the binarized raw file is not the rule at {used}")
                if len(np.unique(expected)) > 1:
                    # Where the histogram has empty bins between the two classes every cut in
                    # the gap splits alike (Leptonica cuts at its far end, scikit-image at its
                    # near end), so the split is compared, and the number must lie in the gap.
                    cut = int(threshold_otsu(expected))
                    otsu = int(row["otsu"])
                    if not np.array_equal(expected > 255 - otsu, expected > cut):
                        failures.append(f"{where}: otsu {otsu} splits the pixels otherwise than "
                                        f"scikit-image's cut at {cut} (t = {255 - cut})")
                white = np.count_nonzero(rule) / rule.size
                if abs(float(row["white_fraction"]) - white) > 5e-7:
                    failures.append(f"{where}: white_fraction {row['white_fraction']}, "
                                    f"expected {white:.6f}")
            if dpi:
                with Image.open(os.path.join(out, name.rsplit(".", 1)[0] + ".png")) as m:
                    got = tuple(round(v) for v in m.info.get("dpi", (0, 0)))
                if got != tuple(dpi):
                    failures.append(f"{name}: map PNG has {got} dpi, the input {dpi}")
        # Each file cut to two thirds of its length (for pages.tif that drops its later pages): a
        # clear error naming the file, and nothing written.
        for name, path, _, _ in fixtures:
            cut = os.path.join(folder, "cut", name)
            os.makedirs(os.path.dirname(cut), exist_ok=True)
            with open(path, "rb") as f:
                whole = f.read()
            with open(cut, "wb") as f:
                f.write(whole[:len(whole) * 2 // 3])
            out = os.path.join(folder, "out-cut-" + name)
            os.mkdir(out)
            result = subprocess.run([tool, "auto", cut, "-o", out, "--quiet"],
                                    capture_output=True, text=True, check=False)
            said = result.stderr.strip().splitlines()[-1:] or [""]
            if (result.returncode != 1 or not said[0].startswith(f"velloris: {cut}: ")
                    or not any(word in said[0] for word in ("truncated", "damaged"))):
                failures.append(f"{name} cut short: exit {result.returncode}, {result.stderr!r}")
            if os.listdir(out):
                failures.append(f"{name} cut short: wrote {sorted(os.listdir(out))}")
        for path, words in refused_tiffs(folder, data.camera()[::3, ::3]):
            out = path + "-out"
            os.mkdir(out)
            result = subprocess.run([tool, "auto", path, "-o", out, "--quiet"],
                                    capture_output=True, text=True, check=False)
            if result.returncode != 1 or f"{path}: " not in result.stderr or \
                    words not in result.stderr:
                failures.append(f"{os.path.basename(path)}: exit {result.returncode}, "
                                f"{result.stderr!r}, expected a refusal saying {words!r}")
            if os.listdir(out):
                failures.append(f"{os.path.basename(path)}: wrote {sorted(os.listdir(out))}")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(fixtures) - len({f.split(':')[0].split(' page')[0] for f in failures})} of "
          f"{len(fixtures)} fixtures read as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
