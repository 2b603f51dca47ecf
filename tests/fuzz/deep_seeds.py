#!/usr/bin/env python3
"""Writes the large and deeply nested seed inputs of the fuzzers into OUTPUT_DIR/<target>/.

They are made here rather than kept in tests/fuzz/corpus because they are megabytes of repetition: a
catalogue rule nested a quarter of a million levels deep, JSON and HTML bodies nested as deep as real
parsers are asked to go, a MaxMind DB whose data section nests arrays and maps and chains pointers, long
lines and long lists, FTP replies at their size bounds. A mutation engine starting from small seeds would take far too long to grow inputs
like these. The output is the same on every run.

Usage: deep_seeds.py OUTPUT_DIR
"""
import json
import os
import struct
import sys

# Sizes: within each target's maximum input length (tests/fuzz/CMakeLists.txt).
DEEP = 250_000        # nesting levels of the JSON seeds: about a megabyte of brackets
HTML_DEEP = 20_000    # nesting levels of the HTML seeds
MMDB_DEEP = 50_000    # nesting levels inside a MaxMind DB record


def write(out, target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    path = os.path.join(folder, name)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def catalogue(rule_text, source_members=""):
    return ('{"schema_version":1,"generated_at":"2026-12-01T00:00:00Z","sources":[{"id":1,'
            '"url":"https://lists.example/a","parser_kind":"json","status":"active","parser_rule":'
            + rule_text + source_members + "}]}")


def artifact_seeds(out):
    t = "artifact_parse_fuzz"
    write(out, t, "deep_rule_arrays", catalogue("[" * DEEP + "]" * DEEP))
    write(out, t, "deep_rule_objects", catalogue('{"a":' * (DEEP // 5) + "1" + "}" * (DEEP // 5)))
    # Left open: the decoder must refuse it without recursing to the end first.
    write(out, t, "deep_rule_unclosed", catalogue("[" * DEEP))
    write(out, t, "deep_root", "[" * DEEP + "]" * DEEP)
    write(out, t, "deep_fetch_headers", catalogue(
        '"{}"', ',"fetch":{"headers":' + '{"h":' * 50_000 + '"v"' + "}" * 50_000 + "}"))
    many = ",".join(
        '{"id":%d,"url":"https://lists%d.example/p","parser_kind":"raw_txt","status":"active"}' % (i, i)
        for i in range(5000))
    write(out, t, "five_thousand_sources", '{"schema_version":1,"sources":[' + many + "]}")


def extractor_input(control, rule, body):
    return bytes([control]) + rule.encode() + b"\0" + body.encode()


def json_seeds(out):
    t = "parse_json_fuzz"
    # Control byte 0x01: the rule is taken as raw JSON.
    rule = json.dumps({"list": "data", "host": "ip", "port": "port"})
    write(out, t, "deep_body_arrays", extractor_input(0x01, rule, "[" * DEEP + "]" * DEEP))
    write(out, t, "deep_body_objects",
          extractor_input(0x01, rule, '{"data":' * (DEEP // 8) + "[]" + "}" * (DEEP // 8)))
    write(out, t, "deep_rule", extractor_input(0x01, "[" * DEEP + "]" * DEEP, '{"data":[]}'))
    rows = ",".join('{"ip":"198.51.100.%d","port":%d}' % (i % 250, 1000 + i) for i in range(20000))
    write(out, t, "twenty_thousand_rows", extractor_input(0x01, rule, '{"data":[' + rows + "]}"))


def css_seeds(out):
    t = "parse_css_fuzz"
    rule = json.dumps({"row": "table tr", "host": "td.ip", "port": "td.port"})
    row = '<tr><td class="ip">198.51.100.7</td><td class="port">8080</td></tr>'
    write(out, t, "deep_divs", extractor_input(
        0x01, rule, "<div>" * HTML_DEEP + "<table>" + row + "</table>" + "</div>" * HTML_DEEP))
    write(out, t, "deep_tables", extractor_input(0x01, rule, ("<table><tr><td>" * (HTML_DEEP // 3)) + row))
    write(out, t, "deep_unclosed_inline", extractor_input(0x01, rule, "<b><i>" * HTML_DEEP + row))
    rows = "".join('<tr><td class="ip">198.51.100.%d</td><td class="port">%d</td></tr>' % (i % 250, i)
                   for i in range(10000))
    write(out, t, "ten_thousand_rows", extractor_input(0x01, rule, "<table>" + rows + "</table>"))
    write(out, t, "deep_selector", extractor_input(
        0x01, json.dumps({"row": " ".join(["div"] * 2000), "host": "td", "port": "td"}), row))


def regex_seeds(out):
    t = "parse_regex_fuzz"
    # Control byte 0x00: the rule part is a pattern, wrapped as a JSON string by the harness.
    write(out, t, "deep_groups", extractor_input(
        0x00, "(" * 2000 + r"(?P<host>[\d.]+):(?P<port>\d+)" + ")" * 2000, "198.51.100.7:8080"))
    body = "\n".join("198.51.100.%d:%d" % (i % 250, 1000 + i) for i in range(40000))
    write(out, t, "forty_thousand_lines", extractor_input(
        0x00, r"(?P<host>\d+\.\d+\.\d+\.\d+):(?P<port>\d+)", body))
    write(out, t, "one_long_line", extractor_input(0x00, r"(?P<host>[\d.]+):(?P<port>\d+)", "1." * 400_000))


def raw_list_seeds(out):
    t = "raw_list_fuzz"
    write(out, t, "forty_thousand_lines",
          "\n".join("198.51.100.%d:%d" % (i % 250, 1000 + i) for i in range(40000)))
    write(out, t, "one_long_line", "1." * 400_000 + ":80")
    write(out, t, "nested_brackets", "[" * 200_000 + "2001:db8::1" + "]" * 200_000 + ":8080")
    write(out, t, "credentials_everywhere", "\n".join(
        "socks5://198.51.100.%d:%d:user%d:pa:ss:%d" % (i % 250, 1000 + i, i, i) for i in range(20000)))


# MaxMind DB encoding (the published format): a control byte with the type in its top three bits
# (0 means an extended type in the next byte) and the size in the low five.
def mm_control(type_number, size):
    assert size < 29
    if type_number <= 7:
        return bytes([(type_number << 5) | size])
    return bytes([size, type_number - 7])


def mm_utf8(text):
    data = text.encode()
    if len(data) < 29:
        return mm_control(2, len(data)) + data
    return bytes([(2 << 5) | 29, len(data) - 29]) + data


def mm_uint(type_number, value, width):
    data = value.to_bytes(width, "big").lstrip(b"\0")
    return mm_control(type_number, len(data)) + data


def mm_map(pairs):
    out = mm_control(7, len(pairs))
    for key, value in pairs:
        out += mm_utf8(key) + value
    return out


def mm_array(items):
    out = mm_control(11, len(items))
    for item in items:
        out += item
    return out


def mmdb(data_record, extra_data=b"", node_count=1):
    """An IPv4 database with record size 24 and one node whose two records both point at the data
    section's first record, so every address finds it."""
    pointer = node_count + 16  # data section offset 0
    node = pointer.to_bytes(3, "big") * 2
    tree = node * node_count
    metadata = mm_map([
        ("binary_format_major_version", mm_uint(5, 2, 2)),
        ("binary_format_minor_version", mm_uint(5, 0, 2)),
        ("build_epoch", mm_uint(9, 1765000000, 8)),
        ("database_type", mm_utf8("Quorrel-Deep-Fixture")),
        ("description", mm_map([("en", mm_utf8("deeply nested data"))])),
        ("ip_version", mm_uint(5, 4, 2)),
        ("languages", mm_array([mm_utf8("en")])),
        ("node_count", mm_uint(6, node_count, 4)),
        ("record_size", mm_uint(5, 24, 2)),
    ])
    return tree + b"\0" * 16 + data_record + extra_data + b"\xab\xcd\xefMaxMind.com" + metadata


def mm_pointer(offset):
    # The smallest pointer: size bits 0, an 11-bit offset in the control byte's low three bits and one
    # more byte.
    assert offset < 2048
    return bytes([(1 << 5) | (offset >> 8), offset & 0xFF])


def mmdb_seeds(out):
    t = "mmdb_fuzz"
    leaf = mm_map([("country", mm_map([("iso_code", mm_utf8("DE"))]))])
    write(out, t, "deep_arrays", mmdb(mm_control(11, 1) * MMDB_DEEP + leaf))
    write(out, t, "deep_maps",
          mmdb(b"".join(mm_control(7, 1) + mm_utf8("country") for _ in range(MMDB_DEEP)) + mm_utf8("DE")))
    # The record is a pointer to a pointer to ... a record: readers must not follow chains forever.
    chain = b"".join(mm_pointer(2 * (i + 1)) for i in range(1000)) + leaf
    write(out, t, "pointer_chain", mmdb(chain))
    # A pointer to itself.
    write(out, t, "pointer_loop", mmdb(mm_pointer(0)))
    # A city-shaped record whose subdivisions list is long and whose names nest.
    subdivisions = mm_array([mm_map([("iso_code", mm_utf8("S%d" % i))]) for i in range(20)])
    city = mm_map([("city", mm_map([("names", mm_map([("en", mm_utf8("Deep"))]))])),
                   ("subdivisions", subdivisions), ("country", mm_map([("iso_code", mm_utf8("DE"))]))])
    write(out, t, "long_subdivisions", mmdb(city))


def page_call_seeds(out):
    t = "page_call_fuzz"
    write(out, t, "deep_args", '{"id":1,"method":"StartScan","args":' + "[" * DEEP + "]" * DEEP + "}")
    write(out, t, "deep_targets", '{"id":1,"method":"StartScan","args":[{"targets":' + '[{"url":' * 50_000
          + '"x"' + "}]" * 50_000 + "}]}")
    lines = "\\n".join("198.51.100.%d:%d" % (i % 250, 1000 + i) for i in range(30000))
    write(out, t, "long_pasted_list", '{"id":1,"method":"TestList","args":["' + lines + '",{}]}')


def ftp_reply_seeds(out):
    t = "ftp_reply_fuzz"
    # The first byte 0 selects the client's own bound of 16 KiB: replies just within it and just past it.
    line = b"220-" + b"x" * 58 + b"\r\n"
    body = line * (16384 // len(line))
    last = b"220 end\r\n"
    write(out, t, "multi_line_at_bound", b"\0" + line * ((16384 - len(last)) // len(line)) + last)
    write(out, t, "multi_line_past_bound", b"\0" + body + line)
    # A line may hold 4096 bytes, its CR included.
    write(out, t, "line_at_bound", b"\0220 " + b"y" * 4091 + b"\r\n")
    write(out, t, "line_past_bound", b"\0220 " + b"y" * 4092 + b"\r\n")
    write(out, t, "empty_lines_past_bound", b"\0220-start\r\n" + b"\n" * 16400)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    for make in (artifact_seeds, json_seeds, css_seeds, regex_seeds, raw_list_seeds, mmdb_seeds,
                 page_call_seeds, ftp_reply_seeds):
        make(out)


if __name__ == "__main__":
    main()
