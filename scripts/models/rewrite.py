#!/usr/bin/python3
"""Rewrites the PP-OCR ONNX models into forms that OpenCV 4.6's dnn module reads, and checks them.

usage: rewrite.py SOURCE_ASSETS_DIR DEST_DIR   (DEST_DIR holds keys.txt already)

OpenCV 4.6 refuses or misreads the shipped graphs:
- detection: Clip takes its bounds as inputs (opset 11); the importer wants them as attributes;
- recognition and direction: the input is dynamic, and the importer folds Shape nodes only for a
  static input;
- recognition: ReduceMean and Squeeze become reshapes whose sizes are fixed when the model loads,
  so a network read for one width refuses every other. They are rewritten into forms that hold
  for any width (ReduceMean over the channels as a product with 1/C, Squeeze and the computed
  Reshape targets as constant targets with -1 on the time axis), so one network reads every line;
- recognition: Mul and Add with a per-channel constant on [1, T, C] become scale layers over
  axis 1 unless the node says axis 2; the importer sees them as constants only as initializers.

OpenCV 4.6 runs every element-wise node as a pass of its own, so the networks are also made
lighter, with the same outputs: their hard-swishes are written as the form its importer reads as
one layer, and scalar products and sums around convolutions are folded into their weights. In the
detection network batch normalisations and per-channel constants after convolutions are folded
too, the scalar products and sums no convolution can take become one layer, and the
squeeze-and-excite blocks' x + x * gate becomes x * (gate + 1).
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

REC_HEIGHT = 48
CLS_SHAPE = (1, 3, 48, 192)
# Two widths, so that every size that depends on the width can be told from the ones that do not.
PROBE_WIDTHS = (320, 640)


def constants_to_initializers(model):
    graph = model.graph
    kept = []
    for node in graph.node:
        if node.op_type == "Constant" and [a.name for a in node.attribute] == ["value"]:
            tensor = onnx.TensorProto()
            tensor.CopyFrom(node.attribute[0].t)
            tensor.name = node.output[0]
            graph.initializer.append(tensor)
        else:
            kept.append(node)
    del graph.node[:]
    graph.node.extend(kept)


def initializer_values(graph):
    return {t.name: numpy_helper.to_array(t) for t in graph.initializer}


def clip_bounds_to_attributes(model):
    values = initializer_values(model.graph)
    for node in model.graph.node:
        if node.op_type == "Clip" and len(node.input) == 3:
            low, high = float(values[node.input[1]]), float(values[node.input[2]])
            del node.input[1:]
            node.attribute.extend([helper.make_attribute("min", low), helper.make_attribute("max", high)])


def set_static_input(model, shape):
    dims = model.graph.input[0].type.tensor_type.shape.dim
    for dim, value in zip(dims, shape):
        dim.Clear()
        dim.dim_value = value


def attribute(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def inferred_shapes(model):
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    for info in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        dims = info.type.tensor_type.shape.dim
        if info.type.tensor_type.HasField("shape") and all(d.HasField("dim_value") for d in dims):
            shapes[info.name] = [d.dim_value for d in dims]
    for t in model.graph.initializer:
        shapes[t.name] = list(t.dims)
    return shapes


def fold_step(node, values, shapes):
    """The value of a small shape computation when its inputs are known, else None."""
    ins = [values.get(name) for name in node.input]
    if node.op_type == "Shape":
        return np.array(shapes[node.input[0]], dtype=np.int64) if node.input[0] in shapes else None
    if any(v is None for v in ins):
        return None
    if node.op_type == "Cast":
        return ins[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[attribute(node, "to")])
    if node.op_type == "Slice" and len(ins) == 1:
        (axis,), (start,), (end,) = attribute(node, "axes"), attribute(node, "starts"), attribute(node, "ends")
        return np.take(ins[0], range(start, min(end, ins[0].shape[axis])), axis=axis)
    if node.op_type == "Concat":
        return np.concatenate(ins, axis=attribute(node, "axis"))
    return None


def fold_shape_computations(model):
    """Replaces computed Reshape targets by constants, as far as the static input lets them be known."""
    graph = model.graph
    while True:
        shapes = inferred_shapes(model)
        values = initializer_values(graph)
        changed = False
        for node in graph.node:
            if node.op_type in ("Shape", "Cast", "Slice", "Concat") and node.output[0] not in values:
                value = fold_step(node, values, shapes)
                if value is not None:
                    values[node.output[0]] = value
        for node in graph.node:
            if node.op_type == "Reshape" and node.input[1] not in initializer_values(graph) \
                    and node.input[1] in values:
                name = node.output[0] + "/target"
                graph.initializer.append(numpy_helper.from_array(values[node.input[1]].astype(np.int64), name))
                node.input[1] = name
                changed = True
        if not changed:
            return shapes


def remove_unused(model):
    graph = model.graph
    needed = {o.name for o in graph.output}
    kept = []
    for node in reversed(list(graph.node)):
        if any(o in needed for o in node.output):
            kept.append(node)
            needed.update(node.input)
    del graph.node[:]
    graph.node.extend(reversed(kept))
    initializers = [t for t in graph.initializer if t.name in needed]
    del graph.initializer[:]
    graph.initializer.extend(initializers)


def folded_at(source, width):
    model = onnx.ModelProto()
    model.CopyFrom(source)
    set_static_input(model, (1, 3, REC_HEIGHT, width))
    shapes = fold_shape_computations(model)
    remove_unused(model)
    return model, shapes


def width_free(first, second, what):
    """Entries that differ between the two probe widths become -1; only one may."""
    first, second = np.asarray(first), np.asarray(second)
    if first.shape != second.shape:
        raise SystemExit(f"rewrite: {what} changes rank with the width")
    differ = first != second
    if differ.sum() > 1:
        raise SystemExit(f"rewrite: {what} has more than one size that depends on the width")
    return np.where(differ, -1, first).astype(np.int64)


def make_width_free(model, shapes, other, other_shapes):
    graph = model.graph
    values, other_values = initializer_values(graph), initializer_values(other.graph)
    rewritten = []
    for node, twin in zip(graph.node, other.graph.node):
        if node.op_type == "Reshape":
            target = width_free(values[node.input[1]], other_values[twin.input[1]], node.name)
            graph.initializer.append(numpy_helper.from_array(target, node.output[0] + "/free"))
            node.input[1] = node.output[0] + "/free"
            rewritten.append(node)
        elif node.op_type == "Squeeze":
            target = width_free(shapes[node.output[0]], other_shapes[twin.output[0]], node.name)
            graph.initializer.append(numpy_helper.from_array(target, node.output[0] + "/free"))
            rewritten.append(helper.make_node("Reshape", [node.input[0], node.output[0] + "/free"],
                                              list(node.output), name=node.name))
        elif node.op_type == "ReduceMean":
            shape = shapes[node.input[0]]
            if list(attribute(node, "axes")) not in ([-1], [len(shape) - 1]) or attribute(node, "keepdims", 1) != 1:
                raise SystemExit(f"rewrite: {node.name} is not a mean over the last axis")
            channels = shape[-1]
            weights = np.full((channels, 1), 1.0 / channels, dtype=np.float32)
            graph.initializer.append(numpy_helper.from_array(weights, node.output[0] + "/mean"))
            rewritten.append(helper.make_node("MatMul", [node.input[0], node.output[0] + "/mean"],
                                              list(node.output), name=node.name))
        else:
            rewritten.append(node)
    del graph.node[:]
    graph.node.extend(rewritten)


def channel_constants_on_last_axis(model, shapes):
    values = initializer_values(model.graph)
    for node in model.graph.node:
        if node.op_type not in ("Mul", "Add"):
            continue
        constant = [name for name in node.input if name in values]
        tensor = [name for name in node.input if name not in values]
        if len(constant) == 1 and len(tensor) == 1 and values[constant[0]].ndim == 1 \
                and values[constant[0]].size > 1 and len(shapes.get(tensor[0], [])) == 3:
            node.attribute.append(helper.make_attribute("axis", 2))


def consumers_of(graph):
    uses = {}
    for node in graph.node:
        for name in node.input:
            uses.setdefault(name, []).append(node)
    for output in graph.output:
        uses.setdefault(output.name, []).append(None)
    return uses


def sole_consumer(uses, name, op_type):
    """The one node that reads `name` when it is of that type, else None."""
    readers = uses.get(name, [])
    return readers[0] if len(readers) == 1 and readers[0] is not None and readers[0].op_type == op_type else None


def scalar_operand(node, values):
    """(the scalar constant, the other input) of a two-input node with one scalar constant, else None."""
    if len(node.input) != 2:
        return None
    for mine, other in ((0, 1), (1, 0)):
        value = values.get(node.input[mine])
        if value is not None and value.size == 1 and node.input[other] not in values:
            return float(value.reshape(-1)[0]), node.input[other]
    return None


def replace_nodes(graph, replaced):
    """Nodes by id: to a list of nodes in their place (empty to drop them)."""
    kept = []
    for node in graph.node:
        kept.extend(replaced.get(id(node), [node]))
    del graph.node[:]
    graph.node.extend(kept)


def hard_swish_as_hard_sigmoid(model):
    """x * clip(x + 3, 0, 6) / 6 becomes x * HardSigmoid(x), which OpenCV 4.6 reads as one hard-swish
    layer and runs inside the convolution before it; as four layers of their own the hard-swishes
    cost as much as the convolutions."""
    graph = model.graph
    values, uses = initializer_values(graph), consumers_of(graph)
    replaced = {}
    for add in graph.node:
        if add.op_type != "Add" or scalar_operand(add, values) is None or scalar_operand(add, values)[0] != 3.0:
            continue
        x = scalar_operand(add, values)[1]
        clip = sole_consumer(uses, add.output[0], "Clip")
        mul = clip and sole_consumer(uses, clip.output[0], "Mul")
        div = mul and sole_consumer(uses, mul.output[0], "Div")
        if not div or (attribute(clip, "min"), attribute(clip, "max")) != (0.0, 6.0) \
                or sorted(mul.input) != sorted([x, clip.output[0]]) or div.input[0] != mul.output[0] \
                or scalar_operand(div, values) != (6.0, mul.output[0]):
            continue
        gate = div.output[0] + "/gate"
        replaced[id(add)] = [helper.make_node("HardSigmoid", [x], [gate], name=gate, alpha=1.0 / 6, beta=0.5)]
        replaced[id(clip)], replaced[id(mul)] = [], []
        replaced[id(div)] = [helper.make_node("Mul", [x, gate], list(div.output), name=div.name)]
    replace_nodes(graph, replaced)
    remove_unused(model)


def scalar_affine_after(uses, values, name):
    """The Mul by a scalar and the Add of one that alone read `name` (either may be missing):
    (scale, shift, the nodes, the name of their result), or None when there is neither."""
    scale, shift, nodes = 1.0, 0.0, []
    mul = sole_consumer(uses, name, "Mul")
    if mul is not None and scalar_operand(mul, values) is not None:
        scale, nodes, name = scalar_operand(mul, values)[0], [mul], mul.output[0]
    add = sole_consumer(uses, name, "Add")
    if add is not None and scalar_operand(add, values) is not None:
        shift, nodes, name = scalar_operand(add, values)[0], nodes + [add], add.output[0]
    return (scale, shift, nodes, name) if nodes else None


def conv_weights(values, conv):
    """The convolution's weights and bias (zeros when it has none)."""
    weights = values[conv.input[1]].astype(np.float32)
    bias = values[conv.input[2]].astype(np.float32) if len(conv.input) > 2 else np.zeros(weights.shape[0], np.float32)
    return weights, bias


