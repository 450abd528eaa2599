#!/usr/bin/python3
"""Float64 numpy reference of the embedding model, written from the model's description and not
from the C++ code. Reads a model folder and an inputs file (SafeTensors), writes the results of
each stage to an outputs file (SafeTensors, F64).

    model_reference.py blocks <model folder> <inputs.safetensors> <outputs.safetensors>
    model_reference.py delta  <model folder> <inputs.safetensors> <outputs.safetensors>
    model_reference.py text   <model folder> <inputs.safetensors> <outputs.safetensors>
    model_reference.py image  <model folder> <inputs.safetensors> <outputs.safetensors>
    model_reference.py verify-file <model folder> <records.json> <reference.json>

"delta" runs the gated delta rule token by token on q, k, v, beta, g (B, T, H, ...). "text" runs
every row of ids (R, T) alone, over its first lengths[r] tokens only (no padding), and pools
spans (R, 2) of it: hidden states, projected vectors and their snapped form. "image" prepares
one RGB image rgb (H, W, 3) of byte values under the pixel limit max_pixels (1) and runs it:
target size, patches, prompt ids, positions and band spans, the vision tower's merged tokens,
the decoder's hidden states over the prompt, band vectors and the pooled, snapped vector.
"verify-file" writes a reference file for the verification command from records (JSON) with
id and task, and for texts their input_ids and pool_span (from the tokenizer), for images an
image_path to a binary PPM file. Preparation copies the specified 32-bit float operations exactly (it is compared bit for bit);
everything after it is float64.
"""
import math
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
    n = len(ids)
    positions = np.stack([np.arange(n, dtype=np.float64)] * 3)
    return decoder_embeds(w["language_model.embed_tokens.weight"][ids], positions, w, cfg)


def decoder_embeds(x, positions, w, cfg):
    """The decoder over token embeddings x (n, hidden) at positions (3, n): t, h, w."""
    eps = cfg["rms_norm_eps"]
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


# ---- image preparation and prompt ------------------------------------------------------------

def smart_resize(height, width, factor, min_pixels, max_pixels):
    ratio = max(height, width) / min(height, width)
    if ratio > 200:
        raise ValueError("aspect ratio %.1f exceeds the 200 limit (%dx%d)" % (ratio, width, height))
    h = max(factor, round(height / factor) * factor)  # round() takes halves to even
    w = max(factor, round(width / factor) * factor)
    if h * w > max_pixels:
        beta = math.sqrt(height * width / max_pixels)
        h = max(factor, math.floor(height / beta / factor) * factor)
        w = max(factor, math.floor(width / beta / factor) * factor)
    elif h * w < min_pixels:
        beta = math.sqrt(min_pixels / (height * width))
        h = math.ceil(beta * height / factor) * factor
        w = math.ceil(beta * width / factor) * factor
    return int(h), int(w)


def keys_cubic(x):
    u = abs(x)
    if u < 1:
        return ((1.5 * u - 2.5) * u) * u + 1
    if u < 2:
        return -0.5 * (((u - 5) * u + 8) * u - 4)
    return 0.0


def taps(source, target):
    scale = source / target
    support = 2 * scale if scale >= 1 else 2.0
    fs = 1 / scale if scale >= 1 else 1.0
    out = []
    for i in range(target):
        centre = (i + 0.5) * scale
        start = max(0, int(centre - support + 0.5))
        stop = min(max(0, int(centre + support + 0.5)), source)
        ws = [keys_cubic((x - centre + 0.5) * fs) for x in range(start, stop)]
        total = 0.0
        for v in ws:
            total += v
        out.append((start, np.array([v / total for v in ws], dtype=np.float32)))
    return out


def resample_axis(img, size, axis):
    """One pass along `axis` (1: columns of each row, 0: rows) with 32-bit sums in tap order,
    rounded to bytes."""
    src = np.moveaxis(img, axis, 0).astype(np.float32)  # (source, other, 3)
    out = np.zeros((size,) + src.shape[1:], dtype=np.uint8)
    for i, (start, ws) in enumerate(taps(src.shape[0], size)):
        acc = np.zeros(src.shape[1:], dtype=np.float32)
        for k, wk in enumerate(ws):
            acc = acc + wk * src[start + k]
        out[i] = np.clip(np.floor(acc + np.float32(0.5)), 0, 255).astype(np.uint8)
    return np.moveaxis(out, 0, axis)


