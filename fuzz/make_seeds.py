#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<name>/.

Run again after changing a seed; inputs found by fuzzing are added to the
folders by hand and are left alone here."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def utf16(text, bom=True):
    return (b"\xff\xfe" if bom else b"") + text.encode("utf-16-le")


# .reg files: every kind of line, both headers, every encoding.
REG5 = "Windows Registry Editor Version 5.00\r\n"
ALL_LINES = (
    REG5 + "\r\n"
    "; a comment\r\n"
    "[HKEY_CURRENT_USER\\Software\\Kestrane\\Tavrel]\r\n"
    "@=\"default \\\"quoted\\\" C:\\\\path\"\r\n"
    "\"Dword\"=dword:0000002a\r\n"
    "\"Short\"=DWORD:ff ; trailing comment\r\n"
    "\"Bin\"=hex:de,ad,BE,ef\r\n"
    "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"Qword\"=hex(b):01,00,00,00,00,00,00,80\r\n"
    "\"None\"=hex(0):\r\n"
    "\"Odd type\"=hex(12345):7\r\n"
    "\"Long\"=hex:01,02,\\\r\n"
    "  03 , 04,\\\n"
    "\t05\r\n"
    "\"Gone\"=-\r\n"
    "  \"名称\" = \"数据\"\r\n"
    "\r\n"
    "[-HKCU\\Software\\Old]\r\n"
    "[hklm\\SOFTWARE\\A]B]   ; a ] in the name\r\n"
    "[HKEY_CLASSES_ROOT\\.tvr]\r\n"
    "@=\"Tavrel.File\"\r\n"
)
put("reg_file", "all_lines_utf8.reg", ALL_LINES)
put("reg_file", "all_lines_utf8_bom.reg", b"\xef\xbb\xbf" + ALL_LINES.encode("utf-8"))
put("reg_file", "all_lines_utf16.reg", utf16(ALL_LINES))
put("reg_file", "no_bom_utf16.reg", utf16(REG5 + "[HKCU\\A]\r\n\"x\"=\"y\"\r\n", bom=False))
put(
    "reg_file",
    "regedit4.reg",
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrane]\n"
    "\"Expand\"=hex(2):25,41,25,00\n\"Multi\"=hex(7):61,00,62,00,00\n\"Bin\"=hex:25,41\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Kestrane\"\n",
)
put("reg_file", "error_unterminated.reg", REG5 + "[HKCU\\A]\r\n\"a\"=\"unterminated\r\n")
put("reg_file", "error_continued_at_end.reg", REG5 + "[HKCU\\A]\r\n\"a\"=hex:01,\\")
put("reg_file", "utf16be.reg", b"\xfe\xff\x00R")

# Command lines as UTF-16LE, no byte-order mark.
for name, line in [
    ("plain", "prog.exe a b c"),
    ("quoted_program", '"C:\\Program Files\\Kestrane\\tavrel.exe" /start "x y"'),
    ("backslashes", 'p a\\\\\\"b "c\\\\" d\\e \\\\\\\\"f g"'),
    ("doubled_quotes", 'p "a""b" """" "x""'),
    ("leading_blank", ' \ta\t"b c"  '),
    ("unquoted_quote_in_program", 'ab"c d"e f'),
    ("nul_separated_args", 'one\0two words\0\0tail\\\0"q"'),
    ("unicode", "程序.exe 参数 \"带 空格\""),
]:
    put("command_line", name, line.encode("utf-16-le"))

# Text: valid and broken UTF-8, and UTF-16 with lone surrogates.
put("text", "valid_mixed", "ascii é 网银 🙂 \0 end")
put("text", "overlong_and_surrogates", b"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88")
put("text", "truncated_sequences", b"\xe4\xb8 x \xf0\x9f\x99 \xc3")
put("text", "lone_continuation", b"\x80\xbf\x80a")
put("text", "utf16_surrogate_pairs", "🙂a".encode("utf-16-le") + b"\x00\xd8\x41\x00\x00\xdc\x3d\xd8")