def set_conv_weights(graph, conv, weights, bias):
    names = [conv.output[0] + "/folded_weights", conv.output[0] + "/folded_bias"]
    # A convolution folded into twice under one output name must not keep the first weights.
    kept = [t for t in graph.initializer if t.name not in names]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    graph.initializer.extend([numpy_helper.from_array(weights.astype(np.float32), names[0]),
                              numpy_helper.from_array(bias.astype(np.float32), names[1])])
    del conv.input[1:]
    conv.input.extend(names)


def fold_scalar_affines_into_convolutions(model):
    """A product with a scalar and a sum with one around a convolution become part of its weights:
    after it always, before it only when it pads nothing (a shift of its zero padding would not be
    one of the weights). OpenCV 4.6 runs each as a pass over the whole tensor of its own."""
    graph = model.graph
    values, uses = initializer_values(graph), consumers_of(graph)
    dropped = {}
    for conv in [n for n in graph.node if n.op_type == "Conv" and n.input[1] in values]:
        after = scalar_affine_after(uses, values, conv.output[0])
        before = None if any(attribute(conv, "pads", [0])) else producer_affine(graph, uses, values, conv)
        if after is None and before is None:
            continue
        weights, bias = conv_weights(values, conv)
        if after is not None:
            scale, shift, nodes, name = after
            weights, bias = weights * scale, bias * scale + shift
            conv.output[0], nodes[-1].output[0] = name, conv.output[0] + "/unfolded"
            dropped.update((id(n), []) for n in nodes)
        if before is not None:
            scale, shift, nodes, source = before
            weights, bias = weights * scale, bias + shift * weights.sum(axis=(1, 2, 3))
            conv.input[0] = source
            dropped.update((id(n), []) for n in nodes)
        set_conv_weights(graph, conv, weights, bias)
    replace_nodes(graph, dropped)
    remove_unused(model)


