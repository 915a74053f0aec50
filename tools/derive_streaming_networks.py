#!/usr/bin/python3
"""Derives the three per-frame DeepFilterNet3 networks from the official
full-sequence model package by graph surgery, without touching any weight.

  enc_stream.onnx      feat_erb [B,1,3,32], feat_spec [B,2,3,96], h_enc [1,B,256]
                       -> e0, e1, e2, e3, emb [B,1,256], c0, lsnr, h_enc_out
  erb_dec_stream.onnx  emb, e3, e2, e1, e0, h_erb [2,B,256] -> m, h_erb_out
  df_dec_stream.onnx   emb, c0_win [B,64,5,96], h_df [2,B,256] -> coefs, h_df_out

B (the dimension "batch") is the number of streams run together: one frame of
each, every stream with its own windows and hidden states, on one read of the
weights.

What changes:
  * the causal time padding in front of the first encoder convolutions and
    the deep-filter pathway convolution goes: the caller hands in exactly the
    window the convolution needs and gets one frame back;
  * every GRU takes its initial state from a graph input instead of a
    ConstantOfShape of zeros and hands its final state out;
  * the encoder's embedding is the 256-wide GRU output; the 256 -> 512 grouped
    linear layer (and its ReLU) that followed it is copied to the front of
    both decoders; the encoder still computes lsnr from the wide tensor;
  * the deep-filter decoder's unused second output goes, with what feeds it;
  * the grouped linear layers (Einsum) become batched MatMuls, which compute
    the same sums for one frame and run much faster in the runtime.

The output is opset 14, float32, and byte-for-byte the same on every run.
With --probe-dir, variants that expose intermediate tensors are written
there too (for the identity test only).
"""

import argparse
import os
import sys

import numpy
import onnx
from onnx import TensorProto, helper, numpy_helper, version_converter

TARGET_OPSET = 14
PRODUCER = "brevonix-derive"

# "batch" is the number of independent streams run together (1 or more); the
# hidden states keep the runtime's GRU layout [layers, batch, 256].
B = "batch"
ENC_INPUTS = [("feat_erb", [B, 1, 3, 32]), ("feat_spec", [B, 2, 3, 96]), ("h_enc", [1, B, 256])]
ENC_OUTPUTS = [("e0", [B, 64, 1, 32]), ("e1", [B, 64, 1, 16]), ("e2", [B, 64, 1, 8]), ("e3", [B, 64, 1, 8]),
               ("emb", [B, 1, 256]), ("c0", [B, 64, 1, 96]), ("lsnr", [B, 1, 1]), ("h_enc_out", [1, B, 256])]
ERB_INPUTS = [("emb", [B, 1, 256]), ("e3", [B, 64, 1, 8]), ("e2", [B, 64, 1, 8]), ("e1", [B, 64, 1, 16]),
              ("e0", [B, 64, 1, 32]), ("h_erb", [2, B, 256])]
ERB_OUTPUTS = [("m", [B, 1, 1, 32]), ("h_erb_out", [2, B, 256])]
DF_INPUTS = [("emb", [B, 1, 256]), ("c0_win", [B, 64, 5, 96]), ("h_df", [2, B, 256])]
DF_OUTPUTS = [("coefs", [B, 1, 96, 10]), ("h_df_out", [2, B, 256])]

# Tensors of the official graphs the surgery is anchored on.
ENC_GRU_OUTPUT = "/emb_gru/Transpose_1_output_0"   # [B, T, 256], before linear_out
ENC_WIDE_EMB = "emb"                                # [B, T, 512], official output
DF_PATHWAY_PRE_RELU = "/df_convp/df_convp.2/Conv_output_0"
PROJECTION_PREFIX = "emb_proj"


class SurgeryError(RuntimeError):
    pass


def fail(message):
    raise SurgeryError(message)


def value_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def producers(graph):
    return {out: node for node in graph.node for out in node.output if out}


def consumers(graph, tensor):
    return [node for node in graph.node if tensor in node.input]