# Version records: a small PE with a version resource, the same cut short,
# and a small ELF with the version section.
def pe_with_version(a, b, c, d, product):
    img = bytearray(0x400)

    def p16(off, v):
        struct.pack_into("<H", img, off, v)

    def p32(off, v):
        struct.pack_into("<I", img, off, v)

    img[0:2] = b"MZ"
    p32(0x3C, 0x80)
    p32(0x80, 0x00004550)
    p16(0x84, 0x14C)  # i386
    p16(0x86, 1)  # one section
    p16(0x94, 0xE0)  # optional header size
    opt = 0x98
    p16(opt, 0x10B)  # PE32
    p32(opt + 92, 16)  # data directories
    p32(opt + 96 + 2 * 8, 0x1000)  # resources at RVA 0x1000
    sec = opt + 0xE0
    img[sec : sec + 5] = b".rsrc"
    p32(sec + 8, 0x200)
    p32(sec + 12, 0x1000)
    p32(sec + 16, 0x200)
    p32(sec + 20, 0x200)
    # Resource tree at file 0x200: type 16 -> id 1 -> language 2052 -> data.
    r = 0x200
    p16(r + 14, 1), p32(r + 16, 16), p32(r + 20, 0x80000000 | 0x18)
    p16(r + 0x18 + 14, 1), p32(r + 0x18 + 16, 1), p32(r + 0x18 + 20, 0x80000000 | 0x30)
    p16(r + 0x30 + 14, 1), p32(r + 0x30 + 16, 2052), p32(r + 0x30 + 20, 0x48)
    data = r + 0x58
    p32(r + 0x48, 0x1058)
    p = data + 6
    for ch in "VS_VERSION_INFO":
        p16(p, ord(ch))
        p += 2
    p += 2
    p = (p + 3) & ~3
    p32(p, 0xFEEF04BD), p32(p + 8, (a << 16) | b), p32(p + 12, (c << 16) | d)
    p += 52
    for key, value in [("ProductName", product), ("FileDescription", "Tavrel setup")]:
        for ch in key:
            p16(p, ord(ch))
            p += 2
        p += 2
        p = data + ((p - data + 3) & ~3)
        raw = value.encode("utf-16-le") + b"\0\0"
        img[p : p + len(raw)] = raw
        p += len(raw)
        p = data + ((p - data + 3) & ~3)
    p32(r + 0x4C, p - data)
    return bytes(img)


def elf_with_version(a, b, c, d, pairs):
    record = b"TVRLVER1" + struct.pack("<4H", a, b, c, d)
    for k, v in pairs:
        record += k.encode() + b"\0" + v.encode() + b"\0"
    record += b"\0"
    names = b"\0.shstrtab\0.tavrel_version\0"
    names_off = 64
    record_off = names_off + len(names)
    shoff = (record_off + len(record) + 7) & ~7
    header = bytearray(64)
    header[0:4] = b"\x7fELF"
    header[4], header[5], header[6] = 2, 1, 1  # 64-bit, little-endian, version 1
    struct.pack_into("<HHI", header, 16, 2, 0x3E, 1)  # executable, x86-64
    struct.pack_into("<Q", header, 0x28, shoff)
    struct.pack_into("<HHHHHH", header, 0x34, 64, 0, 0, 64, 3, 1)

    def section(name, kind, off, size):
        return struct.pack("<IIQQQQIIQQ", name, kind, 0, 0, off, size, 0, 0, 1, 0)

    body = bytes(header) + names + record
    body += b"\0" * (shoff - len(body))
    body += section(0, 0, 0, 0)
    body += section(1, 3, names_off, len(names))  # .shstrtab
    body += section(11, 1, record_off, len(record))  # .tavrel_version
    return body


pe = pe_with_version(3, 1, 20, 7, "网银控件")
put("file_version", "pe_version.exe", pe)
put("file_version", "pe_cut_in_resources.exe", pe[:0x260])
put("file_version", "pe_cut_in_headers.exe", pe[:0x100])
elf = elf_with_version(1, 0, 0, 1, [("ProductName", "Tavrel网银助手"), ("FileDescription", "assistant")])
put("file_version", "elf_version", elf)
put("file_version", "elf_cut_in_section_table", elf[:-40])

# Script values as the page sends them, tagged and plain.
for i, value in enumerate(
    [
        {"vt": 3, "v": 5},
        {"vt": 8, "v": "text 网银"},
        {"vt": 11, "v": True},
        {"vt": 11, "v": 2},
        {"vt": 0},
        {"vt": 5, "v": 1.5},
        {"vt": 9, "ref": 7},
        {"vt": 19, "v": 4294967295},
        {"vt": 22, "v": -1},
        {"vt": 3, "v": 2147483648},
        {"vt": 42},
        "plain",
        4.0,
        -2147483649,
        None,
        [1, 2],
    ]
):
    put("script_json", "value_%02d.json" % i, json.dumps(value, ensure_ascii=False))
put("script_json", "huge_exponent.json", "1e400")

