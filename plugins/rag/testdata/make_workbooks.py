#!/usr/bin/python3
"""Writes the workbook fixtures of the document readers' tests.

two_sheets.xls comes from xlwt (Debian's python3-xlwt), a writer of its own,
and is checked here with xlrd (python3-xlrd). small_stream.xls keeps its
workbook stream in the compound file's mini stream, as small workbooks do; it
is written below and checked with xlrd; dates_1904.xls (xlwt) holds date,
time and date-time cells counted from 1904. two_sheets.xlsb is written record by
record below: no packaged writer makes binary workbooks.
Run from this folder: /usr/bin/python3 make_workbooks.py
"""
import datetime
import struct
import zipfile

import xlrd
import xlwt


def write_xls(path):
    book = xlwt.Workbook(encoding="utf-8")
    data = book.add_sheet("Data")
    data.write(0, 0, 1)
    data.write(0, 1, "x")
    data.write(0, 2, 2.5)
    data.write(0, 3, True)
    data.write(0, 4, datetime.date(2024, 1, 15), xlwt.easyxf(num_format_str="YYYY-MM-DD"))
    data.write(1, 0, -3)
    data.write(1, 1, "\u00fcn\u00ef")
    book.add_sheet("Empty")
    far = book.add_sheet("Far")
    far.write(2, 2, "far")
    book.save(path)
    check = xlrd.open_workbook(path)
    assert check.sheet_names() == ["Data", "Empty", "Far"]
    assert check.sheet_by_name("Data").cell_value(0, 4) == 45306.0


def write_1904_xls(path):
    book = xlwt.Workbook()
    book.dates_1904 = True
    dates = book.add_sheet("D")
    dates.write(0, 0, datetime.datetime(2024, 1, 15, 12, 0, 0), xlwt.easyxf(num_format_str="YYYY-MM-DD HH:MM:SS"))
    dates.write(0, 1, datetime.time(6, 0, 0), xlwt.easyxf(num_format_str="HH:MM:SS"))
    dates.write(0, 2, datetime.date(2024, 1, 15), xlwt.easyxf(num_format_str="YYYY-MM-DD"))
    book.save(path)
    check = xlrd.open_workbook(path)
    assert check.datemode == 1
    assert check.sheet_by_name("D").row_values(0) == [43844.5, 0.25, 43844.0]


def biff(kind, body=b""):
    return struct.pack("<HH", kind, len(body)) + body


def write_mini_stream_xls(path):
    bof = lambda kind: biff(0x0809, struct.pack("<HH", 0x0600, kind) + bytes(12))
    sheet = lambda at, name: biff(0x0085, struct.pack("<I", at) + bytes(2) + bytes([len(name), 0]) + name)
    body = (bof(0x10) + biff(0x0200, struct.pack("<IIHHH", 0, 3, 0, 2, 0)) +
            biff(0x0203, struct.pack("<HHHd", 0, 0, 0, 1.5)) +
            biff(0x027E, struct.pack("<HHHI", 2, 1, 0, (7 << 2) | 2)) + biff(0x000A))
    globals_size = len(bof(5)) + len(sheet(0, b"S")) + len(biff(0x000A))
    stream = bof(5) + sheet(globals_size, b"S") + biff(0x000A) + body
    mini = stream + bytes(-len(stream) % 64)
    minis = len(mini) // 64
    container = mini + bytes(-len(mini) % 512)
    sectors = len(container) // 512
    end, free = 0xFFFFFFFE, 0xFFFFFFFF
    header = (bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16) +
              struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + bytes(6) +
              struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, 2, 1, end, 0) +
              struct.pack("<I", 0) + struct.pack("<I", free) * 108)
    fat = [0xFFFFFFFD, end, end] + [3 + i + 1 for i in range(sectors - 1)] + [end]
    fat += [free] * (128 - len(fat))
    minifat = [i + 1 for i in range(minis - 1)] + [end]
    minifat += [free] * (128 - len(minifat))

    def entry(name, kind, child, start, size):
        units = name.encode("utf-16-le") + b"\0\0" if name else b""
        return (units.ljust(64, b"\0") + struct.pack("<HBB", len(units), kind, 1) +
                struct.pack("<III", free, free, child) + bytes(36) + struct.pack("<III", start, size, 0))
    directory = (entry("Root Entry", 5, 1, 3, len(mini)) + entry("Workbook", 2, free, 0, len(stream)) +
                 entry("", 0, free, free, 0) * 2)
    data = (header + struct.pack("<128I", *fat) + directory + struct.pack("<128I", *minifat) + container)
    with open(path, "wb") as out:
        out.write(data)
    check = xlrd.open_workbook(path)
    assert check.sheet_names() == ["S"]
    assert check.sheet_by_name("S").cell_value(2, 1) == 7.0


def record(kind, body=b""):
    def varint(value, limit):
        out = bytearray()
        for _ in range(limit):
            byte = value & 0x7F
            value >>= 7
            out.append(byte | (0x80 if value else 0))
            if not value:
                break
        return bytes(out)
    return varint(kind, 2) + varint(len(body), 4) + body


def wide(text):
    units = text.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def cell(col):
    return struct.pack("<II", col, 0)


def write_xlsb(path):
    workbook = (record(131) +
                record(156, struct.pack("<II", 0, 1) + wide("rId1") + wide("Data")) +
                record(156, struct.pack("<II", 0, 2) + wide("rId2") + wide("Empty")) +
                record(132))
    rels = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="urn:sheet" Target="worksheets/sheet1.bin"/>'
            '<Relationship Id="rId2" Type="urn:sheet" Target="worksheets/sheet2.bin"/>'
            '</Relationships>')
    strings = record(159, struct.pack("<II", 1, 1)) + record(19, b"\0" + wide("x")) + record(160)
    sheet1 = (record(129) + record(145) +
              record(0, struct.pack("<I", 0) + bytes(13)) +
              record(2, cell(0) + struct.pack("<I", (1 << 2) | 2)) +        # RK integer 1
              record(7, cell(1) + struct.pack("<I", 0)) +                   # shared string 0
              record(5, cell(2) + struct.pack("<d", 2.5)) +
              record(4, cell(3) + b"\1") +
              record(3, cell(4) + b"\x07") +                                # #DIV/0!
              record(0, struct.pack("<I", 1) + bytes(13)) +
              record(6, cell(0) + wide("\u00fcn\u00ef")) +
              record(9, cell(1) + struct.pack("<d", 3.0) + bytes(2)) +      # formula result 3
              record(146) + record(130))
    sheet2 = record(129) + record(145) + record(146) + record(130)
    types = ('<?xml version="1.0" encoding="UTF-8"?>'
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
             '</Types>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", types)
        z.writestr("xl/workbook.bin", workbook)
        z.writestr("xl/_rels/workbook.bin.rels", rels)
        z.writestr("xl/sharedStrings.bin", strings)
        z.writestr("xl/worksheets/sheet1.bin", sheet1)
        z.writestr("xl/worksheets/sheet2.bin", sheet2)


write_xls("two_sheets.xls")
write_mini_stream_xls("small_stream.xls")
write_1904_xls("dates_1904.xls")
write_xlsb("two_sheets.xlsb")