def rewire(graph, old, new):
    """Every node input reading `old` reads `new` instead."""
    for node in graph.node:
        for i, name in enumerate(node.input):
            if name == old:
                node.input[i] = new


def rename_output(graph, old, new):
    for node in graph.node:
        for i, name in enumerate(node.output):
            if name == old:
                node.output[i] = new
    rewire(graph, old, new)


def constant_value(graph, tensor):
    for init in graph.initializer:
        if init.name == tensor:
            return numpy_helper.to_array(init)
    node = producers(graph).get(tensor)
    if node is not None and node.op_type == "Constant":
        return numpy_helper.to_array(node.attribute[0].t)
    fail("no constant value for " + tensor)


def remove_time_pads(graph, expected_count):
    """Pad nodes (causal time padding) are bypassed: their consumer reads the
    unpadded tensor, which becomes the caller's window."""
    pads = [node for node in graph.node if node.op_type == "Pad"]
    if len(pads) != expected_count:
        fail("expected %d Pad nodes, found %d" % (expected_count, len(pads)))
    for pad in pads:
        rewire(graph, pad.output[0], pad.input[0])
    return [pad.input[0] for pad in pads]


def gru_layers(graph):
    return [node for node in graph.node if node.op_type == "GRU"]


def feed_initial_states(graph, state_input):
    """Each GRU's initial state comes from state_input (row i for layer i)
    instead of zeros; returns the GRUs in layer order."""
    produced = producers(graph)
    layers = []
    for gru in gru_layers(graph):
        if len(gru.input) < 6 or not gru.input[5]:
            fail("GRU %s has no initial state input" % gru.name)
        source = produced[gru.input[5]]
        if source.op_type == "ConstantOfShape":
            gru.input[5] = state_input
            layers.append((0, gru))
        elif source.op_type == "Slice" and produced[source.input[0]].op_type == "ConstantOfShape":
            starts = constant_value(graph, source.input[1]).reshape(-1)
            axes = constant_value(graph, source.input[3]).reshape(-1)
            if list(axes) != [0]:
                fail("GRU state slice of %s is not along the layer axis" % gru.name)
            source.input[0] = state_input
            layers.append((int(starts[0]), gru))
        else:
            fail("unexpected initial state producer %s for %s" % (source.op_type, gru.name))
    layers.sort(key=lambda entry: entry[0])
    if [index for index, _ in layers] != list(range(len(layers))):
        fail("GRU layers do not cover the state rows 0..n-1")
    return [gru for _, gru in layers]


def export_final_states(graph, layers, output_name):
    finals = [gru.output[1] for gru in layers]
    if not all(finals):
        fail("a GRU does not expose its final state")
    if len(finals) == 1:
        graph.node.append(helper.make_node("Identity", finals, [output_name], name="/state_out"))
    else:
        graph.node.append(helper.make_node("Concat", finals, [output_name], name="/state_out", axis=0))


def copy_subgraph(source, output, boundary, prefix):
    """The nodes (and the initializers they read) computing `output` from the
    tensors in `boundary` (source name -> name in the destination graph),
    renamed under `prefix`. Returns (nodes, initializers, output name)."""
    produced = producers(source)
    initializers = {init.name: init for init in source.initializer}
    needed, stack = set(), [output]
    while stack:
        tensor = stack.pop()
        if tensor in boundary or tensor in initializers or not tensor:
            continue
        node = produced.get(tensor)
        if node is None:
            fail("subgraph reaches graph input " + tensor)
        if id(node) not in needed:
            needed.add(id(node))
            stack.extend(node.input)

    def mapped(name):
        if not name:
            return name
        return boundary.get(name, prefix + "/" + name.lstrip("/"))

    nodes, used_inits = [], []
    for node in source.node:   # keeps the source's (topological) order
        if id(node) not in needed:
            continue
        copy = onnx.NodeProto()
        copy.CopyFrom(node)
        copy.name = mapped(node.name or node.output[0])
        copy.input[:] = [mapped(name) for name in node.input]
        copy.output[:] = [mapped(name) for name in node.output]
        nodes.append(copy)
        for name in node.input:
            if name in initializers and name not in [init.name for init in used_inits]:
                used_inits.append(initializers[name])
    inits = []
    for init in used_inits:
        copy = onnx.TensorProto()
        copy.CopyFrom(init)
        copy.name = mapped(init.name)
        inits.append(copy)
    return nodes, inits, mapped(output)