def prepare(rgb, pre, max_pixels):
    P, M, T = pre["patch_size"], pre["merge_size"], pre["temporal_patch_size"]
    H, W = rgb.shape[:2]
    h, w = smart_resize(H, W, P * M, 16384, max_pixels)
    img = rgb.astype(np.uint8)
    if (h, w) != (H, W):
        img = resample_axis(resample_axis(img, w, 1), h, 0)
    scaled = np.float32(pre["rescale_factor"]) * img.astype(np.float32)
    norm = (scaled - np.array(pre["image_mean"], dtype=np.float32)) / np.array(pre["image_std"], dtype=np.float32)
    gh, gw = h // P, w // P
    rows = []
    for br in range(gh // M):
        for bc in range(gw // M):
            for r in range(M):
                for c in range(M):
                    pr, pc = br * M + r, bc * M + c
                    patch = norm[pr * P:(pr + 1) * P, pc * P:(pc + 1) * P, :]  # (y, x, channel)
                    chan = np.transpose(patch, (2, 0, 1))                    # (channel, y, x)
                    rows.append(np.stack([chan] * T, axis=1).reshape(-1))    # channel, frame, y, x
    return np.array(rows, dtype=np.float32), h, w, gh, gw


def token_id(folder, text):
    tok = json.load(open(folder + "/tokenizer.json"))
    for t in tok["added_tokens"]:
        if t["content"] == text:
            return t["id"]
    return tok["model"]["vocab"][text]


def image_prompt(special, grid_h, grid_w, M):
    """special = (document prefix, vision start, image, vision end, boundary)."""
    R, C = grid_h // M, grid_w // M
    prefix, start, image, end, boundary = special
    ids, pos, spans = [prefix, start], [(0, 0, 0), (1, 1, 1)], []
    B = min(R, 8)
    base, rest = R // B, R % B
    row = 0
    for k in range(B):
        rows = base + 1 if k < rest else base
        first = len(ids)
        for i in range(row, row + rows):
            for j in range(C):
                ids.append(image)
                pos.append((2, i + 2, j + 2))
        spans.append((first, len(ids)))
        row += rows
        if k < B - 1:
            ids.append(boundary)
            pos.append((2, ((row - 1 + 2) + (row + 2)) * 0.5, ((C - 1) + 2 + 2) * 0.5))
    g = max(R, C) + 2
    ids.append(end)
    pos.append((g, g, g))
    return np.array(ids), np.array(pos, dtype=np.float64).T, spans


# ---- vision tower -----------------------------------------------------------------------------

def erf_gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def vision_act(name, x):
    if name == "gelu":
        return erf_gelu(x)
    if name in ("gelu_pytorch_tanh", "gelu_new"):
        return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))
    if name == "quick_gelu":
        return x / (1.0 + np.exp(-1.702 * x))
    if name in ("silu", "swish"):
        return silu(x)
    if name == "relu":
        return np.maximum(x, 0.0)
    if name == "sigmoid":
        return 1.0 / (1.0 + np.exp(-x))
    raise ValueError(name)


def layer_norm(x, w, b):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-6) * w + b


