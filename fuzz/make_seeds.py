#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small and deterministic; run it again after changing a record layout."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def header_plain(version=4, required=0x0600, volume=1 << 20, start=131072, flags=0):
    """The 448 encrypted bytes of a header (offsets relative to header byte 64)."""
    p = bytearray(448)
    struct.pack_into(">IHH", p, 0, 0x54525548, version, required)
    # hidden size, volume size, encrypted-area start and length, flags
    struct.pack_into(">QQQQI", p, 28, 0, volume, start, volume, flags)
    for i in range(64):
        p[192 + i] = (i * 29 + 7) & 0xFF  # key area
    return bytes(p)


def volume_header():
    for mode in range(5):
        for algorithm in (0, 1, 2, 3, 4, 7, 10):
            put("fuzz_volume_header", f"sealed-m{mode}-a{algorithm}",
                bytes([7, mode, algorithm]) + header_plain())
    put("fuzz_volume_header", "sealed-v5", bytes([7, 0, 0]) + header_plain(version=5))
    put("fuzz_volume_header", "sealed-v3-nocrc", bytes([5, 0, 0]) + header_plain(version=3))
    put("fuzz_volume_header", "sealed-newer-program", bytes([7, 0, 0]) + header_plain(required=0x063B))
    put("fuzz_volume_header", "sealed-legacy", bytes([7, 1, 0]) + header_plain(required=0x0410))
    put("fuzz_volume_header", "sealed-flag1", bytes([7, 0, 0]) + header_plain(flags=1))
    put("fuzz_volume_header", "raw-zero", bytes(512))


def location(offset=0x7E00 + (64 << 20) + 0x80000 + 2 * 0x1480000, size=50 << 20, magic=0xAA99CCFF):
    r = struct.pack("<IIQQQQQQQ", magic, 1, offset, size, offset + size + 0x80000, 0,
                    offset - 0x1480000, offset - 2 * 0x1480000, 0)
    return r + bytes(512 - 64)


def location_record():
    good = location()
    put("fuzz_location_record", "primary", good + good + b"\x01")
    put("fuzz_location_record", "backup-only", bytes(512) + good)
    put("fuzz_location_record", "cleared", location(magic=0) + location(magic=0) + b"\x00")
    put("fuzz_location_record", "nothing", bytes(1024))


def settings_record():
    rec = bytearray(140)
    struct.pack_into("<I", rec, 0, 1)
    hint = "the usual".encode("utf-16-le")
    rec[72:72 + len(hint)] = hint
    put("fuzz_settings_record", "record", bytes(rec))
    rec2 = bytearray(140)
    rec2[72:76] = b"\x00\xd8\x41\x00"  # a lone high surrogate, then 'A'
    put("fuzz_settings_record", "lone-surrogate", bytes(rec2) + bytes([3, 0, 0x55]))
    full = bytearray(140)
    full[72:136] = ("x" * 32).encode("utf-16-le")
    put("fuzz_settings_record", "full-reminder", bytes(full))
    put("fuzz_settings_record", "sector-zero", bytes(512))


def language_file():
    res = os.path.join(HERE, "..", "res", "lang")
    for name in os.listdir(res):
        if name.endswith(".lng.xml"):
            shutil.copy(os.path.join(res, name),
                        os.path.join(CORPUS, "fuzz_language_file", name.replace(" ", "_")))
    put("fuzz_language_file", "small.xml",
        b'<?xml version="1.0" encoding="utf-8"?><ZELKLANGUAGE><INFO><LANGID>1033</LANGID>'
        b'<LANGUAGE>English</LANGUAGE></INFO><STRINGS><IDS_STRING_PRODUCT_NAME>P</IDS_STRING_PRODUCT_NAME>'
        b'<S ID="429">User Canceled!</S><T ID="5" tooltip="1">tip</T><U ID="x">bad</U></STRINGS></ZELKLANGUAGE>')


def frame(code, payload=b"", out=None):
    return struct.pack("<IIII", 0x5144564F, code, len(payload), len(payload) if out is None else out) + payload


def utf16_path(text, chars=260):
    b = text.encode("utf-16-le")
    return b + bytes(chars * 2 - len(b))


def driver_requests():
    t = "fuzz_driver_requests"
    put(t, "version", frame(0x222004, out=4) + frame(0x72018, out=4))
    put(t, "counts", frame(0x222020, bytes(4), 4) + frame(0x222024, out=4) + frame(0x222028, out=4))
    put(t, "list", frame(0x222018, bytes(13940)) + frame(0x72004, out=13940))
    mount = bytearray(744)
    mount[16:16 + 520] = utf16_path("\\Device\\Harddisk0\\Partition0")
    struct.pack_into("<i", mount, 536, 13)
    mount[540:553] = b"wrongpassword"
    struct.pack_into("<i", mount, 612, 18)
    put(t, "mount", frame(0x22200C, bytes(mount)))
    mount2 = bytearray(mount)
    mount2[16:16 + 520] = utf16_path("/nonexistent/volume.img")
    struct.pack_into("<i", mount2, 612, 40)
    put(t, "mount-file-bad-drive", frame(0x22200C, bytes(mount2)))
    put(t, "dismount", frame(0x222010, struct.pack("<iiIi", 18, 1, 0, 0)) +
        frame(0x222014, struct.pack("<iiIi", 0, 0, 0, 0)))
    part = bytearray(560)
    part[0:520] = utf16_path("\\Device\\Harddisk0\\Partition0")
    put(t, "partition-info", frame(0x222038, bytes(part)))
    link = utf16_path("\\DosDevices\\S:") + bytes(520)
    put(t, "resolve-link", frame(0x222044, link))
    info = struct.pack("<iIQ", 18, 0, 0) + bytes(8192)
    put(t, "drive-info", frame(0x222100, info))
    put(t, "open-disk", frame(0x222104, struct.pack("<iiii", 0, 0, 0, 0)))
    put(t, "truncated", frame(0x222010, struct.pack("<iiIi", 18, 1, 0, 0))[:20])
    put(t, "oversized", struct.pack("<IIII", 0x5144564F, 0x222010, 70000, 16) + bytes(64))
    put(t, "wrong-size", frame(0x222010, bytes(15)) + frame(0x222004, bytes(3), 4))
    put(t, "unknown-code", frame(0x222FFC, bytes(8), 8))
    put(t, "bad-magic", b"GET / HTTP/1.0\r\n\r\n")
    put(t, "stop", frame(0x222108, out=4))


def recovery_offset():
    mbr = bytearray(512)
    mbr[450] = 0x06
    struct.pack_into("<II", mbr, 454, 63, 0x1E0000 // 512 * 512 // 512)
    mbr[510:512] = b"\x55\xaa"
    put("fuzz_recovery_offset", "mbr-cancel", bytes(mbr))
    put("fuzz_recovery_offset", "mbr-password", bytes(mbr) + b"\x01")
    big = bytearray(mbr)
    struct.pack_into("<I", big, 458, 0xFFFFFFFF)
    put("fuzz_recovery_offset", "mbr-largest-count", bytes(big) + b"\x01")
    put("fuzz_recovery_offset", "zero-password", bytes(512) + b"\x01")


if __name__ == "__main__":
    volume_header()
    location_record()
    settings_record()
    os.makedirs(os.path.join(CORPUS, "fuzz_language_file"), exist_ok=True)
    language_file()
    driver_requests()
    recovery_offset()