def producer_affine(graph, uses, values, conv):
    """The scalar Mul and Add whose result only the convolution reads, as scalar_affine_after gives them,
    with the name of their input in place of their result; None when it reads no such result."""
    made_by = {o: n for n in graph.node for o in n.output}
    name, nodes, scale, shift = conv.input[0], [], 1.0, 0.0
    node = made_by.get(name)
    if node is not None and node.op_type == "Add" and scalar_operand(node, values) is not None \
            and len(uses.get(name, [])) == 1:
        shift, name, nodes = scalar_operand(node, values)[0], scalar_operand(node, values)[1], [node]
        node = made_by.get(name)
    if node is not None and node.op_type == "Mul" and scalar_operand(node, values) is not None \
            and len(uses.get(name, [])) == 1:
        scale, name, nodes = scalar_operand(node, values)[0], scalar_operand(node, values)[1], [node] + nodes
    return (scale, shift, nodes, name) if nodes else None


def lighter_line_network(model):
    """The recognition and direction networks with their element-wise steps folded away where
    OpenCV would run them as layers of their own."""
    hard_swish_as_hard_sigmoid(model)
    fold_scalar_affines_into_convolutions(model)


def channel_affine(node, values, channels):
    """(scale, shift) per channel when the node is a batch normalisation, or a product or sum with
    a scalar or per-channel constant, else None."""
    if node.op_type == "BatchNormalization":
        gamma, beta, mean, var = (values.get(name) for name in node.input[1:5])
        if any(v is None for v in (gamma, beta, mean, var)):
            return None
        scale = gamma.astype(np.float64) / np.sqrt(var.astype(np.float64) + attribute(node, "epsilon", 1e-5))
        return scale, beta - mean * scale
    constant = [name for name in node.input if name in values]
    if node.op_type not in ("Mul", "Add") or len(node.input) != 2 or len(constant) != 1:
        return None
    value = np.asarray(values[constant[0]], dtype=np.float64)
    # Broadcast against [N, C, H, W] from the right: only a scalar or [C, 1, 1] is per channel.
    if value.size == 1:
        value = np.full(channels, float(value.reshape(-1)[0]))
    elif value.ndim <= 4 and (1,) * (4 - value.ndim) + value.shape == (1, channels, 1, 1):
        value = value.reshape(-1)
    else:
        return None
    return (value, np.zeros(channels)) if node.op_type == "Mul" else (np.ones(channels), value)