def block_order(h, w, M):
    """(row, column) of every patch in merge-block order."""
    return [(br * M + r, bc * M + c) for br in range(h // M) for bc in range(w // M)
            for r in range(M) for c in range(M)]


def vision_tower(patches, gh, gw, w, vc):
    D, nh, M = vc["hidden_size"], vc["num_heads"], vc["spatial_merge_size"]
    C, T, P = vc["in_channels"], vc["temporal_patch_size"], vc["patch_size"]
    hd = D // nh
    N = patches.shape[0]
    kernel = w["visual.patch_embed.proj.weight"]
    x = np.einsum("nctyx,dctyx->nd", patches.astype(np.float64).reshape(N, C, T, P, P), kernel)
    x = x + w["visual.patch_embed.proj.bias"]

    # Bilinear interpolation of the S x S table to the grid.
    table = w["visual.pos_embed.weight"]
    S = int(round(math.sqrt(table.shape[0])))
    def coords(n):
        return [0.0] if n == 1 else [i * (S - 1) / (n - 1) for i in range(n)]
    order = block_order(gh, gw, M)
    rc, cc = coords(gh), coords(gw)
    pos = np.zeros((N, D))
    for p, (i, j) in enumerate(order):
        u, v = rc[i], cc[j]
        li, lj = int(math.floor(u)), int(math.floor(v))
        hi, hj = min(int(math.ceil(u)), S - 1), min(int(math.ceil(v)), S - 1)
        a, b = u - li, v - lj
        pos[p] = ((1 - a) * (1 - b) * table[li * S + lj] + (1 - a) * b * table[li * S + hj]
                  + a * (1 - b) * table[hi * S + lj] + a * b * table[hi * S + hj])
    x = x + pos

    # Two-axis rotary angles: the row's angles, then the column's, the whole repeated.
    dr = hd // 2
    nf = dr - hd // 4
    inv = np.array([1.0 / 10000 ** (2 * i / dr) for i in range(nf)])
    angles = np.array([np.concatenate([r * inv, c * inv]) for r, c in order])
    emb = np.concatenate([angles, angles], axis=-1)
    cos, sin = np.cos(emb)[:, None, :], np.sin(emb)[:, None, :]
    def rot(t):
        half = t.shape[-1] // 2
        return t * cos + np.concatenate([-t[..., half:], t[..., :half]], axis=-1) * sin

    for j in range(vc["depth"]):
        p = "visual.blocks.%d." % j
        a = layer_norm(x, w[p + "norm1.weight"], w[p + "norm1.bias"])
        qkv = (a @ w[p + "attn.qkv.weight"].T + w[p + "attn.qkv.bias"]).reshape(N, 3, nh, hd)
        q, k, v = rot(qkv[:, 0]), rot(qkv[:, 1]), qkv[:, 2]
        o = np.zeros((N, nh, hd))
        for head in range(nh):
            s = q[:, head] @ k[:, head].T / math.sqrt(hd)
            s -= s.max(axis=-1, keepdims=True)
            e = np.exp(s)
            o[:, head] = (e / e.sum(axis=-1, keepdims=True)) @ v[:, head]
        x = x + o.reshape(N, D) @ w[p + "attn.proj.weight"].T + w[p + "attn.proj.bias"]
        y = layer_norm(x, w[p + "norm2.weight"], w[p + "norm2.bias"])
        y = vision_act(vc["hidden_act"], y @ w[p + "mlp.linear_fc1.weight"].T + w[p + "mlp.linear_fc1.bias"])
        x = x + y @ w[p + "mlp.linear_fc2.weight"].T + w[p + "mlp.linear_fc2.bias"]

    y = layer_norm(x, w["visual.merger.norm.weight"], w["visual.merger.norm.bias"]).reshape(N // (M * M), -1)
    y = erf_gelu(y @ w["visual.merger.linear_fc1.weight"].T + w["visual.merger.linear_fc1.bias"])
    return y @ w["visual.merger.linear_fc2.weight"].T + w["visual.merger.linear_fc2.bias"]


def image(folder, inputs):
    config = json.load(open(folder + "/config.json"))
    cfg, vc = config["text_config"], config["vision_config"]
    pre = json.load(open(folder + "/processor_config.json"))["image_processor"]
    w = read_safetensors(folder + "/model-00001-of-00001.safetensors")
    proj = read_safetensors(folder + "/contextual_head.safetensors")["contextual_projection.weight"]
    patches, h, wd, gh, gw = prepare(inputs["rgb"], pre, int(inputs["max_pixels"][0]))
    special = (token_id(folder, config["document_prefix"]), config["vision_start_token_id"],
               config["image_token_id"], config["vision_end_token_id"], token_id(folder, config["boundary_marker"]))
    ids, positions, spans = image_prompt(special, gh, gw, pre["merge_size"])
    merged = vision_tower(patches, gh, gw, w, vc)
    x = w["language_model.embed_tokens.weight"][ids].copy()
    row = 0
    for start, end in spans:
        x[start:end] = merged[row:row + end - start]
        row += end - start
    hidden = decoder_embeds(x, positions, w, cfg)
    bands = np.array([hidden[s:e].mean(axis=0) @ proj.T for s, e in spans])
    total = sum(e - s for s, e in spans)
    pooled = sum(((e - s) / total) * bands[k] for k, (s, e) in enumerate(spans))
    return {"size": np.array([h, wd]), "grid": np.array([1, gh, gw]), "patches": patches, "ids": ids,
            "positions": positions, "spans": np.array(spans), "merged": merged, "hidden": hidden,
            "bands": bands, "pooled_raw": pooled, "pooled": snap(pooled)}


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b"P6" and fields[3] == b"255"
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos + 1:pos + 1 + w * h * 3], dtype=np.uint8).reshape(h, w, 3).astype(np.float64)


def verify_file(folder, records):
    config = json.load(open(folder + "/config.json"))
    cfg = config["text_config"]
    w = read_safetensors(folder + "/model-00001-of-00001.safetensors")
    proj = read_safetensors(folder + "/contextual_head.safetensors")["contextual_projection.weight"]
    out = []
    for r in records:
        r = dict(r)
        if r["task"] == "image":
            rgb = read_ppm(r["image_path"])
            res = image(folder, {"rgb": rgb, "max_pixels": np.array([1310720.0])})
            r["size"] = [rgb.shape[1], rgb.shape[0]]
            r["input_ids"] = [int(i) for i in res["ids"]]
            r["grid_thw"] = [int(g) for g in res["grid"]]
            r["band_spans"] = [[int(a), int(b)] for a, b in res["spans"]]
            r["position_ids"] = res["positions"].tolist()
            r["projected_bands"] = res["bands"].tolist()
            r["embedding_bands"] = [snap(b).tolist() for b in res["bands"]]
        else:
            ids = np.array(r["input_ids"], dtype=np.int64)
            start, end = r["pool_span"]
            hidden = decoder(ids, w, cfg)
            pooled = hidden[start:end].mean(axis=0) if end > start else np.zeros(cfg["hidden_size"])
            projected = pooled @ proj.T
            r["projected"] = projected.tolist()
            r["embedding"] = snap(projected).tolist()
        out.append(r)
    return out


def main(argv):
    if len(argv) == 5 and argv[1] == "verify-file":
        with open(argv[4], "w") as f:
            json.dump(verify_file(argv[2], json.load(open(argv[3]))), f)
        return 0
    commands = {"blocks": blocks, "delta": delta, "text": text, "image": image}
    if len(argv) != 5 or argv[1] not in commands:
        sys.stderr.write(__doc__)
        return 2
    inputs = read_safetensors(argv[3])
    out = commands[argv[1]](argv[2], inputs)
    write_safetensors(argv[4], out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
