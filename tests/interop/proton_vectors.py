#!/usr/bin/python3
"""Qpid Proton as the independent oracle of the AMQP 1.0 codec.

  proton_vectors.py generate OUT.json
      Proton encodes values, composites (every performative, SASL frame,
      delivery state, message section and transaction frame), messages and
      the frames of a real connection; each vector carries its bytes as hex
      and the values this codec must keep after decoding them.

  proton_vectors.py decode IN.json OUT.json
      Proton decodes the hex items that the codec wrote; for each item the
      typed value tree, the values the codec keeps, and for messages and
      frame streams what Proton's message and transport layers make of them.

The "kept" form is what the codec models: maps as JSON object text whose
values are text, fields that the codec keeps as text (capabilities, locales,
message ids) rendered the way its ReadObject renders any value, ulong
descriptors, default values for absent fields. Kinds are checked strictly:
a field the codec reads with a typed reader must carry that AMQP type.

Run with Debian's /usr/bin/python3 and python3-qpid-proton.
"""

import json
import sys
import time
import uuid

from proton import (VERSION, Array, Collector, Condition, Connection, Data, Described, Message, Transport,
                    UNDESCRIBED, byte, char, decimal32, decimal64, decimal128, float32, int32, short,
                    symbol, timestamp, ubyte, uint, ulong, ushort)

# ---------------------------------------------------------------------------
# Typed value trees: Proton's decoding of one value, with its AMQP type.

_SCALARS = {
    Data.BOOL: ("bool", Data.get_bool),
    Data.UBYTE: ("ubyte", Data.get_ubyte),
    Data.BYTE: ("byte", Data.get_byte),
    Data.USHORT: ("ushort", Data.get_ushort),
    Data.SHORT: ("short", Data.get_short),
    Data.UINT: ("uint", Data.get_uint),
    Data.INT: ("int", Data.get_int),
    Data.ULONG: ("ulong", Data.get_ulong),
    Data.LONG: ("long", Data.get_long),
    Data.TIMESTAMP: ("timestamp", Data.get_timestamp),
    Data.FLOAT: ("float", Data.get_float),
    Data.DOUBLE: ("double", Data.get_double),
    Data.STRING: ("string", Data.get_string),
    Data.SYMBOL: ("symbol", Data.get_symbol),
}

_TYPE_NAMES = {code: name for code, (name, _) in _SCALARS.items()}
_TYPE_NAMES.update({Data.NULL: "null", Data.CHAR: "char", Data.DECIMAL32: "decimal32",
                    Data.DECIMAL64: "decimal64", Data.DECIMAL128: "decimal128", Data.UUID: "uuid",
                    Data.BINARY: "binary", Data.LIST: "list", Data.MAP: "map", Data.ARRAY: "array",
                    Data.DESCRIBED: "described"})


def _hex(raw):
    return bytes(raw).hex().upper()


def walk(d):
    """The node at the cursor of d as {"t": type, "v": value, ...}."""
    t = d.type()
    if t in _SCALARS:
        name, get = _SCALARS[t]
        v = get(d)
        if name in ("float", "double"):
            v = float(v)
        elif name in ("string", "symbol"):
            v = str(v)
        elif name != "bool":
            v = int(v)
        return {"t": name, "v": v}
    if t == Data.NULL:
        return {"t": "null"}
    if t == Data.CHAR:
        return {"t": "char", "v": ord(d.get_char())}
    if t == Data.DECIMAL32:
        return {"t": "decimal32", "v": _hex(int(d.get_decimal32()).to_bytes(4, "big"))}
    if t == Data.DECIMAL64:
        return {"t": "decimal64", "v": _hex(int(d.get_decimal64()).to_bytes(8, "big"))}
    if t == Data.DECIMAL128:
        return {"t": "decimal128", "v": _hex(d.get_decimal128())}
    if t == Data.UUID:
        return {"t": "uuid", "v": str(d.get_uuid())}
    if t == Data.BINARY:
        return {"t": "binary", "v": _hex(d.get_binary())}
    if t in (Data.LIST, Data.MAP):
        if t == Data.LIST:
            d.get_list()
        else:
            d.get_map()
        d.enter()
        items = []
        while d.next():
            items.append(walk(d))
        d.exit()
        if t == Data.LIST:
            return {"t": "list", "v": items}
        return {"t": "map", "v": [[items[i], items[i + 1]] for i in range(0, len(items) - 1, 2)]}
    if t == Data.ARRAY:
        _, described, element = d.get_array()
        d.enter()
        node = {"t": "array", "et": _TYPE_NAMES.get(element, str(element)), "v": []}
        if described:
            d.next()
            node["d"] = walk(d)
        while d.next():
            node["v"].append(walk(d))
        d.exit()
        return node
    if t == Data.DESCRIBED:
        d.enter()
        d.next()
        descriptor = walk(d)
        d.next()
        value = walk(d)
        d.exit()
        return {"t": "described", "d": descriptor, "v": value}
    raise ValueError("unknown Proton type %r" % t)


def decode_values(raw):
    """Every top-level value Proton decodes from raw, and the bytes it consumed."""
    nodes, used = [], 0
    while used < len(raw):
        d = Data()
        n = d.decode(raw[used:])
        if n <= 0:
            raise ValueError("Proton decoded nothing at byte %d" % used)
        d.rewind()
        d.next()
        nodes.append(walk(d))
        used += n
    return nodes


def decode_one(raw):
    d = Data()
    n = d.decode(raw)
    d.rewind()
    d.next()
    return walk(d), n


# ---------------------------------------------------------------------------
# Rendering: the text that the codec's ReadObject gives for any value.