def output_channels(node, values):
    weights = values[node.input[1]]
    return weights.shape[0] if node.op_type == "Conv" else weights.shape[1] * attribute(node, "group", 1)


def fold_channel_affine(graph, node, scale, shift, values):
    """The convolution (or transposed convolution) with `scale` and `shift` on its output channels."""
    weights = values[node.input[1]].astype(np.float64)
    weights = weights * (scale[:, None, None, None] if node.op_type == "Conv" else scale[None, :, None, None])
    bias = values[node.input[2]].astype(np.float64) if len(node.input) > 2 else np.zeros(len(scale))
    set_conv_weights(graph, node, weights, bias * scale + shift)


def fold_channel_affines_into_convolutions(model):
    """A batch normalisation, or a product or sum with per-channel constants, that alone reads the
    output of a convolution or a transposed one becomes part of its weights and bias. OpenCV's own
    fusion would fold the batch normalisations too, but it folds the one after a transposed
    convolution again at every new input size."""
    graph = model.graph
    changed = True
    while changed:
        changed = False
        values, uses = initializer_values(graph), consumers_of(graph)
        for node in graph.node:
            if node.op_type not in ("Conv", "ConvTranspose") or node.input[1] not in values \
                    or (node.op_type == "ConvTranspose" and attribute(node, "group", 1) != 1):
                continue
            readers = uses.get(node.output[0], [])
            affine = channel_affine(readers[0], values, output_channels(node, values)) \
                if len(readers) == 1 and readers[0] is not None else None
            if affine is not None:
                fold_channel_affine(graph, node, *affine, values)
                node.output[0] = readers[0].output[0]
                replace_nodes(graph, {id(readers[0]): []})
                changed = True
                break
    remove_unused(model)


