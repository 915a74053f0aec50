#!/usr/bin/python3
"""Packs the weights of the three per-frame networks into the flat file
libdf's own inference engine reads ("engine_weights.bin" in the model
archive). Each tensor is looked up by the node it feeds, checked against the
operation the engine implements (kernel, stride, padding, groups), and
written as float32 under a name of the engine's.

File layout, little-endian:
  "BVXW", u32 version (1), u32 tensor count
  per tensor: u32 name length, name bytes, u32 rank, u32 dims[rank],
              float32 values (row-major, as in the network)
  u64 FNV-1a hash of every byte before it

The same networks give the same bytes on every run.
"""

import argparse
import os
import struct
import sys

import numpy
import onnx
from onnx import helper, numpy_helper

MAGIC = b"BVXW"
VERSION = 1


class PackError(RuntimeError):
    pass


def fail(message):
    raise PackError(message)


class Graph:
    def __init__(self, path):
        self.graph = onnx.load(path).graph
        self.inits = {i.name: numpy_helper.to_array(i) for i in self.graph.initializer}
        self.constants = {}
        for node in self.graph.node:
            if node.op_type == "Constant":
                self.constants[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
        self.by_output = {out: node for node in self.graph.node for out in node.output}

    def value(self, name):
        if name in self.inits:
            return self.inits[name]
        if name in self.constants:
            return self.constants[name]
        fail("no constant value for " + name)

    def node(self, output, op_type):
        node = self.by_output.get(output)
        if node is None or node.op_type != op_type:
            fail("no %s node gives %s" % (op_type, output))
        return node

    def conv(self, output, kernel, groups, strides=(1, 1), pads=(0, 0, 0, 0), op_type="Conv", bias=True):
        node = self.node(output, op_type)
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        if list(attrs.get("kernel_shape", [])) != list(kernel) or attrs.get("group", 1) != groups \
                or list(attrs.get("strides", [1, 1])) != list(strides) or list(attrs.get("pads", [0, 0, 0, 0])) != list(pads) \
                or list(attrs.get("dilations", [1, 1])) != [1, 1]:
            fail("%s is not the convolution the engine runs: %s" % (output, attrs))
        weight = self.value(node.input[1])
        if bias:
            if len(node.input) < 3:
                fail(output + " has no bias")
            return weight, self.value(node.input[2])
        if len(node.input) > 2 and node.input[2]:
            fail(output + " has a bias the engine does not expect")
        return weight

    def matmul(self, output):
        return self.value(self.node(output, "MatMul").input[1])

    def gru(self, output):
        node = self.node(output, "GRU")
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        if attrs.get("linear_before_reset") != 1 or attrs.get("hidden_size") != 256 or attrs.get("direction", b"forward") != b"forward":
            fail("%s is not the GRU the engine runs: %s" % (output, attrs))
        return [self.value(node.input[i]) for i in (1, 2, 3)]


def encoder_tensors(g):
    t = []
    w, b = g.conv("/erb_conv0/1/Conv_output_0", [3, 3], 1, pads=[0, 1, 0, 1])
    t += [("enc.erb_conv0.w", w), ("enc.erb_conv0.b", b)]
    for name, dw_out, pw_out, stride in (
            ("erb_conv1", "/erb_conv1/0/Conv_output_0", "/erb_conv1/1/Conv_output_0", 2),
            ("erb_conv2", "/erb_conv2/Conv_output_0", "/erb_conv2/Conv_1_output_0", 2),
            ("erb_conv3", "/erb_conv3/0/Conv_output_0", "/erb_conv3/1/Conv_output_0", 1),
            ("df_conv1", "/df_conv1/Conv_output_0", "/df_conv1/Conv_1_output_0", 2)):
        dw = g.conv(dw_out, [1, 3], 64, strides=[1, stride], pads=[0, 1, 0, 1], bias=False)
        pw, pb = g.conv(pw_out, [1, 1], 1)
        t += [("enc.%s.dw" % name, dw), ("enc.%s.pw" % name, pw), ("enc.%s.b" % name, pb)]
    dw = g.conv("/df_conv0/1/Conv_output_0", [3, 3], 2, pads=[0, 1, 0, 1], bias=False)
    pw, pb = g.conv("/df_conv0/2/Conv_output_0", [1, 1], 1)
    t += [("enc.df_conv0.w", dw), ("enc.df_conv0.pw", pw), ("enc.df_conv0.b", pb)]
    t.append(("enc.df_fc_emb", g.matmul("/df_fc_emb/0/Einsum/product")))
    t.append(("enc.gru.linear_in", g.matmul("/emb_gru/linear_in/0/Einsum/product")))
    t += list(zip(("enc.gru.W", "enc.gru.R", "enc.gru.B"), g.gru("/emb_gru/GRU_output_0")))
    t.append(("enc.gru.linear_out", g.matmul("/emb_gru/linear_out/0/Einsum/product")))
    lsnr = g.node("/lsnr_fc/0/MatMul_output_0", "MatMul")
    add = g.node("/lsnr_fc/0/Add_output_0", "Add")
    scale = g.node("/Mul_output_0", "Mul")
    offset = g.node("lsnr", "Add")
    t += [("enc.lsnr.w", g.value(lsnr.input[1])), ("enc.lsnr.b", g.value(add.input[0])),
          ("enc.lsnr.scale", g.value(scale.input[1])), ("enc.lsnr.offset", g.value(offset.input[1]))]
    return t


def erb_decoder_tensors(g, projection):
    t = []
    if not numpy.array_equal(g.matmul("emb_proj/emb_gru/linear_out/0/Einsum/product"), projection):
        fail("the ERB decoder's projection differs from the encoder's")
    t.append(("erb.gru.linear_in", g.matmul("/emb_gru/linear_in/Einsum/product")))
    t += list(zip(("erb.gru0.W", "erb.gru0.R", "erb.gru0.B"), g.gru("/emb_gru/GRU_output_0")))
    t += list(zip(("erb.gru1.W", "erb.gru1.R", "erb.gru1.B"), g.gru("/emb_gru/GRU_1_output_0")))
    t.append(("erb.gru.linear_out", g.matmul("/emb_gru/linear_out/Einsum/product")))
    for skip, out in (("conv3p", "/conv3p/0/Conv_output_0"), ("conv2p", "/conv2p/Conv_output_0"),
                      ("conv1p", "/conv1p/Conv_output_0"), ("conv0p", "/conv0p/Conv_output_0")):
        w, b = g.conv(out, [1, 1], 64)
        t += [("erb.%s.w" % skip, w), ("erb.%s.b" % skip, b)]
    dw = g.conv("/convt3/Conv_output_0", [1, 3], 64, pads=[0, 1, 0, 1], bias=False)
    pw, pb = g.conv("/convt3/Conv_1_output_0", [1, 1], 1)
    t += [("erb.convt3.dw", dw), ("erb.convt3.pw", pw), ("erb.convt3.b", pb)]
    for name, up_out, pw_out in (("convt2", "/convt2/0/ConvTranspose_output_0", "/convt2/1/Conv_output_0"),
                                 ("convt1", "/convt1/ConvTranspose_output_0", "/convt1/Conv_output_0")):
        node = g.node(up_out, "ConvTranspose")
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        if list(attrs.get("output_padding", [])) != [0, 1]:
            fail("%s is not the transposed convolution the engine runs: %s" % (up_out, attrs))
        dw = g.conv(up_out, [1, 3], 64, strides=[1, 2], pads=[0, 1, 0, 1], op_type="ConvTranspose", bias=False)
        pw, pb = g.conv(pw_out, [1, 1], 1)
        t += [("erb.%s.dw" % name, dw), ("erb.%s.pw" % name, pw), ("erb.%s.b" % name, pb)]
    w, b = g.conv("/conv0_out/0/Conv_output_0", [1, 3], 1, pads=[0, 1, 0, 1])
    t += [("erb.conv0_out.w", w), ("erb.conv0_out.b", b)]
    return t


def df_decoder_tensors(g, projection):
    t = []
    if not numpy.array_equal(g.matmul("emb_proj/emb_gru/linear_out/0/Einsum/product"), projection):
        fail("the deep-filter decoder's projection differs from the encoder's")
    t.append(("df.gru.linear_in", g.matmul("/df_gru/linear_in/linear_in.0/Einsum/product")))
    t += list(zip(("df.gru0.W", "df.gru0.R", "df.gru0.B"), g.gru("/df_gru/gru/GRU_output_0")))
    t += list(zip(("df.gru1.W", "df.gru1.R", "df.gru1.B"), g.gru("/df_gru/gru/GRU_1_output_0")))
    t.append(("df.skip", g.matmul("/df_skip/Einsum/product")))
    t.append(("df.out", g.matmul("/df_out/df_out.0/Einsum/product")))
    w = g.conv("/df_convp/df_convp.1/Conv_output_0", [5, 1], 2, bias=False)
    pw, pb = g.conv("/df_convp/df_convp.2/Conv_output_0", [1, 1], 1)
    t += [("df.convp.w", w), ("df.convp.pw", pw), ("df.convp.b", pb)]
    return t


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h ^= byte
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def pack(tensors):
    out = bytearray(MAGIC)
    out += struct.pack("<II", VERSION, len(tensors))
    for name, array in tensors:
        array = numpy.ascontiguousarray(array, dtype="<f4")
        encoded = name.encode()
        out += struct.pack("<I", len(encoded)) + encoded
        out += struct.pack("<I", array.ndim) + struct.pack("<%dI" % array.ndim, *array.shape)
        out += array.tobytes()
    out += struct.pack("<Q", fnv1a64(bytes(out)))
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--enc", required=True)
    parser.add_argument("--erb-dec", required=True)
    parser.add_argument("--df-dec", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    enc = Graph(args.enc)
    tensors = encoder_tensors(enc)
    projection = dict(tensors)["enc.gru.linear_out"]
    tensors += erb_decoder_tensors(Graph(args.erb_dec), projection)
    tensors += df_decoder_tensors(Graph(args.df_dec), projection)

    data = pack(tensors)
    temporary = args.out + ".tmp"
    with open(temporary, "wb") as stream:
        stream.write(data)
    os.replace(temporary, args.out)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except PackError as error:
        print("pack_engine_weights: " + str(error), file=sys.stderr)
        sys.exit(1)
