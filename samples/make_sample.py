#!/usr/bin/python3
"""Makes samples/page.png, the grey page that `velloris auto` is shown on.

An A5 page at 150 dpi (874 x 1240, 8-bit grey): a newsletter page whose text, in several sizes
and faces, Ghostscript renders from a small PostScript program with its built-in fonts. numpy
then makes it look scanned: paper and ink tones, a photo-like picture, light that falls off
towards the spine and one corner, sensor noise, faint row streaks and a few specks of dust.

The page is newsletter_page() of tests/support/page_maker.py, the page maker the tests and the
benchmarks share. Deterministic: the same Ghostscript and numpy give the same bytes on every run
(the committed file was made with Ghostscript 10.00.0 and numpy 1.24.2 on Debian 12). The PNG
is written with zlib directly so that no image library's version changes the file.

    /usr/bin/python3 samples/make_sample.py            # writes samples/page.png
    /usr/bin/python3 samples/make_sample.py OUT.png    # writes OUT.png
    /usr/bin/python3 samples/make_sample.py --check    # exit 0 when samples/page.png is reproduced
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import page_maker  # noqa: E402

DEFAULT_OUT = os.path.join(HERE, "page.png")


def make():
    return page_maker.png_bytes(page_maker.newsletter_page())


def main(argv):
    if argv[1:] == ["--check"]:
        with open(DEFAULT_OUT, "rb") as f:
            same = f.read() == make()
        print("samples/page.png is reproduced" if same else "samples/page.png differs")
        return 0 if same else 1
    out = argv[1] if len(argv) > 1 else DEFAULT_OUT
    data = make()
    with open(out + ".tmp", "wb") as f:
        f.write(data)
    os.replace(out + ".tmp", out)
    print(f"wrote {out} ({page_maker.SAMPLE_WIDTH} x {page_maker.SAMPLE_HEIGHT}, "
          f"{len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