def scalar_affines_as_batch_norm(model):
    """A product with a scalar followed by a sum with one that no convolution could take in (they
    stand before a padded one) becomes one per-channel affine layer: one pass instead of two."""
    graph = model.graph
    values, uses = initializer_values(graph), consumers_of(graph)
    probe = onnx.ModelProto()
    probe.CopyFrom(model)
    set_static_input(probe, (1, 3, 64, 64))
    channels_of = {name: shape[1] for name, shape in inferred_shapes(probe).items() if len(shape) == 4}
    replaced = {}
    for node in graph.node:
        found = scalar_affine_after(uses, values, node.output[0])
        if found is None or len(found[2]) != 2 or node.output[0] not in channels_of:
            continue
        scale, shift, (mul, add), name = found
        constants = [f"{name}/{k}" for k in ("scale", "shift", "mean", "variance")]
        for constant, value in zip(constants, (scale, shift, 0.0, 1.0)):
            graph.initializer.append(numpy_helper.from_array(
                np.full(channels_of[node.output[0]], value, np.float32), constant))
        replaced[id(mul)] = [helper.make_node("BatchNormalization", [node.output[0]] + constants, [name],
                                              name=name + "/affine", epsilon=0.0)]
        replaced[id(add)] = []
    replace_nodes(graph, replaced)


def gate_plus_one(model):
    """x + x * gate, the gate a squeeze-and-excite weight, is x * (gate + 1): one full-size pass
    instead of two."""
    graph = model.graph
    uses = consumers_of(graph)
    made_by = {o: n for n in graph.node for o in n.output}
    one = "rewrite/one"
    graph.initializer.append(numpy_helper.from_array(np.ones(1, np.float32), one))
    replaced = {}
    for add in [n for n in graph.node if n.op_type == "Add" and len(n.input) == 2]:
        for x, product in ((add.input[0], add.input[1]), (add.input[1], add.input[0])):
            mul = made_by.get(product)
            if mul is None or mul.op_type != "Mul" or len(uses[product]) != 1 or x not in mul.input:
                continue
            gate = [n for n in mul.input if n != x]
            if len(gate) != 1 or gate[0] not in made_by or made_by[gate[0]].op_type != "HardSigmoid":
                continue
            raised = helper.make_node("Add", [gate[0], one], [gate[0] + "/plus_one"], name=add.name + "/plus_one")
            replaced[id(mul)] = []
            replaced[id(add)] = [raised, helper.make_node("Mul", [x, raised.output[0]], list(add.output), name=add.name)]
            break
    replace_nodes(graph, replaced)
    remove_unused(model)


