#!/usr/bin/env python3
"""Checks the MO:DCA documents and page segments that any2any writes and makes the reader's
fixtures.

Usage: check_afp.py ANY2ANY DIR [--fixtures]

With --fixtures only the reader's fixtures are made (no conversion is run).

Writer: a 97 x 61 bitmap written as a document with -c 4 and with no -c (KTX MMR) must give
BDT BPG BAG PGD EAG BIM BOG OBD OBP MIO IDD EOG IPD... EIM EPG EDT with sequence numbers
0, 1, 2 ... and one shared number for the IPDs, Image Encoding X'82' (X'01'), Group 4 data that
libtiff (fax2tiff -4 -M, then tifftopnm) decodes to the bitmap, and the same pixels read back;
a pbmnoise page comes out as BII ... EII; page segments (.psg, .ps1) hold NOP BPS one image
object EPS; the IM1 document (.af1) is 104 pels wide.
Reader fixtures (left in DIR for the test program) are made from Group 4 strips of tiffcp -c g4
files: records with and without X'5A', mixed; an Image Data element that continues in the next
IPD; an IM1 page of IRD records; a page segment without BPG; units per ten centimetres; units
0 and 2400; and the bad inputs. Exits 1 on the first failure.
"""
import os
import subprocess
import sys

import pbm_util

ANY2ANY, DIR = sys.argv[1], sys.argv[2]

NAMES = {
    0xD3EEEE: "NOP", 0xD3A8A8: "BDT", 0xD3A8AF: "BPG", 0xD3A85F: "BPS", 0xD3A8C9: "BAG", 0xD3A6AF: "PGD",
    0xD3A9C9: "EAG", 0xD3A8FB: "BIM", 0xD3A8C7: "BOG", 0xD3A66B: "OBD", 0xD3AC6B: "OBP", 0xD3ABFB: "MIO",
    0xD3A6FB: "IDD", 0xD3A9C7: "EOG", 0xD3EEFB: "IPD", 0xD3A9FB: "EIM", 0xD3A87B: "BII", 0xD3A77B: "IOC",
    0xD3A67B: "IID", 0xD3EE7B: "IRD", 0xD3A97B: "EII", 0xD3A9AF: "EPG", 0xD3A9A8: "EDT", 0xD3A95F: "EPS",
    0xD3AC7B: "ICP",
}
ID = {v: k for k, v in NAMES.items()}


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def path(name):
    return os.path.join(DIR, name)


