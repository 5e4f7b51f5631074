#!/usr/bin/env python3
"""Writes a hostile tar.gz whose member names are far longer than any file
system allows (GNU long-name blocks), for measuring what staging holds while
it lists and unpacks such an archive. Prints the archive's SHA-256.

  bench/listing_bomb.py OUT.tgz [--members 200] [--name-bytes 1000000]

Every name is safe (relative, no ".."), so the listing passes the name test
and `tar -xzf` then fails on each member, printing its name in the error.
"""
import argparse
import hashlib
import io
import tarfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--members", type=int, default=200)
    ap.add_argument("--name-bytes", type=int, default=1000000)
    a = ap.parse_args()
    with tarfile.open(a.out, "w:gz", format=tarfile.GNU_FORMAT, compresslevel=6) as t:
        for i in range(a.members):
            prefix = "%06d" % i
            info = tarfile.TarInfo(prefix + "n" * (a.name_bytes - len(prefix)))
            info.size = 0
            t.addfile(info, io.BytesIO(b""))
    with open(a.out, "rb") as f:
        print(hashlib.sha256(f.read()).hexdigest())


if __name__ == "__main__":
    main()
