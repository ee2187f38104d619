#!/usr/bin/env python3
"""Copies AFL++'s GCC plugin with its GCC version check skipped.

Usage: skip_plugin_version_check.py SOURCE.so TARGET.so

plugin_init() calls plugin_default_version_check(), which compares GCC's
configure line with the one the plugin was built against, and aborts when
they differ. Debian rebuilt gcc 12.2.0 (+deb12u1) after afl++ was built, so
the lines differ although the compiler is the same. The one call
instruction (e8 rel32, five bytes) becomes "mov $1, %eax" (b8 01 00 00 00,
five bytes): the check reports success and nothing else changes.
"""
import re
import subprocess
import sys


def call_site(plugin):
    """File offset of the call to plugin_default_version_check@plt."""
    disasm = subprocess.run(["objdump", "-d", "--no-show-raw-insn", plugin], check=True,
                            capture_output=True, text=True).stdout
    calls = re.findall(r"^\s*([0-9a-f]+):\s+call\s+[0-9a-f]+ <plugin_default_version_check@plt>",
                       disasm, re.M)
    if len(calls) != 1:
        sys.exit(f"expected one call to plugin_default_version_check, found {len(calls)}")
    addr = int(calls[0], 16)
    headers = subprocess.run(["objdump", "-h", plugin], check=True, capture_output=True,
                             text=True).stdout
    for line in headers.splitlines():
        f = line.split()
        if len(f) >= 6 and f[1] == ".text":
            vma, off, size = int(f[3], 16), int(f[5], 16), int(f[2], 16)
            if vma <= addr < vma + size:
                return addr - vma + off
    sys.exit("the call is not in .text")


def main():
    source, target = sys.argv[1], sys.argv[2]
    data = bytearray(open(source, "rb").read())
    at = call_site(source)
    if data[at] != 0xE8:
        sys.exit(f"no call instruction at offset {at:#x}")
    data[at:at + 5] = bytes([0xB8, 0x01, 0x00, 0x00, 0x00])
    with open(target, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