def run(args):
    r = subprocess.run(args, capture_output=True)
    check(r.returncode == 0, "%s: %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout


def make_pbm(name, w, h, pattern):
    return pbm_util.make_pbm(path(name), w, h, pattern)


def read_pbm(p):
    return pbm_util.read_pbm(p, check)


def fields(data):
    """The structured fields of a written file: (name, sequence number, data)."""
    out, i = [], 0
    while i < len(data):
        check(data[i] != 0x5A, "a carriage-control byte was written")
        n = int.from_bytes(data[i:i + 2], "big")
        check(8 <= n <= 32760 and i + n <= len(data), "field length %d at %d" % (n, i))
        ident = int.from_bytes(data[i + 2:i + 5], "big")
        check(ident in NAMES, "unknown identifier %06X" % ident)
        check(data[i + 5] == 0, "flag byte")
        out.append((NAMES[ident], int.from_bytes(data[i + 6:i + 8], "big"), data[i + 8:i + n]))
        i += n
    return out


def check_sequence(fs):
    """Numbers 0, 1, 2 ...: all IPDs of an object share one; IRDs carry 0 and do not count."""
    expect, ipd = 0, None
    for name, seq, _ in fs:
        if name == "IRD":
            check(seq == 0, "IRD sequence number %d" % seq)
            continue
        if name == "IPD":
            if ipd is None:
                ipd = seq
                check(seq == expect, "first IPD number %d, expected %d" % (seq, expect))
                expect += 1
            else:
                check(seq == ipd, "IPD number %d, expected the shared %d" % (seq, ipd))
            continue
        ipd = None
        check(seq == expect, "%s number %d, expected %d" % (name, seq, expect))
        expect += 1


def ioca_data(fs):
    """The Image Encoding identifier and the joined Image Data of the IPDs."""
    ipds = [d for n, _, d in fs if n == "IPD"]
    first = ipds[0]
    check(first[:8] == b"\x70\x00\x91\x01\xff\x94\x09\x00", "first IPD %s" % first[:8].hex())
    check(first[16:18] == b"\x95\x02" and first[19] == 1, "Image Encoding parameter")
    payload = b""
    for d in ipds[1:-1]:
        check(d[:2] == b"\xfe\x92" and int.from_bytes(d[2:4], "big") == len(d) - 4, "data IPD")
        payload += d[4:]
    check(ipds[-1] == b"\x93\x00\x71\x00", "closing IPD")
    return first[18], first[8:16], payload


def g4_rows(payload, width, name):
    open(path(name + ".g4"), "wb").write(payload)
    run(["fax2tiff", "-4", "-M", "-X", str(width), "-o", path(name + ".tif"), path(name + ".g4")])
    open(path(name + ".dec.pbm"), "wb").write(run(["tifftopnm", path(name + ".tif")]))
    return read_pbm(path(name + ".dec.pbm"))[1][:-1]  # fax2tiff adds one white row


def back(src, name, page=1):
    run([ANY2ANY, "-o", "pbm", "-#", str(page), path(src), path(name)])
    return read_pbm(path(name))


def writer_checks(rows):
    doc = ["BDT", "BPG", "BAG", "PGD", "EAG", "BIM", "BOG", "OBD", "OBP", "MIO", "IDD", "EOG"]
    for opts, name, ident in ((["-c", "4", "-H", "200", "-V", "200"], "g4.afp", 0x82), ([], "mmr.afp", 0x01)):
        run([ANY2ANY, "-o", "afpds"] + opts + [path("a.pbm"), path(name)])
        fs = fields(open(path(name), "rb").read())
        names = [n for n, _, _ in fs]
        k = len(doc)
        check(names[:k] == doc, "%s: %s" % (name, names))
        check(names[k:].count("IPD") >= 3 and set(names[k:-3]) == {"IPD"}, "%s: IPDs %s" % (name, names))
        check(names[-3:] == ["EIM", "EPG", "EDT"], "%s: end %s" % (name, names[-3:]))
        check_sequence(fs)
        got, size, payload = ioca_data(fs)
        check(got == ident, "%s: identifier %#x" % (name, got))
        check(size[4:] == bytes.fromhex("0061003d"), "%s: image size %s" % (name, size.hex()))
        if ident == 0x82:
            check(size[:4] == bytes.fromhex("07d007d0"), "%s: units %s" % (name, size.hex()))
            check(g4_rows(payload, 97, "g4") == rows, "Group 4 data decode to the bitmap")
        check(back(name, name + ".pbm") == (97, rows), "%s read back" % name)

    open(path("noise.pbm"), "wb").write(run(["pbmnoise", "-randomseed", "7", "97", "61"]))
    run([ANY2ANY, "-o", "afpds", path("noise.pbm"), path("noise.afp")])
    names = [n for n, _, _ in fields(open(path("noise.afp"), "rb").read())]
    check(names[5:8] == ["BII", "IOC", "IID"] and "EII" in names and "IPD" not in names,
          "noise page as IM1: %s" % names)
    check(back("noise.afp", "noise.back.pbm")[1] == read_pbm(path("noise.pbm"))[1], "noise page read back")

    for kind, name in (("pseg", "a.psg"), ("psegim1", "a.ps1")):
        run([ANY2ANY, "-o", kind, "-H", "240", "-V", "240", path("a.pbm"), path(name)])
        fs = fields(open(path(name), "rb").read())
        names = [n for n, _, _ in fs]
        check(names[:2] == ["NOP", "BPS"] and names[-1] == "EPS", "%s: %s" % (name, names))
        inner = names[2:-1]
        check(inner[0] in ("BIM", "BII") and inner.count(inner[0]) == 1, "%s: one image object %s" % (name, inner))
        if kind == "psegim1":
            check(inner[0] == "BII", "%s: IM1 object" % name)
        check_sequence(fs)
        check(back(name, name + ".pbm") == (97, rows), "%s read back" % name)
    run([ANY2ANY, "-o", "afpdsim1", "-H", "240", "-V", "240", path("a.pbm"), path("a.af1")])
    fs = fields(open(path("a.af1"), "rb").read())
    names = [n for n, _, _ in fs]
    check(names[:5] == ["BDT", "BPG", "BAG", "PGD", "EAG"] and names[5] == "BII" and names[-3:] == ["EII", "EPG", "EDT"],
          "a.af1: %s" % names)
    iid = [d for n, _, d in fs if n == "IID"][0]
    check(int.from_bytes(iid[18:20], "big") == 104, "IM1 page width %d" % int.from_bytes(iid[18:20], "big"))

    # A wanted Group 3 is written as KTX MMR; AFP_DPI 300.7 gives 300 dpi everywhere.
    run([ANY2ANY, "-o", "afpds", "-c", "1", path("a.pbm"), path("g3.afp")])
    check(ioca_data(fields(open(path("g3.afp"), "rb").read()))[0] == 0x01, "Group 3 not written as KTX MMR")
    run([ANY2ANY, "-o", "afpds", "-c", "4", "-e", "AFP_DPI=300.7", path("a.pbm"), path("dpi.afp")])
    fs = fields(open(path("dpi.afp"), "rb").read())
    get = {n: d for n, _, d in reversed(fs)}
    check(get["PGD"][2:6] == bytes.fromhex("0bb80bb8"), "PGD units %s" % get["PGD"][2:6].hex())
    check(get["PGD"][6:12] == bytes.fromhex("0009f6001068"), "PGD page size %s" % get["PGD"][6:12].hex())
    check(get["OBD"][7:11] == bytes.fromhex("0bb80bb8"), "OBD units")
    check(get["IDD"][1:5] == bytes.fromhex("0bb80bb8"), "IDD units")
    check(ioca_data(fs)[1][:4] == bytes.fromhex("0bb80bb8"), "Image Size units")

    # Three pages from a multi-page TIFF: three BPG ... EPG, read back page by page.
    pages = []
    for k, (w, h) in enumerate(((97, 61), (400, 300), (64, 10))):
        pages.append(make_pbm("p%d.pbm" % k, w, h, lambda x, y, k=k: (x // (k + 3) + y // 4) % 3 == 0))
        open(path("p%d.tif" % k), "wb").write(run(["pnmtotiff", "-g4", path("p%d.pbm" % k)]))
    run(["tiffcp", path("p0.tif"), path("p1.tif"), path("p2.tif"), path("three.tif")])
    run([ANY2ANY, "-o", "afpds", "-c", "4", path("three.tif"), path("three.afp")])
    names = [n for n, _, _ in fields(open(path("three.afp"), "rb").read())]
    check(names.count("BPG") == 3 and names.count("EPG") == 3, "three pages: %s" % names)
    for k in range(3):
        check(back("three.afp", "three%d.pbm" % k, k + 1)[1] == pages[k], "page %d of three read back" % (k + 1))

    # RL4 has no coder in the library: the page is refused, nothing of it written.
    r = subprocess.run([ANY2ANY, "-o", "afpds", "-c", "18", path("a.pbm"), path("rl4.afp")], capture_output=True)
    check(r.returncode != 0, "an RL4 page was accepted")
    check(not os.path.exists(path("rl4.afp")) or os.path.getsize(path("rl4.afp")) == 0, "part of the RL4 page written")

    # Too wide for the 2-byte fields: refused, nothing of the page written.
    make_pbm("wide.pbm", 40000, 10, lambda x, y: x % 3 == 0)
    r = subprocess.run([ANY2ANY, "-o", "afpds", "-c", "4", path("wide.pbm"), path("wide.afp")], capture_output=True)
    check(r.returncode != 0, "a page 40000 pels wide was accepted")
    check(not os.path.exists(path("wide.afp")) or b"\xd3\xa8\xaf" not in open(path("wide.afp"), "rb").read(),
          "part of the wide page was written")


# ---- Reader fixtures ------------------------------------------------------------------

def tiff_strip(tif):
    return pbm_util.tiff_strip(tif, check)


def g4_of(name, w, h, pattern):
    rows = make_pbm(name + ".pbm", w, h, pattern)
    open(path(name + ".u.tif"), "wb").write(run(["pnmtotiff", "-g4", path(name + ".pbm")]))
    run(["tiffcp", "-c", "g4", "-r", "100000", path(name + ".u.tif"), path(name + ".g4.tif")])
    return rows, tiff_strip(path(name + ".g4.tif"))


def rec(name, data=b"", cc=True, seq=0):
    ident = ID[name] if isinstance(name, str) else name
    body = ident.to_bytes(3, "big") + b"\x00" + seq.to_bytes(2, "big") + data
    return (b"\x5a" if cc else b"") + (len(body) + 2).to_bytes(2, "big") + body


def first_ipd(w, h, hu, vu, ident=0x82, base=0, enc=None):
    size = b"\x94\x09" + bytes([base]) + b"".join(v.to_bytes(2, "big") for v in (hu, vu, w, h))
    if enc is None:
        enc = bytes([0x95, 0x02, ident, 0x01])
    return b"\x70\x00\x91\x01\xff" + size + enc


def element(data):
    return b"\xfe\x92" + len(data).to_bytes(2, "big") + data


def io1_page(w, h, payload, hu=2400, vu=2400, cc=True, ident=0x82, base=0, enc=None, chunk=8000, inner=b""):
    out = rec("BPG", b"\xf1" + b"\x40" * 7, cc) + rec("BIM", cc=cc)
    out += rec("IPD", first_ipd(w, h, hu, vu, ident, base, enc), cc)
    for k in range(0, len(payload), chunk):
        out += rec("IPD", element(payload[k:k + chunk]), cc)
    out += inner + rec("IPD", b"\x93\x00\x71\x00", cc) + rec("EIM", cc=cc) + rec("EPG", b"\xf1" + b"\x40" * 7, cc)
    return out


def doc(*pages, cc=True):
    return rec("BDT", b"\x00" * 8, cc) + b"".join(pages) + rec("EDT", cc=cc)


def write(name, data):
    open(path(name), "wb").write(data)


def reader_fixtures():
    rows1, g41 = g4_of("r1", 97, 61, lambda x, y: (x - 48) ** 2 + (y - 30) ** 2 < 500 and x % 4 != 0)
    rows2, g42 = g4_of("r2", 64, 40, lambda x, y: x == y or x + y == 63 or y == 0)
    # Mixed carriage control: page 1 with X'5A', page 2 without; same pixels per page.
    mixed = rec("BDT", b"\x00" * 8) + io1_page(97, 61, g41, 2400, 2400) + io1_page(64, 40, g42, cc=False)
    mixed += rec("EDT", cc=False)
    write("r_mixed.afp", mixed)
    write("r_nocc.afp", doc(io1_page(97, 61, g41, cc=False), cc=False))
    # The Image Data element is longer than its IPD: it goes on in the next one.
    el = element(g41)
    cut = len(el) // 2
    split = rec("BPG") + rec("BIM") + rec("IPD", first_ipd(97, 61, 2400, 2400) + el[:cut]) + rec("IPD", el[cut:])
    split += rec("IPD", b"\x93\x00\x71\x00") + rec("EIM") + rec("EPG")
    write("r_split.afp", doc(split))
    # IM1: raw rows in IRD records of 100 bytes.
    raw = b"".join(rows1)
    iid = b"\x00" * 14 + (2400).to_bytes(2, "big") + (2400).to_bytes(2, "big") + (97).to_bytes(2, "big") + \
        (61).to_bytes(2, "big")
    im1 = rec("BPG") + rec("BII") + rec("IID", iid) + b"".join(rec("IRD", raw[k:k + 100]) for k in range(0, len(raw), 100))
    write("r_im1.afp", doc(im1 + rec("EII") + rec("EPG")))
    # Page segment without BPG; units per ten centimetres; units 0 and 2400.
    seg = rec("NOP") + rec("BPS", b"\x00" * 8) + io1_page(64, 40, g42)[len(rec("BPG", b"\xf1" + b"\x40" * 7)):]
    write("r_seg.psg", seg.replace(rec("EPG", b"\xf1" + b"\x40" * 7), b"") + rec("EPS"))
    write("r_cm.afp", doc(io1_page(64, 40, g42, 1181, 1181, base=1)))
    write("r_h0.afp", doc(io1_page(64, 40, g42, 0, 2400)))
    write("r_small.afp", doc(io1_page(64, 40, g42, 5, 5)))
    write("r_logical.afp", doc(io1_page(64, 40, g42, 5, 5, base=2)))
    # Bit order: a parameter of length 2 is left to right; X'01' gives bit-reversed bytes.
    rawbits = bytes([0xF0, 0x0F, 0xAA, 0x55])
    write("r_order.afp", doc(io1_page(16, 2, rawbits, 100, 100, ident=0x03),
                             io1_page(16, 2, rawbits, 100, 100, enc=b"\x95\x03\x03\x01\x01"),
                             io1_page(16, 2, rawbits, 100, 100, enc=b"")))
    # Ends: a truncated EDT and pad bytes behind the EDT are accepted.
    page = io1_page(97, 61, g41)
    write("r_shortedt.afp", rec("BDT", b"\x00" * 8) + page + rec("EDT")[:-2])
    write("r_pad.afp", doc(page) + b"\x40" * 5)
    write("r_shorteps.psg", seg.replace(rec("EPG", b"\xf1" + b"\x40" * 7), b"") + rec("EPS", b"\x00" * 4)[:-3])
    # Bad inputs.
    write("b_len7.afp", doc(page)[:-9] + b"\x5a\x00\x07\xd3\xa9\xa8\x00\x00\x00")
    write("b_len32761.afp", rec("BDT", b"\x00" * 8) + b"\x5a\x7f\xf9\xd3\xee\xfb\x00\x00\x00" + b"\x00" * 32753)
    write("b_nod3.afp", doc(page).replace(rec("BIM"), b"\x5a\x00\x08\xc3\xa8\xfb\x00\x00\x00"))
    write("b_unknown.afp", doc(page).replace(rec("BIM"), rec(0xD3FFFF)))
    write("b_many.afp", doc(*[rec("BPG") + rec("EPG")] * 2100))
    write("b_fe92end.afp", doc(io1_page(97, 61, g41, inner=rec("IPD", b"\x93\x00\xfe\x92"))))
    overlong = rec("BPG") + rec("BIM") + rec("IPD", first_ipd(97, 61, 2400, 2400) + b"\xfe\x92\xff\xff" + g41[:50])
    write("b_datapast.afp", doc(overlong + rec("EIM") + rec("EPG")))
    write("b_size0.afp", doc(io1_page(0, 0, g41)))
    write("b_wide.afp", doc(io1_page(32768, 61, g41)))
    write("b_base3.afp", doc(io1_page(97, 61, g41, base=3)))
    write("b_icp.afp", doc(im1.replace(rec("IID", iid), rec("IID", iid) + rec("ICP", b"\x00" * 12)) + rec("EII") + rec("EPG")))
    write("b_unkcomp.afp", doc(io1_page(97, 61, g41, ident=0x77)))
    return rows1, rows2


def reader_checks(rows1, rows2):
    for name, page, rows in (("r_mixed.afp", 1, rows1), ("r_mixed.afp", 2, rows2), ("r_nocc.afp", 1, rows1),
                             ("r_split.afp", 1, rows1), ("r_im1.afp", 1, rows1), ("r_seg.psg", 1, rows2),
                             ("r_cm.afp", 1, rows2), ("r_h0.afp", 1, rows2), ("r_shortedt.afp", 1, rows1),
                             ("r_pad.afp", 1, rows1), ("r_shorteps.psg", 1, rows2)):
        check(back(name, "%s.%d.pbm" % (name, page), page)[1] == rows, "%s page %d: pixels" % (name, page))


def main():
    if sys.argv[3:] == ["--fixtures"]:
        reader_fixtures()
        print("ok")
        return
    rows = make_pbm("a.pbm", 97, 61, lambda x, y: (10 < x < 40 and 20 < y < 30) or (x - 60) ** 2 + (y - 30) ** 2 < 200
                    or y == 3)
    writer_checks(rows)
    reader_checks(*reader_fixtures())
    print("ok")


main()
