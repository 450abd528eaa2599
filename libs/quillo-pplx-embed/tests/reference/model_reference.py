#!/usr/bin/python3
"""Float64 numpy reference of the embedding model, written from the model's description and not
from the C++ code. Reads a model folder and an inputs file (SafeTensors), writes the results of
each stage to an outputs file (SafeTensors, F64).

    model_reference.py blocks <model folder> <inputs.safetensors> <outputs.safetensors>
    model_reference.py delta  <model folder> <inputs.safetensors> <outputs.safetensors>
    model_reference.py text   <model folder> <inputs.safetensors> <outputs.safetensors>

"delta" runs the gated delta rule token by token on q, k, v, beta, g (B, T, H, ...). "text" runs
every row of ids (R, T) alone, over its first lengths[r] tokens only (no padding), and pools
spans (R, 2) of it: hidden states, projected vectors and their snapped form.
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


# ---- gated delta rule -----------------------------------------------------------------------

def delta_rule(q, k, v, beta, g):
    """Per-token recurrence from a zero state, for every (row, head): q, k (B, T, H, dk),
    v (B, T, H, dv), beta, g (B, T, H)."""
    B, T, H, dk = q.shape
    dv = v.shape[3]
    out = np.zeros((B, T, H, dv))
    for b in range(B):
        for h in range(H):
            S = np.zeros((dk, dv))
            for t in range(T):
                S = np.exp(g[b, t, h]) * S
                p = k[b, t, h] @ S
                S = S + np.outer(k[b, t, h], beta[b, t, h] * (v[b, t, h] - p))
                out[b, t, h] = dk ** -0.5 * (q[b, t, h] @ S)
    return out


def delta_net(x, w, prefix, cfg):
    """One linear-attention mixer on x (n, hidden) of a single sequence."""
    n = x.shape[0]
    H = cfg["linear_num_value_heads"]
    d = cfg["linear_value_head_dim"]
    key_dim = cfg["linear_key_head_dim"] * cfg["linear_num_key_heads"]
    value_dim = d * H
    conv_w = w[prefix + ".conv1d.weight"]  # (C, 1, K)
    K = conv_w.shape[2]
    qkv = linear(x, w[prefix + ".in_proj_qkv.weight"])
    z = linear(x, w[prefix + ".in_proj_z.weight"]).reshape(n, H, d)
    beta = 1.0 / (1.0 + np.exp(-linear(x, w[prefix + ".in_proj_b.weight"])))
    g = softplus(linear(x, w[prefix + ".in_proj_a.weight"]) + w[prefix + ".dt_bias"]) * -np.exp(w[prefix + ".A_log"])
    conv = np.zeros_like(qkv)
    for t in range(n):
        acc = np.zeros(qkv.shape[1])
        for j in range(K):
            src = t - (K - 1) + j
            if src >= 0:
                acc += qkv[src] * conv_w[:, 0, j]
        conv[t] = silu(acc)
    q = l2_norm(conv[:, :key_dim].reshape(n, -1, d), 1e-6)
    k = l2_norm(conv[:, key_dim:2 * key_dim].reshape(n, -1, d), 1e-6)
    v = conv[:, 2 * key_dim:2 * key_dim + value_dim].reshape(n, -1, d)
    o = delta_rule(q[None], k[None], v[None], beta[None], g[None])[0]
    o = rms_norm_gated(o, z, w[prefix + ".norm.weight"], cfg["rms_norm_eps"])
    return linear(o.reshape(n, value_dim), w[prefix + ".out_proj.weight"])


# ---- full attention ---------------------------------------------------------------------------

def rope_tables(positions, cfg):
    """cos, sin (n, rot/2) of the interleaved multi-axis rotary embedding."""
    rp = cfg["rope_parameters"]
    rot = int(cfg["head_dim"] * rp["partial_rotary_factor"])
    sec = rp["mrope_section"]
    half = rot // 2
    inv_freq = np.array([1.0 / rp["rope_theta"] ** (2.0 * i / rot) for i in range(half)])
    angles = np.zeros((positions.shape[1], half))
    for i in range(half):
        if i % 3 == 1 and i < 3 * sec[1]:
            axis = 1
        elif i % 3 == 2 and i < 3 * sec[2]:
            axis = 2
        else:
            axis = 0
        angles[:, i] = inv_freq[i] * positions[axis]
    return np.cos(angles), np.sin(angles), rot


def rotate(x, cos, sin, rot):
    """x (n, heads, hd): the first rot values rotated by halves, the rest unchanged."""
    half = rot // 2
    a, b = x[..., :half], x[..., half:rot]
    c, s = cos[:, None, :], sin[:, None, :]
    return np.concatenate([a * c - b * s, b * c + a * s, x[..., rot:]], axis=-1)


def attention(x, w, prefix, cfg, positions):
    n = x.shape[0]
    nh, nkv, hd = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
    eps = cfg["rms_norm_eps"]
    y = linear(x, w[prefix + ".q_proj.weight"]).reshape(n, nh, 2 * hd)
    q, gate = y[..., :hd], y[..., hd:].reshape(n, nh * hd)
    k = linear(x, w[prefix + ".k_proj.weight"]).reshape(n, nkv, hd)
    v = linear(x, w[prefix + ".v_proj.weight"]).reshape(n, nkv, hd)
    q = rms_norm(q, w[prefix + ".q_norm.weight"], eps)
    k = rms_norm(k, w[prefix + ".k_norm.weight"], eps)
    cos, sin, rot = rope_tables(positions, cfg)
    q, k = rotate(q, cos, sin, rot), rotate(k, cos, sin, rot)
    o = np.zeros((n, nh, hd))
    for j in range(nh):
        kv = j // (nh // nkv)
        scores = q[:, j] @ k[:, kv].T / np.sqrt(hd)  # bidirectional: every token sees every token
        scores -= scores.max(axis=-1, keepdims=True)
        p = np.exp(scores)
        p /= p.sum(axis=-1, keepdims=True)
        o[:, j] = p @ v[:, kv]
    o = o.reshape(n, nh * hd) * (1.0 / (1.0 + np.exp(-gate)))
    return linear(o, w[prefix + ".o_proj.weight"])


def decoder(ids, w, cfg):
    """Hidden states (n, hidden) after the final norm, for one sequence of ids."""
    eps = cfg["rms_norm_eps"]
    x = w["language_model.embed_tokens.weight"][ids]
    n = len(ids)
    positions = np.stack([np.arange(n, dtype=np.float64)] * 3)
    for i, kind in enumerate(cfg["layer_types"]):
        p = "language_model.layers.%d" % i
        h = rms_norm(x, w[p + ".input_layernorm.weight"], eps)
        if kind == "full_attention":
            x = x + attention(h, w, p + ".self_attn", cfg, positions)
        else:
            x = x + delta_net(h, w, p + ".linear_attn", cfg)
        x = x + mlp(rms_norm(x, w[p + ".post_attention_layernorm.weight"], eps), w, p + ".mlp")
    return rms_norm(x, w["language_model.norm.weight"], eps)


def snap(x):
    """tanh(x) * 127 in 32-bit floats, rounded half to even, clamped, then unit length."""
    q = np.rint(np.tanh(x.astype(np.float32)) * np.float32(127.0))
    q = np.clip(q, -128, 127).astype(np.float64)
    return q / max(np.sqrt(np.sum(q * q)), 1e-12)


def text(folder, inputs):
    cfg = json.load(open(folder + "/config.json"))["text_config"]
    w = read_safetensors(folder + "/model-00001-of-00001.safetensors")
    proj = read_safetensors(folder + "/contextual_head.safetensors")["contextual_projection.weight"]
    ids, lengths, spans = inputs["ids"].astype(np.int64), inputs["lengths"].astype(np.int64), inputs["spans"].astype(np.int64)
    R, T = ids.shape
    hidden = np.zeros((R, T, cfg["hidden_size"]))
    projected = np.zeros((R, proj.shape[0]))
    snapped = np.zeros_like(projected)
    for r in range(R):
        n = lengths[r]
        hidden[r, :n] = decoder(ids[r, :n], w, cfg)
        start, end = spans[r]
        pooled = hidden[r, start:end].mean(axis=0) if end > start else np.zeros(cfg["hidden_size"])
        projected[r] = pooled @ proj.T
        snapped[r] = snap(projected[r])
    return {"hidden": hidden, "projected": projected, "quantized": snapped}


def delta(folder, inputs):
    del folder
    return {"o": delta_rule(inputs["q"], inputs["k"], inputs["v"], inputs["beta"], inputs["g"])}


def main(argv):
    commands = {"blocks": blocks, "delta": delta, "text": text}
    if len(argv) != 5 or argv[1] not in commands:
        sys.stderr.write(__doc__)
        return 2
    inputs = read_safetensors(argv[3])
    out = commands[argv[1]](argv[2], inputs)
    write_safetensors(argv[4], out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