def _json_text(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _list_element(text):
    if text == "":
        return ""
    if any(c in text for c in ',"  ') or any(ord(c) < 32 for c in text):
        return '"' + text.replace('"', '""') + '"'
    return text


def render(node):
    t = node["t"]
    v = node.get("v")
    if t == "null":
        return ""
    if t == "bool":
        return "true" if v else "false"
    if t == "ulong":
        return str(v - (1 << 64) if v >= (1 << 63) else v)
    if t in ("ubyte", "byte", "ushort", "short", "uint", "int", "long"):
        return str(v)
    if t in ("float", "double"):
        return "%.15g" % v
    if t == "char":
        return chr(v)
    if t in ("decimal32", "decimal64", "decimal128"):
        return "".join(chr(b) for b in bytes.fromhex(v))
    if t == "timestamp":
        return time.strftime("%Y-%m-%d", time.localtime(v // 1000))
    if t == "uuid":
        return "{" + v.upper() + "}"
    if t == "binary":
        return v
    if t in ("string", "symbol"):
        return v
    if t == "list":
        texts = [render(e) for e in v]
        if len(texts) == 1 and texts[0] == "":
            return '""'
        return ",".join(_list_element(e) for e in texts)
    if t == "map":
        if not v:
            return "{}"
        return "{" + ",".join(_json_text(render(k)) + ":" + _json_text(render(x)) for k, x in v) + "}"
    if t == "array":
        items = []
        for e in ([] if "d" in node else v):  # a described array is skipped whole
            if e["t"] in ("string", "symbol"):
                items.append(e["v"])
            elif e["t"] in ("ubyte", "byte", "ushort", "short", "uint", "int", "ulong", "long", "bool"):
                items.append(e["v"])
        return _json_text(items)
    if t == "described":
        # A known composite renders as its JSON view: a map section its map;
        # a list composite "{}" (its values live in typed fields). An unknown
        # one is skipped whole and renders empty.
        code = descriptor_code(node)
        if code in MAP_SECTIONS:
            return render(node["v"])
        if code in SCHEMA and code != 0x40:
            return "{}"
        if code in SCHEMA or code in BODY_SECTIONS:
            return None  # not compared
        return ""
    raise ValueError("cannot render %r" % t)


# ---------------------------------------------------------------------------
# The composites and what the codec keeps of each field: (name, kind, default).

SCHEMA = {}


def _composite(code, name, fields):
    SCHEMA[code] = (name, fields)


_TERMINUS = [("address", "string", ""), ("durable", "uint", 0), ("expiry-policy", "symbol", ""),
             ("timeout", "uint", 0), ("dynamic", "bool", False), ("dynamic-node-properties", "map", "")]
_composite(0x10, "open", [
    ("container-id", "string", ""), ("hostname", "string", ""), ("max-frame-size", "uint", 4294967295),
    ("channel-max", "ushort", 65535), ("idle-time-out", "uint", 0), ("outgoing-locales", "text", ""),
    ("incoming-locales", "text", ""), ("offered-capabilities", "text", ""),
    ("desired-capabilities", "text", ""), ("properties", "map", "")])
_composite(0x11, "begin", [
    ("remote-channel", "ushort", 0), ("next-outgoing-id", "uint", 0), ("incoming-window", "uint", 0),
    ("outgoing-window", "uint", 0), ("handle-max", "uint", 4294967295),
    ("offered-capabilities", "text", ""), ("desired-capabilities", "text", ""), ("properties", "map", "")])
_composite(0x12, "attach", [
    ("name", "string", ""), ("handle", "uint", 0), ("role", "bool", False), ("snd-settle-mode", "ubyte", 0),
    ("rcv-settle-mode", "ubyte", 0), ("source", "source", "owned"), ("target", "target", "owned"),
    ("unsettled", "map", ""), ("incomplete-unsettled", "bool", False), ("initial-delivery-count", "uint", 0),
    ("max-message-size", "ulong", 0), ("offered-capabilities", "text", ""),
    ("desired-capabilities", "text", ""), ("properties", "map", "")])
_composite(0x13, "flow", [
    ("next-incoming-id", "uint", 0), ("incoming-window", "uint", 0), ("next-outgoing-id", "uint", 0),
    ("outgoing-window", "uint", 0), ("handle", "uint", 0), ("delivery-count", "uint", 0),
    ("link-credit", "uint", 0), ("available", "uint", 0), ("drain", "bool", False), ("echo", "bool", False),
    ("properties", "map", "")])
_composite(0x14, "transfer", [
    ("handle", "uint", 0), ("delivery-id", "uint", 0), ("delivery-tag", "binary", ""),
    ("message-format", "uint", 0), ("settled", "bool", False), ("more", "bool", False),
    ("rcv-settle-mode", "ubyte", 0), ("state", "state", None), ("resume", "bool", False),
    ("aborted", "bool", False), ("batchable", "bool", False)])
_composite(0x15, "disposition", [
    ("role", "bool", False), ("first", "uint", 0), ("last", "uint", 0), ("settled", "bool", False),
    ("state", "state", None), ("batchable", "bool", False)])
_composite(0x16, "detach", [("handle", "uint", 0), ("closed", "bool", False), ("error", "error", "owned")])
_composite(0x17, "end", [("error", "error", "owned")])
_composite(0x18, "close", [("error", "error", "owned")])
_composite(0x1d, "error", [("condition", "symbol", ""), ("description", "string", ""), ("info", "map", "")])
_composite(0x23, "received", [("section-number", "uint", 0), ("section-offset", "ulong", 0)])
_composite(0x24, "accepted", [])
_composite(0x25, "rejected", [("error", "error", "owned")])
_composite(0x26, "released", [])
_composite(0x27, "modified", [
    ("delivery-failed", "bool", False), ("undeliverable-here", "bool", False),
    ("message-annotations", "map", "")])
_composite(0x28, "source", _TERMINUS + [
    ("distribution-mode", "symbol", ""), ("filter", "map", ""), ("default-outcome", "outcome", None),
    ("outcomes", "text", ""), ("capabilities", "text", "")])
_composite(0x29, "target", _TERMINUS + [("capabilities", "text", "")])
_composite(0x30, "coordinator", [("capabilities", "text", "")])
_composite(0x31, "declare", [("global-id", "text", "")])
_composite(0x32, "discharge", [("txn-id", "binary", ""), ("fail", "bool", False)])
_composite(0x33, "declared", [("txn-id", "binary", "")])
_composite(0x34, "transactional-state", [("txn-id", "binary", ""), ("outcome", "ignored", None)])
_composite(0x40, "sasl-mechanisms", [("sasl-server-mechanisms", "mechanisms", [])])
_composite(0x41, "sasl-init", [
    ("mechanism", "symbol", ""), ("initial-response", "binary", ""), ("hostname", "string", "")])
_composite(0x42, "sasl-challenge", [("challenge", "binary", "")])
_composite(0x43, "sasl-response", [("response", "binary", "")])
_composite(0x44, "sasl-outcome", [("code", "ubyte", 0), ("additional-data", "binary", "")])
_composite(0x70, "header", [
    ("durable", "bool", False), ("priority", "ubyte", 4), ("ttl", "uint", 0), ("first-acquirer", "bool", False),
    ("delivery-count", "uint", 0)])
_composite(0x73, "properties", [
    ("message-id", "text", ""), ("user-id", "binary", ""), ("to", "string", ""), ("subject", "string", ""),
    ("reply-to", "string", ""), ("correlation-id", "text", ""), ("content-type", "symbol", ""),
    ("content-encoding", "symbol", ""), ("absolute-expiry-time", "timestamp", 0),
    ("creation-time", "timestamp", 0), ("group-id", "string", ""), ("group-sequence", "uint", 0),
    ("reply-to-group-id", "string", "")])

MAP_SECTIONS = {0x71: "delivery-annotations", 0x72: "message-annotations", 0x74: "application-properties",
                0x78: "footer"}
BODY_SECTIONS = {0x75: "data", 0x76: "amqp-sequence", 0x77: "amqp-value"}
OUTCOMES = (0x24, 0x25, 0x26, 0x27)
STATES = (0x23, 0x24, 0x25, 0x26, 0x27, 0x34)


class Mismatch(Exception):
    pass


_TYPED = {"string": "string", "symbol": "symbol", "uint": "uint", "ushort": "ushort", "ubyte": "ubyte",
          "ulong": "ulong", "bool": "bool", "binary": "binary", "timestamp": "timestamp", "map": "map"}


def descriptor_code(node):
    if node["t"] != "described" or node["d"]["t"] != "ulong":
        return None
    return node["d"]["v"]


def default_composite(code):
    return keep_described({"t": "described", "d": {"t": "ulong", "v": code}, "v": {"t": "list", "v": []}})


def keep_field(kind, default, node, where):
    if node["t"] == "null":
        if default == "owned":
            return default_composite(0x28 if kind == "source" else 0x29 if kind == "target" else 0x1d)
        return default
    if kind == "ignored":
        return None
    if kind == "text":
        return render(node)
    if kind in _TYPED:
        if node["t"] != _TYPED[kind]:
            raise Mismatch("%s: %s where %s is expected" % (where, node["t"], kind))
        if kind == "map":
            return render(node)
        return node["v"]
    if kind == "mechanisms":
        if node["t"] != "array":
            raise Mismatch("%s: %s where an array is expected" % (where, node["t"]))
        return [e["v"] for e in node["v"] if e["t"] == "symbol"]
    code = descriptor_code(node)
    if kind in ("source", "target"):
        if code != (0x28 if kind == "source" else 0x29):
            raise Mismatch("%s: not a %s" % (where, kind))
        return keep_described(node)
    if kind == "error":
        if code != 0x1d:
            raise Mismatch("%s: not an error record" % where)
        return keep_described(node)
    if kind in ("state", "outcome"):
        if code in (OUTCOMES if kind == "outcome" else STATES):
            return keep_described(node)
        if code in SCHEMA or code in MAP_SECTIONS or code in BODY_SECTIONS:
            raise Mismatch("%s: descriptor %r is not a %s" % (where, code, kind))
        return None  # not in the table: skipped whole
    raise ValueError("unknown kind %s" % kind)


def keep_described(node):
    """What the codec keeps of one described value: {"descriptor": code, ...}."""
    code = descriptor_code(node)
    if code is None:
        raise Mismatch("descriptor is not a ulong")
    body = node["v"]
    if code in MAP_SECTIONS:
        if body["t"] not in ("map", "null"):
            raise Mismatch("%s: %s where a map is expected" % (MAP_SECTIONS[code], body["t"]))
        return {"descriptor": code, "map": render(body)}
    if code == 0x75:
        if body["t"] not in ("binary", "null"):
            raise Mismatch("data: %s where binary is expected" % body["t"])
        return {"descriptor": code, "binary": body.get("v", "")}
    if code == 0x76:
        return {"descriptor": code}
    if code == 0x77:
        return {"descriptor": code, "value": render(body)}
    if code not in SCHEMA:
        raise Mismatch("descriptor %r is not in the table" % code)
    name, fields = SCHEMA[code]
    if body["t"] not in ("list", "null"):
        raise Mismatch("%s: %s where a list is expected" % (name, body["t"]))
    elements = body.get("v", [])
    out = {}
    for i, (field, kind, default) in enumerate(fields):
        node_i = elements[i] if i < len(elements) else {"t": "null"}
        out[field] = keep_field(kind, default, node_i, "%s.%s" % (name, field))
    for i in range(len(fields), len(elements)):
        if elements[i]["t"] != "null":
            raise Mismatch("%s: field %d beyond the composite's fields" % (name, i))
    if code == 0x13:
        out["has-handle"] = len(elements) > 4 and elements[4]["t"] != "null"
    if code == 0x14:
        out["has-delivery-id"] = len(elements) > 1 and elements[1]["t"] != "null"
    if code == 0x40:
        mechs = out["sasl-server-mechanisms"]
        out["plain"], out["anonymous"], out["external"] = ("PLAIN" in mechs, "ANONYMOUS" in mechs,
                                                          "EXTERNAL" in mechs)
    return {"descriptor": code, "name": name, "fields": out}


def keep_message(raw):
    """What the codec's message keeps of a payload: sections by kind (absent: null), the body."""
    kept = {"header": None, "delivery-annotations": None, "message-annotations": None, "properties": None,
            "application-properties": None, "body": {"type": "none"}, "footer": None}
    for node in decode_values(raw):
        if node["t"] != "described":
            raise Mismatch("a section is not a described value")
        section = keep_described(node)
        code = section["descriptor"]
        if code == 0x70:
            kept["header"] = section["fields"]
        elif code == 0x73:
            kept["properties"] = section["fields"]
        elif code in MAP_SECTIONS:
            kept[MAP_SECTIONS[code]] = section["map"]
        elif code == 0x75:
            # Several data sections: the body is their concatenation, in order.
            before = kept["body"]["value"] if kept["body"]["type"] == "data" else ""
            kept["body"] = {"type": "data", "value": before + section["binary"]}
        elif code == 0x77:
            kept["body"] = {"type": "amqp-value", "value": section["value"]}
        elif code != 0x76:
            raise Mismatch("descriptor %r is not a message section" % code)
    return kept


# ---------------------------------------------------------------------------
# Frames

def cut_frames(raw):
    """Protocol headers and frames of a byte stream, each with what the codec keeps."""
    out, pos = [], 0
    while pos < len(raw):
        if raw[pos:pos + 4] == b"AMQP":
            out.append({"protocol-header": _hex(raw[pos:pos + 8]), "protocol-id": raw[pos + 4],
                        "hex": _hex(raw[pos:pos + 8])})
            pos += 8
            continue
        size = int.from_bytes(raw[pos:pos + 4], "big")
        if size < 8 or pos + size > len(raw):
            raise Mismatch("bad frame size %d at byte %d" % (size, pos))
        frame = raw[pos:pos + size]
        doff, ftype, channel = frame[4], frame[5], int.from_bytes(frame[6:8], "big")
        body = frame[4 * doff:]
        item = {"hex": _hex(frame), "size": size, "doff": doff, "type": ftype, "channel": channel,
                "performative": None, "payload": ""}
        if body:
            node, used = decode_one(body)
            item["performative"] = keep_described(node)
            item["payload"] = _hex(body[used:])
            if item["performative"]["descriptor"] == 0x14 and body[used:]:
                item["message"] = keep_message(body[used:])
        out.append(item)
        pos += size
    return out


def pump(client, server, log):
    moved = True
    while moved:
        moved = False
        for src, dst, side in ((client, server, "client"), (server, client, "server")):
            n = src.pending()
            if n > 0:
                chunk = src.peek(n)
                src.pop(n)
                log.append((side, chunk))
                dst.push(chunk)
                moved = True


def serve(collector, sent):
    """The server side of the scripted connection: answers every endpoint the client opens,
    sends one message on the first sender link that gets credit, accepts what it receives."""
    while True:
        event = collector.peek()
        if event is None:
            return
        kind = event.type.name
        if kind == "PN_CONNECTION_REMOTE_OPEN":
            event.connection.properties = {symbol("product"): "proton-oracle"}
            event.connection.offered_capabilities = [symbol("ANONYMOUS-RELAY")]
            event.connection.open()
        elif kind == "PN_SESSION_REMOTE_OPEN":
            event.session.open()
        elif kind == "PN_LINK_REMOTE_OPEN":
            link = event.link
            link.source.copy(link.remote_source)
            link.target.copy(link.remote_target)
            link.open()
            if link.is_receiver:
                link.flow(5)
        elif kind == "PN_LINK_FLOW":
            link = event.link
            if link.is_sender and link.credit > 0 and not sent:
                sent.append(link.delivery("server-tag"))
                reply = Message(subject="reply", body=b"\x01\x02", inferred=True,
                                annotations={symbol("x-opt-origin"): "server"})
                link.send(reply.encode())
                link.advance()
        elif kind == "PN_DELIVERY":
            delivery = event.delivery
            if delivery.link.is_receiver and not delivery.partial and not delivery.settled:
                delivery.link.recv(delivery.pending)
                delivery.link.advance()
                delivery.update(delivery.ACCEPTED)
                delivery.settle()
        elif kind == "PN_LINK_REMOTE_CLOSE":
            event.link.close()
        elif kind == "PN_SESSION_REMOTE_CLOSE":
            event.session.close()
        elif kind == "PN_CONNECTION_REMOTE_CLOSE":
            event.connection.close()
        collector.pop()


def settle_received(collector):
    """The client side: every message that arrives is settled as modified (delivery failed)."""
    while True:
        event = collector.peek()
        if event is None:
            return
        if event.type.name == "PN_DELIVERY":
            delivery = event.delivery
            if delivery.link.is_receiver and not delivery.partial and not delivery.settled:
                delivery.link.recv(delivery.pending)
                delivery.link.advance()
                delivery.local.failed = True
                delivery.update(delivery.MODIFIED)
                delivery.settle()
        collector.pop()


def connection_frames():
    """Both directions of one real Proton connection: SASL, open, begin, attach, flow,
    transfer, disposition, detach with error, end, close with error."""
    conn = Connection()
    conn.container = "proton-client"
    conn.hostname = "broker.example"
    client = Transport()
    client.idle_timeout = 30
    client.max_frame_size = 65536
    client.sasl().allowed_mechs("ANONYMOUS")
    client.bind(conn)
    client_events = Collector()
    conn.collect(client_events)
    server_conn = Connection()
    server_conn.container = "proton-server"
    collector = Collector()
    server_conn.collect(collector)
    server = Transport(Transport.SERVER)
    server.sasl().allowed_mechs("ANONYMOUS")
    server.bind(server_conn)
    log = []
    sent = []

    conn.open()
    session = conn.session()
    session.open()
    sender = session.sender("sender-link")
    sender.target.address = "queue-a"
    sender.source.address = "client-src"
    sender.open()
    receiver = session.receiver("receiver-link")
    receiver.source.address = "queue-a"
    receiver.target.address = "client-tgt"
    receiver.open()
    receiver.flow(10)
    for _ in range(4):
        pump(client, server, log)
        serve(collector, sent)
        settle_received(client_events)
    message = Message(id="m-1", address="queue-a", durable=True, properties={"k": "v"}, body="hello")
    delivery = sender.delivery("tag-1")
    sender.send(message.encode())
    sender.advance()
    for _ in range(4):
        pump(client, server, log)
        serve(collector, sent)
        settle_received(client_events)
    delivery.settle()
    sender.condition = Condition("amqp:link:detach-forced", "link gone", {symbol("reason"): "test"})
    sender.close()
    receiver.close()
    session.close()
    conn.condition = Condition("amqp:connection:forced", "bye")
    conn.close()
    for _ in range(4):
        pump(client, server, log)
        serve(collector, sent)
        settle_received(client_events)
    streams = {"client": b"", "server": b""}
    for side, chunk in log:
        streams[side] += chunk
    return streams


# ---------------------------------------------------------------------------
# Vectors that Proton encodes (or, for encodings Proton never writes, that
# Proton decodes): values, composites, messages, frames.

def encode(value):
    d = Data()
    d.put_object(value)
    return d.encode()


def value_vectors():
    long_text = "x" * 300
    vectors = [
        ("null", encode(None)),
        ("bool-true", encode(True)), ("bool-false", encode(False)),
        ("bool-56-true", bytes.fromhex("5601")), ("bool-56-false", bytes.fromhex("5600")),
        ("ubyte-0", encode(ubyte(0))), ("ubyte-255", encode(ubyte(255))),
        ("byte-min", encode(byte(-128))), ("byte-max", encode(byte(127))),
        ("ushort-max", encode(ushort(65535))), ("short-min", encode(short(-32768))),
        ("uint0", encode(uint(0))), ("smalluint", encode(uint(7))), ("uint-300", encode(uint(300))),
        ("uint-max", encode(uint(4294967295))), ("uint-70-small-value", bytes.fromhex("7000000005")),
        ("ulong0", encode(ulong(0))), ("smallulong", encode(ulong(7))), ("ulong-2^40", encode(ulong(1 << 40))),
        ("ulong-max", encode(ulong((1 << 64) - 1))),
        ("smallint-neg", encode(int32(-1))), ("smallint-max", encode(int32(127))),
        ("int-neg", encode(int32(-129))), ("int-max", encode(int32(2147483647))),
        ("smalllong-neg", encode(-1)), ("long-2^40", encode(1 << 40)), ("long-min", encode(-(1 << 63))),
        ("float", encode(float32(1.5))), ("float-tenth", encode(float32(0.1))),
        ("double", encode(-0.1)), ("double-big", encode(1e300)),
        ("char-ascii", encode(char("a"))), ("char-latin", encode(char("\u00e9"))),
        ("char-euro", encode(char("\u20ac"))), ("char-astral", encode(char("\U0001F600"))),
        ("timestamp", encode(timestamp(1700000000123))), ("timestamp-before-1970", encode(timestamp(-86400000))),
        ("decimal32", encode(decimal32(0x01020304))),
        ("decimal64", encode(decimal64(0x0102030405060708))),
        ("decimal128", encode(decimal128(bytes(range(0x70, 0x80))))),
        ("uuid", encode(uuid.UUID("01234567-89ab-cdef-0123-456789abcdef"))),
        ("vbin8-empty", encode(b"")), ("vbin8", encode(b"\x0a\xff\x00")), ("vbin32", encode(bytes(range(256)) * 2)),
        ("str8-empty", encode("")), ("str8-utf8", encode("h\u00e9llo \u20ac")), ("str32", encode(long_text)),
        ("sym8", encode(symbol("PLAIN"))), ("sym8-empty", encode(symbol(""))), ("sym32", encode(symbol(long_text))),
        ("list0", encode([])),
        ("list8", bytes.fromhex("c00803a1016152055501")),
        ("list32", encode(["a", uint(5), 1, True, b"\x01\x02", None, symbol("s")])),
        ("list-quoted", encode(["a b", 'say "hi"', "x,y", "plain", "tab\there"])),
        ("list-one-empty", encode([""])),
        ("list-unknown-described", encode([Described(ulong(0x999), "skipped"), "after"])),
        ("list-symbolic-described", encode([Described(symbol("com.example:x"), [1, 2]), "after"])),
        ("list-nested", encode([[1, 2], {"k": "v"}])),
        ("map8-empty", bytes.fromhex("c10100")), ("map32-empty", encode({})),
        ("map8", bytes.fromhex("c10702a10161a10162")),
        ("map32", encode({"s": "text", "i": int32(-5), "l": 1 << 40, "u": uint(300), "t": True, "f": False,
                          "b": b"\x01\xab", "n": None, "nested": {"x": "y"}, "list": ["a", "b"]})),
        ("map-symbol-keys", encode({symbol("x-opt-a"): "v", symbol("x-opt-b"): ulong(9)})),
        ("map-ulong-key", encode({ulong(1): "one"})),
        ("map-unknown-described-value", encode({"d": Described(ulong(0x999), [1]), "after": "yes"})),
        ("array8-sym8", bytes.fromhex("e01202a305504c41494e09414e4f4e594d4f5553")),
        ("array32-sym32", encode(Array(UNDESCRIBED, Data.SYMBOL, symbol("PLAIN"), symbol("ANONYMOUS")))),
        ("array-empty", encode(Array(UNDESCRIBED, Data.SYMBOL))),
        ("array-string", encode(Array(UNDESCRIBED, Data.STRING, "a", "b c"))),
        ("array-int", encode(Array(UNDESCRIBED, Data.INT, 1, -2, 3))),
        ("array-uint", encode(Array(UNDESCRIBED, Data.UINT, 0, 2))),
        ("array-ulong", encode(Array(UNDESCRIBED, Data.ULONG, ulong(1), ulong(2)))),
        ("array-long", encode(Array(UNDESCRIBED, Data.LONG, -1, 1 << 40))),
        ("array-bool", encode(Array(UNDESCRIBED, Data.BOOL, True, False))),
        ("array-ubyte", encode(Array(UNDESCRIBED, Data.UBYTE, ubyte(1), ubyte(255)))),
        ("array-binary", encode(Array(UNDESCRIBED, Data.BINARY, b"\x01", b""))),
        ("array-double", encode(Array(UNDESCRIBED, Data.DOUBLE, 1.5, 2.5))),
        ("array-list", encode(Array(UNDESCRIBED, Data.LIST, [1], ["a"]))),
        ("array-described", encode(Array(ulong(0x999), Data.STRING, "x", "y"))),
    ]
    out = []
    for name, raw in vectors:
        node, used = decode_one(raw)
        if used != len(raw):
            raise SystemExit("vector %s: Proton consumed %d of %d bytes" % (name, used, len(raw)))
        item = {"name": name, "hex": _hex(raw), "node": node, "text": render(node)}
        if node["t"] == "list":
            item["elements"] = [render(e) for e in node["v"]]
        out.append(item)
    return out


def _d(code, fields):
    return Described(ulong(code), fields)


def _error(condition=None, description=None, info=None):
    return _d(0x1d, [symbol(condition) if condition is not None else None, description, info])


def _source(address="src", full=False):
    if not full:
        return _d(0x28, [address])
    return _d(0x28, [address, uint(2), symbol("never"), uint(60), True, {symbol("lifetime-policy"): "x"},
                     symbol("move"),
                     {symbol("jms-selector"): Described(symbol("apache.org:selector-filter:string"), "a = 1"),
                      symbol("legacy"): Described(ulong(0x0000468C00000004), "b = 2")},
                     _d(0x27, [True, False, None]),
                     Array(UNDESCRIBED, Data.SYMBOL, symbol("amqp:accepted:list"), symbol("amqp:rejected:list")),
                     Array(UNDESCRIBED, Data.SYMBOL, symbol("queue"))])


def _target(address="tgt", full=False):
    if not full:
        return _d(0x29, [address])
    return _d(0x29, [address, uint(1), symbol("link-detach"), uint(5), False, {symbol("k"): "v"}, symbol("topic")])


def composite_vectors():
    caps = Array(UNDESCRIBED, Data.SYMBOL, symbol("ANONYMOUS-RELAY"), symbol("DELAYED_DELIVERY"))
    props = {symbol("product"): "proton", symbol("version"): "0.37", symbol("n"): 5}
    vectors = [
        ("open-full", _d(0x10, ["container-1", "host.example", uint(65536), ushort(255), uint(30000),
                                symbol("en-US"), Array(UNDESCRIBED, Data.SYMBOL, symbol("en-US"), symbol("de-DE")),
                                caps, symbol("DELAYED_DELIVERY"), props])),
        ("open-container-only", _d(0x10, ["c"])),
        ("open-nulls", _d(0x10, ["c", None, uint(128), None, uint(0), None, None, None, None, None])),
        ("begin-full", _d(0x11, [ushort(3), uint(1), uint(2048), uint(4096), uint(1023), caps, caps, props])),
        ("begin-minimal", _d(0x11, [None, uint(0), uint(0), uint(0)])),
        ("attach-sender-full", _d(0x12, [
            "link-1", uint(0), False, ubyte(2), ubyte(1), _source(full=True), _target(full=True),
            {b"tag-1": _d(0x24, []), b"tag-2": None}, True, uint(7), ulong(1 << 20), caps, caps, props])),
        ("attach-receiver-minimal", _d(0x12, ["link-2", uint(1), True, None, None, _source("q"), _target("")])),
        ("attach-no-terminus", _d(0x12, ["link-3", uint(2), True, ubyte(0), ubyte(0), None, None])),
        ("attach-default-outcome-released", _d(0x12, ["l", uint(0), True, None, None,
                                                      _d(0x28, ["q", None, None, None, None, None, None, None,
                                                                _d(0x26, [])])])),
        ("attach-default-outcome-rejected", _d(0x12, ["l", uint(0), True, None, None,
                                                      _d(0x28, ["q", None, None, None, None, None, None, None,
                                                                _d(0x25, [])])])),
        ("attach-default-outcome-accepted", _d(0x12, ["l", uint(0), True, None, None,
                                                      _d(0x28, ["q", None, None, None, None, None, None, None,
                                                                _d(0x24, [])])])),
        ("attach-default-outcome-unknown", _d(0x12, ["l", uint(0), True, None, None,
                                                     _d(0x28, ["q", None, None, None, None, None, None, None,
                                                               _d(0x999, ["x"]), symbol("o")])])),
        ("flow-link", _d(0x13, [uint(1), uint(2047), uint(3), uint(2048), uint(0), uint(10), uint(300), uint(4),
                                True, True, props])),
        ("flow-session", _d(0x13, [uint(5), uint(100), uint(6), uint(200)])),
        ("transfer-full", _d(0x14, [uint(1), uint(42), b"\x00\x01", uint(0), True, False, ubyte(1),
                                    _d(0x23, [uint(1), ulong(100)]), False, False, True])),
        ("transfer-continuation", _d(0x14, [uint(1), None, None, None, None, True])),
        ("transfer-state-accepted", _d(0x14, [uint(0), uint(0), b"t", uint(0), False, False, None,
                                              _d(0x24, [])])),
        ("disposition-accepted", _d(0x15, [True, uint(0), None, True, _d(0x24, [])])),
        ("disposition-range-rejected", _d(0x15, [False, uint(3), uint(9), True,
                                                 _d(0x25, [_error("amqp:not-allowed", "no", {symbol("k"): 1})]),
                                                 True])),
        ("disposition-released", _d(0x15, [True, uint(1), None, True, _d(0x26, [])])),
        ("disposition-modified", _d(0x15, [True, uint(2), None, True,
                                           _d(0x27, [True, True, {symbol("x-opt-reason"): "retry"}])])),
        ("disposition-received", _d(0x15, [True, uint(2), None, False, _d(0x23, [uint(0), ulong(0)])])),
        ("disposition-no-state", _d(0x15, [True, uint(5)])),
        ("detach-error", _d(0x16, [uint(2), True, _error("amqp:link:detach-forced", "gone", {"why": "test"})])),
        ("detach-plain", _d(0x16, [uint(0)])),
        ("end-error", _d(0x17, [_error("amqp:session:window-violation", "too many")])),
        ("end-empty", _d(0x17, [])),
        ("close-error", _d(0x18, [_error("amqp:internal-error")])),
        ("close-error-description-only", _d(0x18, [_error("", "just text")])),
        ("close-null", _d(0x18, [None])),
        ("error-full", _error("amqp:not-found", "no such queue", {symbol("queue"): "q1", symbol("code"): 404})),
        ("received", _d(0x23, [uint(7), ulong(1 << 33)])),
        ("accepted", _d(0x24, [])),
        ("rejected-empty", _d(0x25, [])),
        ("rejected-error", _d(0x25, [_error("amqp:decode-error", "bad")])),
        ("released", _d(0x26, [])),
        ("modified-full", _d(0x27, [True, False, {symbol("x-opt-delivery-count"): 2}])),
        ("modified-failed-only", _d(0x27, [True])),
        ("source-full", _source(full=True)),
        ("source-address-only", _source("only")),
        ("target-full", _target(full=True)),
        ("target-empty", _d(0x29, [])),
        ("coordinator", _d(0x30, [Array(UNDESCRIBED, Data.SYMBOL, symbol("amqp:local-transactions"))])),
        ("coordinator-empty", _d(0x30, [None])),
        ("declare", _d(0x31, [None])),
        ("discharge", _d(0x32, [b"\x01\x02", True])),
        ("discharge-no-fail", _d(0x32, [b"\x01\x02"])),
        ("declared", _d(0x33, [b"txn-7"])),
        ("transactional-state", _d(0x34, [b"txn-7", _d(0x24, [])])),
        ("sasl-mechanisms", _d(0x40, [Array(UNDESCRIBED, Data.SYMBOL, symbol("PLAIN"), symbol("ANONYMOUS"),
                                            symbol("EXTERNAL"))])),
        ("sasl-mechanisms-lower", _d(0x40, [Array(UNDESCRIBED, Data.SYMBOL, symbol("plain"))])),
        ("sasl-init-plain", _d(0x41, [symbol("PLAIN"), b"\x00user\x00secret", "broker.example"])),
        ("sasl-init-anonymous", _d(0x41, [symbol("ANONYMOUS")])),
        ("sasl-challenge", _d(0x42, [b"challenge"])),
        ("sasl-response", _d(0x43, [b"response"])),
        ("sasl-outcome-ok", _d(0x44, [ubyte(0)])),
        ("sasl-outcome-auth-data", _d(0x44, [ubyte(1), b"welcome"])),
        ("header-full", _d(0x70, [True, ubyte(9), uint(60000), True, uint(3)])),
        ("header-empty", _d(0x70, [])),
        ("properties-full", _d(0x73, [
            "id-1", b"user", "queue-a", "subject", "reply-queue", "corr-1", symbol("text/plain"), symbol("utf-8"),
            timestamp(1700000000000), timestamp(1699999999000), "group", uint(4), "reply-group"])),
        ("properties-ulong-id", _d(0x73, [ulong(7), None, "q", None, None, ulong(1 << 40)])),
        ("properties-uuid-id", _d(0x73, [uuid.UUID("01234567-89ab-cdef-0123-456789abcdef"), None, "q", None,
                                         None, b"\xca\xfe"])),
        ("delivery-annotations", _d(0x71, {symbol("x-opt-hop"): 1})),
        ("message-annotations", _d(0x72, {symbol("x-opt-jms-msg-type"): byte(5), symbol("x-opt-to"): "q"})),
        ("application-properties", _d(0x74, {"color": "red", "weight": 12, "ok": True})),
        ("application-properties-null", _d(0x74, None)),
        ("data", _d(0x75, b"\x01\x02\x03")),
        ("amqp-sequence", _d(0x76, ["a", 1])),
        ("amqp-value-string", _d(0x77, "text body")),
        ("amqp-value-map", _d(0x77, {"k": "v"})),
        ("footer", _d(0x78, {symbol("x-opt-sig"): b"\x01"})),
    ]
    out = []
    for name, value in vectors:
        raw = encode(value)
        node, used = decode_one(raw)
        if used != len(raw):
            raise SystemExit("vector %s: Proton consumed %d of %d bytes" % (name, used, len(raw)))
        out.append({"name": name, "hex": _hex(raw), "expect": keep_described(node)})
    return out


def _footer(value):
    return encode(_d(0x78, value))


def message_vectors():
    full = Message(
        id="msg-1", user_id=b"guest", address="queue-a", subject="greeting", reply_to="replies",
        correlation_id=ulong(99), content_type="text/plain", content_encoding="utf-8",
        expiry_time=1700000600.0, creation_time=1700000000.5, group_id="g1", group_sequence=7,
        reply_to_group_id="rg1", durable=True, priority=6, ttl=60.0, first_acquirer=True, delivery_count=2,
        instructions={symbol("x-opt-hop"): 1}, annotations={symbol("x-opt-jms-msg-type"): byte(5)},
        properties={"color": "red", "count": 3, "ok": True}, body="hello every section")
    uuid_id = Message(id=uuid.UUID("01234567-89ab-cdef-0123-456789abcdef"), address="q", body="u")
    vectors = [
        ("every-section", full.encode() + _footer({symbol("x-opt-sig"): "abc"})),
        ("text", Message(body="abc").encode()),
        ("text-empty", Message(body="").encode()),
        ("text-long", Message(body="y" * 300).encode()),
        ("data", Message(body=b"\x00\x01\x02\xff", inferred=True).encode()),
        ("data-two-sections", bytes.fromhex("005375a0026869") + bytes.fromhex("005375a00178")),
        ("amqp-sequence", Message(body=["a", 1], inferred=True).encode()),
        ("amqp-value-map", Message(body={"k": "v", "n": 1}).encode()),
        ("amqp-value-int", Message(body=int32(42)).encode()),
        ("amqp-value-binary", Message(body=b"\x01\x02").encode()),
        ("amqp-value-null", Message(body=None).encode()),
        ("ulong-id", Message(id=ulong(7), body="x").encode()),
        ("uuid-id", uuid_id.encode()),
        ("binary-id", Message(id=b"\xde\xad", correlation_id="c", body="x").encode()),
        ("sections-only-value", bytes.fromhex("005377a1026869")),
    ]
    out = []
    for name, raw in vectors:
        out.append({"name": name, "hex": _hex(raw), "expect": keep_message(raw)})
    return out


def frame_vectors():
    streams = connection_frames()
    return {side: cut_frames(raw) for side, raw in streams.items()}


def generate(path):
    vectors = {
        "proton": "%d.%d.%d" % VERSION,
        "values": value_vectors(),
        "composites": composite_vectors(),
        "messages": message_vectors(),
        "frames": frame_vectors(),
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(vectors, f, indent=1, ensure_ascii=False)
        f.write("\n")


# ---------------------------------------------------------------------------
# Decoding what the codec wrote

def _ms(seconds):
    return None if seconds is None else int(round(seconds * 1000))


def _plain(value):
    """A Python value of Proton's message API as JSON."""
    if value is None or isinstance(value, (bool, str)):
        return value if not isinstance(value, symbol) else str(value)
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, (bytes, bytearray)):
        return _hex(value)
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return str(value)


def proton_message(raw):
    """The fields of Proton's own message decoding."""
    m = Message()
    m.decode(raw)
    return {
        "durable": m.durable, "priority": m.priority, "ttl": _ms(m.ttl), "first-acquirer": m.first_acquirer,
        "delivery-count": m.delivery_count, "id": _plain(m.id), "user-id": _plain(m.user_id),
        "to": m.address, "subject": m.subject, "reply-to": m.reply_to, "correlation-id": _plain(m.correlation_id),
        "content-type": _plain(m.content_type), "content-encoding": _plain(m.content_encoding),
        "absolute-expiry-time": _ms(m.expiry_time), "creation-time": _ms(m.creation_time),
        "group-id": m.group_id, "group-sequence": m.group_sequence, "reply-to-group-id": m.reply_to_group_id,
        "delivery-annotations": _plain(m.instructions), "message-annotations": _plain(m.annotations),
        "application-properties": _plain(m.properties), "body": _plain(m.body), "inferred": m.inferred,
    }


def proton_server(raw, sasl):
    """Feeds a client byte stream to a Proton server transport (with the SASL layer
    offering ANONYMOUS when sasl is set); what the server saw."""
    conn = Connection()
    collector = Collector()
    conn.collect(collector)
    transport = Transport(Transport.SERVER)
    transport.max_frame_size = 65536
    if sasl:
        transport.sasl().allowed_mechs("ANONYMOUS")
    transport.bind(conn)
    seen = {"links": [], "sessions": 0, "transfers": 0, "messages": [], "tags": []}
    # One protocol header or frame at a time, the server answering each
    # session and link (and granting credit) before the next arrives.
    for piece in cut_frames(raw):
        transport.push(bytes.fromhex(piece["hex"]))
        while True:
            event = collector.peek()
            if event is None:
                break
            kind = event.type.name
            if kind == "PN_CONNECTION_REMOTE_OPEN":
                conn.open()
            elif kind == "PN_SESSION_REMOTE_OPEN":
                seen["sessions"] += 1
                event.session.incoming_capacity = 1 << 20  # an incoming window for the transfers
                event.session.open()
            elif kind == "PN_LINK_REMOTE_OPEN":
                link = event.link
                seen["links"].append({"name": link.name, "role": "receiver" if link.is_receiver else "sender",
                                      "source": link.remote_source.address,
                                      "target": link.remote_target.address})
                link.open()
                if link.is_receiver:
                    link.flow(10)
            elif kind == "PN_DELIVERY":
                delivery = event.delivery
                if delivery.link.is_receiver and not delivery.partial:
                    payload = delivery.link.recv(delivery.pending)
                    delivery.link.advance()
                    seen["transfers"] += 1
                    seen["messages"].append(proton_message(payload)["body"])
                    tag = delivery.tag  # Proton gives a tag as text
                    seen["tags"].append(_hex(tag.encode("latin-1") if isinstance(tag, str) else tag))
            collector.pop()
        pending = transport.pending()
        if pending > 0:
            transport.pop(pending)  # the server's answers go nowhere
    condition = transport.condition
    remote = conn.remote_condition
    seen.update({
        "error": None if condition is None else "%s: %s" % (condition.name, condition.description),
        "container": conn.remote_container, "hostname": conn.remote_hostname,
        "remote-close": None if remote is None else {"condition": remote.name, "description": remote.description},
        "remote-state-closed": bool(conn.state & Connection.REMOTE_CLOSED),
        "remote-idle-timeout": transport.remote_idle_timeout,
        "remote-max-frame-size": transport.remote_max_frame_size,
        "remote-channel-max": transport.remote_channel_max,
        "user": transport.user,
    })
    return seen


def decode_item(item):
    raw = bytes.fromhex(item["hex"])
    kind = item["kind"]
    out = {"name": item["name"]}
    try:
        if kind == "value":
            node, used = decode_one(raw)
            out.update({"node": node, "consumed": used, "text": render(node)})
        elif kind == "composite":
            node, used = decode_one(raw)
            out.update({"node": node, "consumed": used, "kept": keep_described(node)})
        elif kind == "message":
            out.update({"kept": keep_message(raw), "proton": proton_message(raw)})
        elif kind == "frames":
            out.update({"frames": cut_frames(raw), "server": proton_server(raw, item.get("sasl", False))})
        else:
            raise ValueError("unknown kind %s" % kind)
    except Exception as e:  # reported to the test, which fails on it
        out["error"] = "%s: %s" % (type(e).__name__, e)
    return out


def decode(in_path, out_path):
    with open(in_path, encoding="utf-8") as f:
        request = json.load(f)
    result = {"items": [decode_item(item) for item in request["items"]]}
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1, ensure_ascii=False)
        f.write("\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "generate":
        generate(argv[2])
    elif len(argv) == 4 and argv[1] == "decode":
        decode(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
