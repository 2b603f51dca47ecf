#!/usr/bin/env python3
"""Writes the large and deeply nested seed inputs of the fuzzers into OUTPUT_DIR/<target>/.

They are made here rather than kept in tests/fuzz/corpus because they are megabytes of repetition: a
catalogue rule nested a quarter of a million levels deep, JSON and HTML bodies nested as deep as real
parsers are asked to go, a MaxMind DB whose data section nests arrays and maps and chains pointers, long
lines and long lists, FTP replies, endpoint request heads and proxy replies at their size bounds. A
mutation engine starting from small seeds would take far too long to grow inputs like these. The output
is the same on every run.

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
    # Markup declarations after the nesting bound has stopped the tree: the parser once crashed on these.
    write(out, t, "deep_unclosed_then_cdata",
          extractor_input(0x01, rule, "<b><i>" * HTML_DEEP + "<![CDATA[x]]><!x><![" + row))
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


def untrusted_json_seeds(out):
    t = "untrusted_json_fuzz"
    # The first byte sets the depth limit to 1 + byte % 32: 31 gives the deepest limit, 32. The target's
    # reference parser builds the whole nesting (a quarter of a million levels took a minute an input
    # under load), while the limit under test is at most 32, so 20,000 levels are deep enough.
    deep = 20_000
    limit32 = b"\x1f"
    write(out, t, "deep_arrays", limit32 + b"[" * deep + b"]" * deep)
    write(out, t, "deep_objects", limit32 + b'{"a":' * deep + b"1" + b"}" * deep)
    write(out, t, "deep_unclosed", limit32 + b"[" * deep)
    write(out, t, "deep_mixed", limit32 + b'[{"k":' * deep + b"null" + b"}]" * deep)
    write(out, t, "at_limit", limit32 + b"[" * 32 + b"]" * 32)
    write(out, t, "past_limit", limit32 + b"[" * 33 + b"]" * 33)
    # Wide rather than deep: many distinct keys, many duplicate keys, a long escaped string.
    keys = ",".join('"k%d":%d' % (i, i) for i in range(60_000))
    write(out, t, "many_keys", limit32 + ("{" + keys + "}").encode())
    write(out, t, "duplicate_keys", limit32 + ("{" + ",".join('"k":%d' % i for i in range(80_000)) + "}").encode())
    write(out, t, "long_escaped_string", limit32 + b'["' + b"\\u00e9\\ud83d\\ude00\\n" * 40_000 + b'"]')


def host_port_scan_seeds(out):
    t = "host_port_scan_fuzz"
    lines = "\n".join("%s://%d.%d.%d.%d:%d" % (("http", "socks5", "HTTPS", "socks4")[i % 4], 1 + i % 223,
                                               i % 256, (i * 7) % 256, (i * 13) % 256, 1000 + i % 60000)
                      for i in range(35_000))
    write(out, t, "thirty_five_thousand_lines", lines)
    write(out, t, "one_long_dotted_line", "1." * 400_000 + "1:80")
    write(out, t, "long_digit_runs", ("1" * 1000 + ".") * 500 + ":8080")
    write(out, t, "long_bracket_run", "[" + ":" * 400_000 + "]:8080")
    write(out, t, "many_v6", " ".join("[2001:db8::%x]:%d" % (i, 1000 + i) for i in range(30_000)))
    write(out, t, "scheme_runs", "socks5://" * 60_000 + "1.2.3.4:1080")
    write(out, t, "html_table", "<table>" + "".join(
        "<tr><td>10.%d.%d.%d</td><td>%d</td></tr>" % (i % 256, (i >> 8) % 256, i % 200, 80 + i % 9000)
        for i in range(15_000)) + "</table>")


def proxy_address_seeds(out):
    t = "proxy_address_fuzz"
    # The target's maximum length is 4,096 bytes: hosts and lists at and around it.
    label63 = "a" * 63
    write(out, t, "name_at_253", ".".join([label63] * 3 + ["b" * 61]) + "\0" + "8080")
    write(out, t, "name_past_253", ".".join([label63] * 4) + "\0" + "8080")
    write(out, t, "many_labels", "a." * 2040 + "b\0" + "80")
    write(out, t, "long_label", "a" * 4000 + ".example\0" + "80")
    write(out, t, "deep_brackets", "[" * 2000 + "::1" + "]" * 2000 + "\0" + "80")
    write(out, t, "long_digits", "0" * 4000 + "127.0.0.1\0" + "80")
    write(out, t, "long_port", "198.51.100.7\0" + "0" * 4000 + "80")
    write(out, t, "list_of_disguised_loopback", "\n".join(
        ("0x7f.1:%d", "017700000001:%d", "2130706433:%d", "[::ffff:127.0.0.1]:%d", "127.1:%d",
         "[::ffff:7f00:1]:%d", "[64:ff9b::7f00:1]:%d")[i % 7] % (1000 + i) for i in range(200)))


def endpoint_wire_seeds(out):
    t = "endpoint_wire_fuzz"
    # The first byte picks the reader. Request heads and CONNECT reply heads are bounded at 64 KiB:
    # heads just within it and just past it, made of many short fields or one long one.
    head_bound = 64 * 1024
    start = b"GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n"
    field = b"X-Pad: " + b"p" * 54 + b"\r\n"
    fields = field * ((head_bound - len(start) - 200) // len(field))
    write(out, t, "request_many_fields", b"\x00" + start + fields + b"\r\n")
    write(out, t, "request_past_bound", b"\x00" + start + fields + field * 10 + b"\r\n")
    write(out, t, "request_long_target", b"\x00GET http://example.test/" + b"a" * (head_bound - 100)
          + b" HTTP/1.1\r\nHost: example.test\r\n\r\n")
    write(out, t, "request_long_credentials", b"\x00CONNECT example.test:443 HTTP/1.1\r\n"
          b"Proxy-Authorization: Basic " + b"dXNlcjpwYXNz" * 5000 + b"\r\n\r\n")
    reply_start = b"HTTP/1.1 200 Connection established\r\n"
    reply_fields = field * ((head_bound - len(reply_start) - 200) // len(field))
    write(out, t, "reply_many_fields", b"\x01" + reply_start + reply_fields + b"\r\n")
    write(out, t, "reply_past_bound", b"\x01" + reply_start + reply_fields + field * 10 + b"\r\n")
    write(out, t, "reply_endless_line", b"\x01HTTP/1.1 200 " + b"o" * (head_bound + 100))
    # SOCKS5 requests with the longest name, and methods offered 255 times.
    write(out, t, "socks5_longest_name", b"\x02\x05\x01\x00\x05\x01\x00\x03\xff" + b"n" * 255 + b"\x01\xbb")
    write(out, t, "socks5_many_methods", b"\x02\x05\xff" + bytes(range(255)) + b"\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50")
    write(out, t, "long_base64", b"\x04" + b"QUJD" * 25_000 + b"==")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    for make in (artifact_seeds, json_seeds, css_seeds, regex_seeds, raw_list_seeds, mmdb_seeds,
                 page_call_seeds, ftp_reply_seeds, untrusted_json_seeds, host_port_scan_seeds,
                 proxy_address_seeds, endpoint_wire_seeds):
        make(out)


if __name__ == "__main__":
    main()
