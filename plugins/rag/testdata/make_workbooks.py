#!/usr/bin/python3
"""Writes the workbook fixtures of the document readers' tests.

two_sheets.xls comes from xlwt (Debian's python3-xlwt), a writer of its own,
and is checked here with xlrd (python3-xlrd). two_sheets.xlsb is written
record by record below: no packaged writer makes binary workbooks.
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
write_xlsb("two_sheets.xlsb")
