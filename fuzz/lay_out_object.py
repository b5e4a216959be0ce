#!/usr/bin/env python3
"""Writes an ELF object as the loader lays it out in memory: each PT_LOAD
segment's file bytes at its p_vaddr, zeros elsewhere, up to the end of the
last segment. The raw-bytes fuzzers read their input as such an image, so a
file whose segments are not at their file offsets is laid out for a seed.

  fuzz/lay_out_object.py OBJECT OUT
"""
import struct
import sys


def main():
    source, out = sys.argv[1], sys.argv[2]
    with open(source, 'rb') as f:
        data = f.read()
    if data[:4] != b'\x7fELF' or data[4] != 2 or data[5] != 1:
        sys.exit(source + ': not a 64-bit little-endian ELF file')
    phoff, = struct.unpack_from('<Q', data, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', data, 0x36)
    loads = []
    for i in range(phnum):
        (p_type, _, p_offset, p_vaddr, _, p_filesz,
         p_memsz, _) = struct.unpack_from('<IIQQQQQQ', data, phoff + i * phentsize)
        if p_type == 1:  # PT_LOAD
            loads.append((p_offset, p_vaddr, p_filesz, p_memsz))
    if not loads or min(vaddr for _, vaddr, _, _ in loads) != 0:
        sys.exit(source + ': the first PT_LOAD is not at address 0')
    image = bytearray(max(vaddr + memsz for _, vaddr, _, memsz in loads))
    for offset, vaddr, filesz, _ in loads:
        image[vaddr:vaddr + filesz] = data[offset:offset + filesz]
    with open(out, 'wb') as f:
        f.write(image)


if __name__ == '__main__':
    main()
