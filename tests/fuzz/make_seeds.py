#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target: one folder per target under
OUTPUT, each with a few small valid inputs (and a damaged one or two), so that
a short run starts from the formats' real structure.

Usage: make_seeds.py OUTPUT
"""

import json
import math
import os
import struct
import sys


def ggml_whisper():
    """The smallest file the GGML check accepts: width 2, one layer each,
    two audio and text positions, four words, f32 weights."""
    d, n_mels, n_fft, audio_ctx, text_ctx, n_vocab = 2, 80, 3, 2, 2, 4
    out = bytearray(struct.pack("<I", 0x67676D6C))
    out += struct.pack("<11i", n_vocab, audio_ctx, d, 1, 1, text_ctx, d, 1, 1, n_mels, 0)
    out += struct.pack("<ii", n_mels, n_fft) + bytes(4 * n_mels * n_fft)
    out += struct.pack("<i", n_vocab)
    for i in range(n_vocab):
        word = b"w%d" % i
        out += struct.pack("<I", len(word)) + word
    tensors = [
        ("encoder.positional_embedding", (d, audio_ctx)),
        ("encoder.conv1.weight", (3, n_mels, d)),
        ("encoder.conv1.bias", (1, d)),
        ("encoder.conv2.weight", (3, d, d)),
        ("encoder.conv2.bias", (1, d)),
        ("encoder.ln_post.weight", (d,)),
        ("encoder.ln_post.bias", (d,)),
        ("decoder.positional_embedding", (d, text_ctx)),
        ("decoder.token_embedding.weight", (d, n_vocab)),
        ("decoder.ln.weight", (d,)),
        ("decoder.ln.bias", (d,)),
    ]
    def block(p):
        return [(p + "mlp_ln.weight", (d,)), (p + "mlp_ln.bias", (d,)), (p + "mlp.0.weight", (d, 4 * d)),
                (p + "mlp.0.bias", (4 * d,)), (p + "mlp.2.weight", (4 * d, d)), (p + "mlp.2.bias", (d,))]
    def attention(p):
        return [(p + "_ln.weight", (d,)), (p + "_ln.bias", (d,)), (p + ".query.weight", (d, d)),
                (p + ".query.bias", (d,)), (p + ".key.weight", (d, d)), (p + ".value.weight", (d, d)),
                (p + ".value.bias", (d,)), (p + ".out.weight", (d, d)), (p + ".out.bias", (d,))]
    tensors += block("encoder.blocks.0.") + attention("encoder.blocks.0.attn")
    tensors += block("decoder.blocks.0.") + attention("decoder.blocks.0.attn") + attention("decoder.blocks.0.cross_attn")
    for name, shape in tensors:
        encoded = name.encode()
        out += struct.pack("<iii", len(shape), len(encoded), 0) + struct.pack(f"<{len(shape)}i", *shape) + encoded
        out += bytes(4 * math.prod(shape))
    return bytes(out)


def gguf_string(text):
    data = text.encode()
    return struct.pack("<Q", len(data)) + data


def gguf():
    out = bytearray(b"GGUF" + struct.pack("<IQQ", 3, 2, 3))
    out += gguf_string("general.architecture") + struct.pack("<I", 8) + gguf_string("llama")
    out += gguf_string("tokenizer.ggml.tokens") + struct.pack("<IIQ", 9, 8, 2) + gguf_string("a") + gguf_string("b")
    out += gguf_string("general.alignment") + struct.pack("<II", 4, 32)
    out += gguf_string("w") + struct.pack("<IqqIQ", 2, 4, 2, 0, 0)
    out += gguf_string("v") + struct.pack("<IqIQ", 1, 4, 0, 32)
    out += bytes(-len(out) % 32) + bytes(48)
    return bytes(out)


def wav(rate, channels, bits, frames, float_format=False):
    width = bits // 8
    if float_format:
        samples = b"".join(struct.pack("<f", math.sin(i / 5)) for i in range(frames * channels))
    else:
        samples = b"".join(int(1000 * math.sin(i / 5)).to_bytes(width, "little", signed=True)
                           for i in range(frames * channels))
    fmt = struct.pack("<HHIIHH", 3 if float_format else 1, channels, rate, rate * channels * width, channels * width,
                      bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(samples)) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


def main():
    out = sys.argv[1]
    model = ggml_whisper()
    settings_defaults = os.path.join(os.path.dirname(__file__), "..", "..", "resources", "settings.default.json")
    with open(settings_defaults, "rb") as f:
        defaults = f.read()
    seeds = {
        "fuzz_ggml_file_check": {"tiny.bin": model, "prefix.bin": model[:30]},
        "fuzz_gguf_file_check": {"small.gguf": gguf()},
        "fuzz_settings_reader": {
            "defaults.json": defaults,
            "array.json": b"[1,2,3]",
            "urls.json": json.dumps({"remote_server_url": "http://user:pass@host:8000/x?token=t&a=1",
                                     "llm_base_url": "https://api.example/v1?api_key=k#f",
                                     "hotkey_combination": ["ctrl", "alt"]}).encode(),
        },
        "fuzz_url_masking": {
            "user.txt": b"http://u:PASS@h:8000/v1?api_key=K&m=x#access_token=T",
            "token-user.txt": b"http://TOKEN@h",
            "scheme-less.txt": b"u:PASS@h/v1?%74oken=T&&SECRET",
            "nested.txt": b"//a@b@c/x?next=http://d:e@f/#g=h",
        },
        # The first byte chooses what stands at settings.json's path: 0 a
        # regular file, 1 a pipe, 2 a folder, 3 a link to /dev/zero, 4 a link
        # to a regular file, 5 a file past the size limit.
        "fuzz_settings_file": {
            "regular.bin": b"\x00" + json.dumps({"language": "en", "theme": "dark"}).encode(),
            "pipe.bin": b"\x01",
            "folder.bin": b"\x02",
            "device-link.bin": b"\x03",
            "file-link.bin": b"\x04[1,2,3]",
            "too-large.bin": b"\x05{\"a\": \"",
        },
        "fuzz_ipc_intake": {
            "invoke.json": json.dumps({"id": 1, "cmd": "engine_command",
                                       "args": {"command": "set_e2e_mode", "params": {"active": True}}}).encode(),
            "profile.json": json.dumps({"id": "a", "cmd": "engine_command",
                                        "args": {"command": "set_active_profile", "params": {"id": 42}}}).encode(),
            "event.json": json.dumps({"event": "bv:settings_window_ready", "payload": {"x": [1, {"y": None}]},
                                      "target": "main"}).encode(),
        },
        "fuzz_wav_reader": {
            "pcm16.wav": wav(16000, 1, 16, 64),
            "stereo8k.wav": wav(8000, 2, 16, 64),
            "float.wav": wav(16000, 1, 32, 32, float_format=True),
        },
    }
    for target, files in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
