"""Writes the Windows package as a zip whose bytes depend only on the files' contents.

usage: make_zip.py ZIP FOLDER TOP EPOCH

Every file under FOLDER goes into ZIP as TOP/<its path under FOLDER>, in the order of those
names, deflated, with EPOCH (seconds since 1970, UTC) as its time, as an ordinary file
(rw-r--r--) and with no directory entries, owners or extended time fields: what the file system
says of the files (times, owner, mode, the order of a folder's entries) cannot reach the zip, so
the same files give the same zip on any machine.
"""
import os
import sys
import time
import zipfile


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    out, folder, top, epoch = argv[1], argv[2], argv[3], int(argv[4])
    # The zip's own times are local "DOS" times with a resolution of two seconds, from 1980 on.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    names = []
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            names.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    names.sort()
    partial = out + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in names:
            info = zipfile.ZipInfo(top + "/" + name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, for the mode below; Windows reads none of it
            info.external_attr = 0o100644 << 16
            with open(os.path.join(folder, name), "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)
    os.replace(partial, out)


if __name__ == "__main__":
    main(sys.argv)
