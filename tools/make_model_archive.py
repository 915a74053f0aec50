#!/usr/bin/env python3
"""Packs the model archive our DeepFilterNet library loads: a gzip-compressed
tar with config.ini, enc.onnx, erb_dec.onnx, df_dec.onnx (the per-frame
networks) and engine_weights.bin (their weights packed for the library's own
engine) at its root.

The archive is byte-for-byte reproducible: fixed member order, mode, owner and
modification time, and a gzip header without a name or timestamp.
"""
import argparse
import gzip
import io
import os
import tarfile

FIXED_MTIME = 0


def add_member(tar, name, path):
    with open(path, "rb") as f:
        data = f.read()
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = FIXED_MTIME
    info.mode = 0o644
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.type = tarfile.REGTYPE
    tar.addfile(info, io.BytesIO(data))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--config", required=True)
    parser.add_argument("--enc", required=True)
    parser.add_argument("--erb-dec", required=True)
    parser.add_argument("--df-dec", required=True)
    parser.add_argument("--engine-weights", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    members = [("config.ini", args.config), ("enc.onnx", args.enc),
               ("erb_dec.onnx", args.erb_dec), ("df_dec.onnx", args.df_dec),
               ("engine_weights.bin", args.engine_weights)]

    payload = io.BytesIO()
    with tarfile.open(fileobj=payload, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, path in members:
            add_member(tar, name, path)

    tmp = args.out + ".tmp"
    with open(tmp, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=FIXED_MTIME, compresslevel=9) as gz:
            gz.write(payload.getvalue())
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