def rewrite_detection(source, lighter=True):
    model = onnx.load(source)
    constants_to_initializers(model)
    clip_bounds_to_attributes(model)
    if lighter:
        fold_channel_affines_into_convolutions(model)
        lighter_line_network(model)
        scalar_affines_as_batch_norm(model)
        gate_plus_one(model)
    return model


def rewrite_direction(source, lighter=True):
    model = onnx.load(source)
    constants_to_initializers(model)
    set_static_input(model, CLS_SHAPE)
    if lighter:
        lighter_line_network(model)
    return model


def rewrite_recognition(source, lighter=True):
    model = onnx.load(source)
    constants_to_initializers(model)
    if lighter:
        lighter_line_network(model)
    first, first_shapes = folded_at(model, PROBE_WIDTHS[0])
    second, second_shapes = folded_at(model, PROBE_WIDTHS[1])
    if [n.op_type for n in first.graph.node] != [n.op_type for n in second.graph.node]:
        raise SystemExit("rewrite: the recognition graph differs between widths")
    channel_constants_on_last_axis(first, first_shapes)
    channel_constants_on_last_axis(second, second_shapes)
    make_width_free(first, first_shapes, second, second_shapes)
    return first, second


def text_line(text, width):
    import cv2
    picture = np.full((REC_HEIGHT, width, 3), 255, np.uint8)
    cv2.putText(picture, text, (8, 36), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (0, 0, 0), 2, cv2.LINE_AA)
    return picture


def line_blob(picture):
    import cv2
    return cv2.dnn.blobFromImage(picture, 1 / 127.5, None, (127.5, 127.5, 127.5), swapRB=False)


def greedy_text(probabilities, keys):
    out, previous = [], 0
    for k in probabilities.argmax(axis=1):
        if k != previous and k != 0:
            out.append(" " if k == len(keys) + 1 else keys[k - 1])
        previous = k
    return "".join(out)