def prepend_projection(graph, projection):
    """The decoder's wide embedding input is computed from the 256-wide
    embedding by the encoder's own output projection."""
    nodes, inits, wide = projection
    rewire(graph, "emb", wide)
    for node in reversed(nodes):
        graph.node.insert(0, node)
    graph.initializer.extend(inits)


def prune(graph):
    """Drops nodes and initializers that no graph output depends on."""
    produced = producers(graph)
    live, stack = set(), [out.name for out in graph.output]
    while stack:
        tensor = stack.pop()
        node = produced.get(tensor)
        if node is None or id(node) in live:
            continue
        live.add(id(node))
        stack.extend(name for name in node.input if name)
    kept = [node for node in graph.node if id(node) in live]
    del graph.node[:]
    graph.node.extend(kept)
    read = {name for node in graph.node for name in node.input}
    kept_inits = [init for init in graph.initializer if init.name in read]
    del graph.initializer[:]
    graph.initializer.extend(kept_inits)


def grouped_linear_as_matmul(graph):
    """The grouped linear layers ('btgi,gih->btgh') see one frame per stream
    here, so each is a matrix product per stream and group, broadcast over
    the streams: [b,g,1,i] x [g,i,h]. The same sums of the same products; the
    runtime runs MatMul far faster than Einsum on these small shapes."""
    weights = {init.name: init for init in graph.initializer}
    rewritten = []
    for index, node in enumerate(graph.node):
        if node.op_type != "Einsum":
            rewritten.append(node)
            continue
        equation = helper.get_attribute_value(node.attribute[0]).decode()
        if equation != "btgi,gih->btgh" or node.input[1] not in weights:
            fail("unexpected Einsum %s (%s)" % (node.name, equation))
        groups, inputs, hidden = list(weights[node.input[1]].dims)
        base = node.name
        to_groups = base + "/groups_shape"
        to_frame = base + "/frame_shape"
        graph.initializer.extend([
            numpy_helper.from_array(numpy.array([-1, groups, 1, inputs], dtype=numpy.int64), to_groups),
            numpy_helper.from_array(numpy.array([-1, 1, groups, hidden], dtype=numpy.int64), to_frame)])
        rewritten.extend([
            helper.make_node("Reshape", [node.input[0], to_groups], [base + "/grouped"], name=base + "/Reshape_groups"),
            helper.make_node("MatMul", [base + "/grouped", node.input[1]], [base + "/product"], name=base + "/MatMul"),
            helper.make_node("Reshape", [base + "/product", to_frame], [node.output[0]], name=base + "/Reshape_frame")])
    del graph.node[:]
    graph.node.extend(rewritten)


def set_interface(graph, inputs, outputs):
    del graph.input[:]
    graph.input.extend(value_info(name, shape) for name, shape in inputs)
    del graph.output[:]
    graph.output.extend(value_info(name, shape) for name, shape in outputs)
    del graph.value_info[:]


def finish(model, name):
    """Opset 14, validated, with fixed metadata."""
    model = version_converter.convert_version(model, TARGET_OPSET)
    model.producer_name = PRODUCER
    model.producer_version = "1"
    model.graph.name = name
    del model.metadata_props[:]
    # The converter keeps the old output declarations; restate them statically.
    onnx.checker.check_model(model)
    return model


def derive_encoder(enc):
    model = onnx.ModelProto()
    model.CopyFrom(enc)
    graph = model.graph
    windows = remove_time_pads(graph, 2)
    if sorted(windows) != ["feat_erb", "feat_spec"]:
        fail("encoder pads do not read the feature inputs: %s" % windows)
    layers = feed_initial_states(graph, "h_enc")
    if len(layers) != 1:
        fail("encoder has %d GRU nodes, expected 1" % len(layers))
    rename_output(graph, ENC_WIDE_EMB, "emb_wide")
    graph.node.append(helper.make_node("Identity", [ENC_GRU_OUTPUT], ["emb"], name="/emb_out"))
    export_final_states(graph, layers, "h_enc_out")
    set_interface(graph, ENC_INPUTS, ENC_OUTPUTS)
    prune(graph)
    grouped_linear_as_matmul(graph)
    return model


