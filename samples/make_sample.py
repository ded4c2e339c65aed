#!/usr/bin/env python3
"""Writes samples/sample.pcap: a small Ethernet capture (microsecond pcap) with
three TLS-over-TCP flows whose ClientHellos name a server and offer ALPN, one QUIC
version 1 connection whose protected client Initial carries a ClientHello, one TCP
flow without TLS, and a DNS query with its A/AAAA/CNAME answer. Times are in 2024.
The QUIC Initial is protected with the RFC 9001 initial keys; that needs the Python
"cryptography" package (Debian: python3-cryptography).

Usage: python3 samples/make_sample.py [output path]
"""
import struct
import sys

T0 = 1709287200  # 2024-03-01T10:00:00Z


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(src, dst, proto, l4):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), 0, 0x4000, 64, proto, 0,
                      bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + l4


def eth(ip):
    return b"\x02\0\0\0\0\x02" + b"\x02\0\0\0\0\x01" + b"\x08\x00" + ip


def tcp(src, dst, sport, dport, seq, ack, flags, payload=b""):
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    return eth(ipv4(src, dst, 6, seg))


def udp(src, dst, sport, dport, payload):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    return eth(ipv4(src, dst, 17, seg))


def client_hello(sni, alpn):
    def ext(t, body):
        return struct.pack("!HH", t, len(body)) + body
    name = sni.encode()
    sni_list = struct.pack("!BH", 0, len(name)) + name
    sni_ext = ext(0, struct.pack("!H", len(sni_list)) + sni_list)
    protos = b"".join(bytes([len(p)]) + p.encode() for p in alpn)
    alpn_ext = ext(16, struct.pack("!H", len(protos)) + protos)
    exts = sni_ext + alpn_ext + ext(43, b"\x02\x03\x04")
    body = (b"\x03\x03" + bytes(range(32)) + b"\x00" + struct.pack("!H", 2) + b"\x13\x01"
            + b"\x01\x00" + struct.pack("!H", len(exts)) + exts)
    hs = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs


def quic_initial(dcid, scid, crypto_data, pn=0):
    """A QUIC version 1 client Initial carrying one CRYPTO frame, padded to 1200 bytes."""
    import hashlib
    import hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    def expand_label(secret, label, length):
        full = b"tls13 " + label.encode()
        info = struct.pack("!HB", length, len(full)) + full + b"\0"
        out, block, i = b"", b"", 1
        while len(out) < length:
            block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
            out += block
            i += 1
        return out[:length]

    salt = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
    initial = hmac.new(salt, dcid, hashlib.sha256).digest()
    client = expand_label(initial, "client in", 32)
    key, iv, hp = expand_label(client, "quic key", 16), expand_label(client, "quic iv", 12), expand_label(client, "quic hp", 16)
    frame = b"\x06\x00" + struct.pack("!H", 0x4000 | len(crypto_data)) + crypto_data
    pn_len = 4
    head_len = 1 + 4 + 1 + len(dcid) + 1 + len(scid) + 1 + 2 + pn_len
    plain = frame + b"\0" * max(0, 1200 - head_len - 16 - len(frame))
    length = pn_len + len(plain) + 16
    header = (bytes([0xC0 | (pn_len - 1)]) + struct.pack("!I", 1) + bytes([len(dcid)]) + dcid
              + bytes([len(scid)]) + scid + b"\x00" + struct.pack("!H", 0x4000 | length) + struct.pack("!I", pn))
    nonce = iv[:8] + bytes(a ^ b for a, b in zip(iv[8:], struct.pack("!I", pn)))
    sealed = AESGCM(key).encrypt(nonce, plain, header)
    pn_off = len(header) - pn_len
    sample = sealed[4 - pn_len:4 - pn_len + 16]
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)
    first = bytes([header[0] ^ (mask[0] & 0x0F)])
    pn_bytes = bytes(a ^ b for a, b in zip(header[pn_off:], mask[1:1 + pn_len]))
    return first + header[1:pn_off] + pn_bytes + sealed


def dns_name(n):
    return b"".join(bytes([len(l)]) + l.encode() for l in n.split(".")) + b"\0"