def page_blob(height, width):
    """A page with a line of text and a block of colour, as the detection network takes it."""
    import cv2
    page = np.full((height, width, 3), 255, np.uint8)
    cv2.putText(page, "Lighter 42", (8, 60), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (0, 0, 0), 2, cv2.LINE_AA)
    cv2.rectangle(page, (width // 2, 70), (width - 8, height - 8), (40, 90, 200), -1)
    return cv2.dnn.blobFromImage(page, 1 / (255 * 0.226), None, (123.675, 116.28, 103.53))


def same_outputs(first, second, blob):
    """Whether two networks, each a model or a file, give the same output for the blob."""
    import cv2
    outputs = []
    for model in (first, second):
        net = cv2.dnn.readNetFromONNX(model if isinstance(model, str) else
                                      np.frombuffer(model.SerializeToString(), np.uint8))
        net.setInput(blob)
        outputs.append(net.forward())
    return np.abs(outputs[0] - outputs[1]).max() <= 1e-4


def check(dest, bucket, plain):
    """Reads each written network with OpenCV and runs it on a picture whose answer is known, and
    the lighter networks beside them as they were (`plain`: rec.onnx, cls.onnx and det.onnx)."""
    import cv2
    failures = []
    for name, picture in (("rec.onnx", text_line("ocrdesk 2024", 480)),
                          ("cls.onnx", text_line("Hello World 42", CLS_SHAPE[3]))):
        if not same_outputs(os.path.join(dest, name), plain[name], line_blob(picture)):
            failures.append(name + " differs from the network it was made lighter from")
    for height, width in ((96, 160), (224, 640)):
        if not same_outputs(os.path.join(dest, "det.onnx"), plain["det.onnx"], page_blob(height, width)):
            failures.append(f"det.onnx differs from the network it was made lighter from at {width}x{height}")
    keys = open(os.path.join(dest, "keys.txt"), encoding="utf-8").read().split("\n")
    rec = cv2.dnn.readNetFromONNX(os.path.join(dest, "rec.onnx"))
    for width in (PROBE_WIDTHS[0], 480, PROBE_WIDTHS[1]):
        rec.setInput(line_blob(text_line("ocrdesk 2024", width)))
        out = rec.forward()
        if out.shape != (1, width // 8, len(keys) + 2):
            failures.append(f"rec.onnx gives shape {out.shape} at width {width}")
        elif greedy_text(out[0], keys).replace(" ", "") != "ocrdesk2024":
            failures.append(f"rec.onnx reads {greedy_text(out[0], keys)!r} at width {width}")
    fixed = cv2.dnn.readNetFromONNX(np.frombuffer(bucket.SerializeToString(), np.uint8))
    blob = line_blob(text_line("ocrdesk 2024", PROBE_WIDTHS[1]))
    fixed.setInput(blob)
    rec.setInput(blob)
    if np.abs(fixed.forward() - rec.forward()).max() > 1e-4:
        failures.append("rec.onnx differs from the network read for one width")

    det = cv2.dnn.readNetFromONNX(os.path.join(dest, "det.onnx"))
    det.enableFusion(False)
    for height, width in ((160, 320), (224, 640)):
        page = np.full((height, width, 3), 255, np.uint8)
        cv2.putText(page, "Hello world 123", (16, 60), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (0, 0, 0), 2, cv2.LINE_AA)
        det.setInput(cv2.dnn.blobFromImage(page, 1 / (255 * 0.226), None, (123.675, 116.28, 103.53)))
        probability = det.forward()
        if probability.shape != (1, 1, height, width) or probability[0, 0, 40:56, 40:200].mean() < 0.5 \
                or probability[0, 0, 100:, :].max() > 0.3:
            failures.append(f"det.onnx finds no text where it is at {width}x{height}")

    cls = cv2.dnn.readNetFromONNX(os.path.join(dest, "cls.onnx"))
    upright = cv2.resize(text_line("Hello World 42", 320)[:, :280], CLS_SHAPE[:1:-1])
    for picture, turned in ((upright, 0), (cv2.rotate(upright, cv2.ROTATE_180), 1)):
        cls.setInput(line_blob(picture))
        if int(cls.forward()[0].argmax()) != turned:
            failures.append("cls.onnx mistakes a " + ("turned" if turned else "upright") + " line")
    return failures


def main():
    source, dest = sys.argv[1], sys.argv[2]
    detection = os.path.join(source, "ch_PP-OCRv4_det_infer.onnx")
    onnx.save(rewrite_detection(detection), os.path.join(dest, "det.onnx"))
    direction = os.path.join(source, "ch_ppocr_mobile_v2.0_cls_infer.onnx")
    recognition = os.path.join(source, "ch_PP-OCRv4_rec_infer.onnx")
    onnx.save(rewrite_direction(direction), os.path.join(dest, "cls.onnx"))
    free, bucket = rewrite_recognition(recognition)
    onnx.save(free, os.path.join(dest, "rec.onnx"))
    plain = {"rec.onnx": rewrite_recognition(recognition, lighter=False)[0],
             "cls.onnx": rewrite_direction(direction, lighter=False),
             "det.onnx": rewrite_detection(detection, lighter=False)}
    import cv2
    try:
        failures = check(dest, bucket, plain)
    except cv2.error as error:
        failures = [str(error).strip().splitlines()[-1]]
    for failure in failures:
        print("rewrite: check failed: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