# Nesting far past any real document: the readers must refuse or index it
# without walking it recursively (a walk per level overflows the stack at
# this depth under the sanitizers).
DEEP = 100000
put("script_json", "nested_arrays_deep.json", "[" * DEEP + "]" * DEEP)
put("script_json", "nested_objects_deep.json", '{"v":' * DEEP + "1" + "}" * DEEP)
put("script_json", "nested_in_tagged_value.json", '{"vt":8,"v":' + "[" * DEEP + "]" * DEEP + "}")
put("script_json", "nested_unclosed.json", "[" * DEEP)
put("script_json", "nested_at_bound.json", "[" * 128 + "1" + "]" * 128)
put("xml", "nested_deep.xml", "<a>" * DEEP + "x" + "</a>" * DEEP)
put("xml", "nested_deep_unclosed.xml", "<r>" + "<a b='1'>" * DEEP)
put(
    "item_config",
    "nested_deep.xml",
    '<checkitems><config type="registry">' + "<entry>" * DEEP + "</entry>" * DEEP + "</config>"
    '<item name="i">' + "<detect>" * DEEP + "</item></checkitems>",
)
put(
    "reg_file",
    "key_nested_deep.reg",
    REG5 + "\r\n[HKEY_CURRENT_USER\\" + "\\".join(["a"] * 20000) + ']\r\n"v"="x"\r\n',
)

# Site patterns and URLs of "trust" entries: wildcards, schemes, file paths,
# hosts beyond ASCII, and text the zone manager refuses.
for name, text in [
    ("wildcard_https", "https://*.bank.example"),
    ("wildcard_bare", "*.bank.example"),
    ("wildcard_inside", "www.*.example"),
    ("any_scheme", "*://intranet/"),
    ("url_full", "http://user@WWW.Bank.Example:8080/login?x#y"),
    ("file_local", "file:///C:/Users/Public/page.html"),
    ("file_unc", "file://server/share/x"),
    ("unc_path", "\\\\server\\share"),
    ("non_ascii", "https://网上银行.example"),
    ("no_host", "about:blank"),
    ("empty_label", "http://a..b/"),
]:
    put("zone_url", name, text)
# Found by fuzzing: "j://..." is a drive path, so it must not be mappable.
put(
    "zone_url",
    "one_letter_scheme_reads_as_a_drive",
    b"j://\xff\xff11111111\xff\xfd\xff\xff\xff.\xff1\xff\xff\xff\xff\xff\xffn\xff\xff\xff\xff\xff.\xffet/",
)

# Host names and hosts files: the name, a NUL byte, the file. Line ends of
# every kind, comments, names that are broken or costly patterns, NUL and
# high bytes.
for name, data in [
    ("name_redirected_crlf", b"bank.example.com\x001.2.3.4 bank.example.com\r\n127.0.0.1 localhost\r\n"),
    ("upper_case_comment", b"bank.example.com\x00# top\n1.2.3.4 BANK.EXAMPLE.COM #x \n\n"),
    ("broken_name_cr_only", b"ban*k(\x00x\r1.2.3.4 bank\r"),
    ("empty_alternative", b"a||b\x00\nab\n"),
    ("digits_and_blanks", b"163.com\x001 2 3\n4 5 6\n7 8 9\n1.2.3.4 x 163.com\n"),
    ("nested_repeats", b"(\\d+)+x\x001 2222222222222222222222222 3\n"),
    ("high_bytes_and_nul", b"b\xc3\xa4nk\x00\xff\xfe\x00\n1.2.3.4 B\xc3\xa4nk\n"),
    ("mixed_line_ends", b"bank.com\x00# a\r\n# b\n1 bank.com\n"),
    ("name_only", b"bank.com"),
]:
    put("hosts_pattern", name, data)

# Key id lists of the query table: every base, signs, blanks, overflow both
# ways, empty tokens, prefixes without digits, NUL and high bytes.
for name, data in [
    ("octal_decimal_hex", b"010|10,0x10"),
    ("signs_and_blanks", b" +7| -0X1f,\t\n-010"),
    ("overflow_both_ways", b"99999999999|-99999999999,2147483648,-2147483648,0x7fffffff"),
    ("empty_tokens", b"||,,7,|"),
    ("prefix_without_digits", b"0x|0X|0xg|08|09|-|+|x"),
    ("nul_and_high_bytes", b"1\x002|\xff3,\xa05"),
]:
    put("query_key_ids", name, data)

# Certificates: the carried CFCA ones whole, cut short and with a byte too
# many. (Certificates with quoted, multi-valued and non-ASCII subjects were
# made once with openssl and added by hand.)
CFCA = os.path.join(HERE, "..", "resources", "cfca")
for name in sorted(os.listdir(CFCA)):
    if name.endswith(".der"):
        with open(os.path.join(CFCA, name), "rb") as f:
            der = f.read()
        put("certificate", name, der)
        if name == "cfca_cs_oca11.der":
            put("certificate", "cut_" + name, der[:-1])
            put("certificate", "trailing_" + name, der + b"\x00")
