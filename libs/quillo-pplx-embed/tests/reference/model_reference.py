#!/usr/bin/python3
"""Float64 numpy reference of the embedding model, written from the model's description and not
from the C++ code. Reads a model folder and an inputs file (SafeTensors), writes the results of
each stage to an outputs file (SafeTensors, F64).

    model_reference.py blocks <model folder> <inputs.safetensors> <outputs.safetensors>
"""
import json
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        raw = data[base + begin:base + end]
        dtype = info["dtype"]
        if dtype == "F32":
            a = np.frombuffer(raw, dtype="<f4")
        elif dtype == "F16":
            a = np.frombuffer(raw, dtype="<f2")
        elif dtype == "BF16":
            a = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        elif dtype == "F64":
            a = np.frombuffer(raw, dtype="<f8")
        else:
            raise ValueError("unsupported dtype %s of %s" % (dtype, name))
        out[name] = a.astype(np.float64).reshape(info["shape"])
    return out


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, a in tensors.items():
        b = np.ascontiguousarray(a, dtype="<f8").tobytes()
        header[name] = {"dtype": "F64", "shape": list(a.shape), "data_offsets": [offset, offset + len(b)]}
        blobs.append(b)
        offset += len(b)
    text = json.dumps(header).encode()
    text += b" " * ((8 - (8 + len(text)) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


# ---- building blocks -------------------------------------------------------------------------

def silu(x):
    return x / (1.0 + np.exp(-x))


def linear(x, w):
    return x @ w.T


def rms_norm(x, stored_offset, eps):
    """The decoder's norm: weights are stored as offsets from one."""
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * (1.0 + stored_offset)


def rms_norm_gated(x, z, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w * silu(z)


def l2_norm(x, eps):
    return x / np.sqrt(np.sum(x * x, axis=-1, keepdims=True) + eps)


def mlp(x, w, prefix):
    g = linear(x, w[prefix + ".gate_proj.weight"])
    u = linear(x, w[prefix + ".up_proj.weight"])
    return linear(silu(g) * u, w[prefix + ".down_proj.weight"])


def softplus(x):
    return np.maximum(x, 0.0) + np.log1p(np.exp(-np.abs(x)))


def blocks(folder, inputs):
    cfg = json.load(open(folder + "/config.json"))["text_config"]
    eps = cfg["rms_norm_eps"]
    w = read_safetensors(folder + "/model-00001-of-00001.safetensors")
    x = inputs["x"]          # (B, T, hidden)
    lin = "language_model.layers.0"
    full = None
    for i, kind in enumerate(cfg["layer_types"]):
        if kind == "full_attention":
            full = "language_model.layers.%d" % i
            break
    out = {
        "linear": linear(x, w[lin + ".mlp.gate_proj.weight"]),
        "rms_norm": rms_norm(x, w[lin + ".input_layernorm.weight"], eps),
        "final_norm": rms_norm(x, w["language_model.norm.weight"], eps),
        "mlp": mlp(x, w, lin + ".mlp"),
        "softplus": softplus(inputs["s"]),
        "l2_norm": l2_norm(inputs["h"], 1e-6),
        "gated_norm": rms_norm_gated(inputs["h"], inputs["z"], w[lin + ".linear_attn.norm.weight"], eps),
    }
    if full is not None:
        out["q_norm"] = rms_norm(inputs["h"], w[full + ".self_attn.q_norm.weight"], eps)
    return out


def main(argv):
    if len(argv) != 5 or argv[1] not in ("blocks",):
        sys.stderr.write(__doc__)
        return 2
    inputs = read_safetensors(argv[3])
    out = blocks(argv[2], inputs)
    write_safetensors(argv[4], out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