def derive_decoder(official, projection, inputs, outputs, state_input, state_output, pads):
    model = onnx.ModelProto()
    model.CopyFrom(official)
    graph = model.graph
    if pads:
        window_input, = remove_time_pads(graph, 1)
        rewire(graph, window_input, pads)
    prepend_projection(graph, projection)
    layers = feed_initial_states(graph, state_input)
    if len(layers) != 2:
        fail("decoder has %d GRU nodes, expected 2" % len(layers))
    export_final_states(graph, layers, state_output)
    set_interface(graph, inputs, outputs)
    prune(graph)
    grouped_linear_as_matmul(graph)
    return model


def with_probe(model, tensor, probe_name, shape):
    """A copy of model that also outputs `tensor` as `probe_name`."""
    probed = onnx.ModelProto()
    probed.CopyFrom(model)
    if tensor not in producers(probed.graph):
        fail("probe tensor %s not found" % tensor)
    probed.graph.node.append(helper.make_node("Identity", [tensor], [probe_name], name="/probe_" + probe_name))
    probed.graph.output.append(helper.make_tensor_value_info(probe_name, TensorProto.FLOAT, shape))
    return probed


def save(model, path):
    data = model.SerializeToString(deterministic=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as stream:
        stream.write(data)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model-dir", required=True, help="folder with enc.onnx, erb_dec.onnx, df_dec.onnx")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--probe-dir", help="also write variants exposing intermediate tensors here")
    args = parser.parse_args()

    enc = onnx.load(os.path.join(args.model_dir, "enc.onnx"))
    erb_dec = onnx.load(os.path.join(args.model_dir, "erb_dec.onnx"))
    df_dec = onnx.load(os.path.join(args.model_dir, "df_dec.onnx"))

    # The 256 -> 512 projection, once per decoder (each has its own copy).
    projection = copy_subgraph(enc.graph, ENC_WIDE_EMB, {ENC_GRU_OUTPUT: "emb"}, PROJECTION_PREFIX)

    networks = {
        "enc_stream.onnx": derive_encoder(enc),
        "erb_dec_stream.onnx": derive_decoder(erb_dec, projection, ERB_INPUTS, ERB_OUTPUTS, "h_erb", "h_erb_out", None),
        "df_dec_stream.onnx": derive_decoder(df_dec, projection, DF_INPUTS, DF_OUTPUTS, "h_df", "h_df_out", "c0_win"),
    }

    os.makedirs(args.out_dir, exist_ok=True)
    for file_name, model in networks.items():
        save(finish(model, file_name[:-len(".onnx")]), os.path.join(args.out_dir, file_name))

    if args.probe_dir:
        os.makedirs(args.probe_dir, exist_ok=True)
        projected = PROJECTION_PREFIX + "/" + ENC_WIDE_EMB
        probes = {
            "erb_dec_stream_probe.onnx": with_probe(networks["erb_dec_stream.onnx"], projected, "emb_wide", [1, 1, 512]),
            "df_dec_stream_probe.onnx": with_probe(networks["df_dec_stream.onnx"], DF_PATHWAY_PRE_RELU, "c0_path", [1, 10, 1, 96]),
            "df_dec_probe.onnx": with_probe(df_dec, DF_PATHWAY_PRE_RELU, "c0_path", [1, 10, "S", 96]),
        }
        for file_name, model in probes.items():
            if file_name.startswith("df_dec_probe"):
                save(model, os.path.join(args.probe_dir, file_name))
            else:
                save(finish(model, file_name[:-len(".onnx")]), os.path.join(args.probe_dir, file_name))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SurgeryError as error:
        print("derive_streaming_networks: " + str(error), file=sys.stderr)
        sys.exit(1)
