#!/usr/bin/env python3
"""Prints the stored (scrambled) form of a set text, as userc.C holds it
when encrypt_db is true: the text and its NUL turned by the stored-secret
scrambler under the site-database key, in hex chunks of 1024 bytes.

usage: make_scrambled.py <plain text file> [key hex, default 4b7655737243]
"""
import sys


def tables(v):
    w = [v[i % 6] for i in range(16)]
    t = list(range(256))
    k, m = 0, 256
    for i in range(255):
        a = (w[k] + t[w[(k + 7) % 16]]) % 256
        w[k] = a
        j = 255 - (a % m)
        t[i], t[j] = t[j], t[i]
        m -= 1
        k = (k + 1) % 16
    return t


def scramble(v, data):
    t = tables(v)
    r, out = 0, bytearray()
    for b in data:
        r = (r + b) % 256
        out.append(t[r])
    return bytes(out)


def main():
    text = open(sys.argv[1], "rb").read()
    key = bytes.fromhex(sys.argv[2] if len(sys.argv) > 2 else "4b7655737243")
    data = scramble(key, text + b"\0")
    chunks = [data[i:i + 1024] for i in range(0, len(data), 1024)]
    print("(")
    print("\t:cryptver (1)")
    print("\t:datalen (%d)" % len(data))
    print("\t:bufcount (%d)" % len(chunks))
    for i, c in enumerate(chunks):
        print("\t:buf_%d (" % i)
        print("\t\t:cryptlen (%d)" % len(c))
        print("\t\t:encdata (%s)" % c.hex())
        print("\t)")
    print(")")


main()