def dns_query(txid, name, qtype):
    return struct.pack("!HHHHHH", txid, 0x0100, 1, 0, 0, 0) + dns_name(name) + struct.pack("!HH", qtype, 1)


def dns_response(txid, name, answers):
    q = dns_name(name) + struct.pack("!HH", 1, 1)
    rrs = b""
    for owner, rtype, rdata in answers:
        rrs += dns_name(owner) + struct.pack("!HHIH", rtype, 1, 300, len(rdata)) + rdata
    return struct.pack("!HHHHHH", txid, 0x8180, 1, len(answers), 0, 0) + q + rrs


def tls_flow(pkts, t, client, server, sport, sni, alpn):
    cseq, sseq = 1000, 5000
    ch = client_hello(sni, alpn)
    pkts.append((t, tcp(client, server, sport, 443, cseq, 0, 0x02)))
    pkts.append((t + 0.010, tcp(server, client, 443, sport, sseq, cseq + 1, 0x12)))
    pkts.append((t + 0.011, tcp(client, server, sport, 443, cseq + 1, sseq + 1, 0x10)))
    pkts.append((t + 0.012, tcp(client, server, sport, 443, cseq + 1, sseq + 1, 0x18, ch)))
    pkts.append((t + 0.030, tcp(server, client, 443, sport, sseq + 1, cseq + 1 + len(ch), 0x18, b"\x16\x03\x03" + b"\0" * 40)))
    pkts.append((t + 0.500, tcp(client, server, sport, 443, cseq + 1 + len(ch), sseq + 44, 0x11)))
    pkts.append((t + 0.510, tcp(server, client, 443, sport, sseq + 44, cseq + 2 + len(ch), 0x11)))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "samples/sample.pcap"
    pkts = []
    c, r = "192.168.1.20", "192.168.1.1"
    pkts.append((T0 + 0.000, udp(c, r, 53000, 53, dns_query(0x1234, "www.example.com", 1))))
    pkts.append((T0 + 0.020, udp(r, c, 53, 53000, dns_response(0x1234, "www.example.com", [
        ("www.example.com", 5, dns_name("edge.example.net")),
        ("edge.example.net", 1, bytes([93, 184, 216, 34])),
        ("edge.example.net", 28, bytes.fromhex("20010db8000000000000000000000034")),
    ]))))
    tls_flow(pkts, T0 + 0.1, c, "93.184.216.34", 51000, "www.example.com", ["h2", "http/1.1"])
    tls_flow(pkts, T0 + 1.0, c, "198.51.100.7", 51001, "api.example.org", ["http/1.1"])
    tls_flow(pkts, T0 + 2.0, "192.168.1.21", "203.0.113.9", 52000, "files.example.com", ["h2"])
    # A QUIC version 1 connection: the client Initial, the server's answer (opaque here) and
    # a short-header packet of the client.
    q, qs = "192.168.1.20", "203.0.113.50"
    hello = client_hello("video.example.net", ["h3"])[5:]  # the handshake message without its record
    pkts.append((T0 + 2.5, udp(q, qs, 54000, 443, quic_initial(bytes.fromhex("0a1b2c3d4e5f6071"), bytes.fromhex("c1c2c3c4"), hello))))
    pkts.append((T0 + 2.53, udp(qs, q, 443, 54000, b"\xc1\x00\x00\x00\x01\x04\xc1\xc2\xc3\xc4\x08" + bytes(range(8)) + b"\0" * 60)))
    pkts.append((T0 + 2.54, udp(q, qs, 54000, 443, b"\x41" + bytes(range(8)) + b"\0" * 40)))
    # A plain-text exchange on port 80: a flow without TLS.
    pkts.append((T0 + 3.0, tcp(c, "198.51.100.80", 51002, 80, 1, 0, 0x02)))
    pkts.append((T0 + 3.01, tcp("198.51.100.80", c, 80, 51002, 9, 2, 0x12)))
    pkts.append((T0 + 3.02, tcp(c, "198.51.100.80", 51002, 80, 2, 10, 0x18, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")))
    pkts.sort(key=lambda p: p[0])
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for t, data in pkts:
            sec = int(t)
            usec = int(round((t - sec) * 1e6))
            f.write(struct.pack("<IIII", sec, usec, len(data), len(data)) + data)


if __name__ == "__main__":
    main()
