#!/usr/bin/env python3
"""Minisign keys and signatures made at test time (Ed25519 over BLAKE2b-512).

  minisign_fixture.py keygen <dir>          writes <dir>/key.secret (raw seed) and
                                            prints the base64 public-key file text
  minisign_fixture.py sign <dir> <file>     prints the base64 signature file text
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def _raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def keygen(directory):
    private = Ed25519PrivateKey.generate()
    seed = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
    key_id = os.urandom(8)
    with open(os.path.join(directory, "key.secret"), "wb") as out:
        out.write(key_id + seed)
    return public_key_text(key_id, _raw_public(private))


def public_key_text(key_id, public):
    line = base64.b64encode(b"Ed" + key_id + public).decode()
    file_text = f"untrusted comment: minisign public key {key_id[::-1].hex().upper()}\n{line}\n"
    return base64.b64encode(file_text.encode()).decode()


def sign(directory, path):
    with open(os.path.join(directory, "key.secret"), "rb") as source:
        raw = source.read()
    key_id, private = raw[:8], Ed25519PrivateKey.from_private_bytes(raw[8:])
    with open(path, "rb") as data:
        digest = hashlib.blake2b(data.read(), digest_size=64).digest()
    signature = private.sign(digest)
    trusted = f"timestamp:1700000000\tfile:{os.path.basename(path)}\thashed"
    global_signature = private.sign(signature + trusted.encode())
    file_text = ("untrusted comment: signature from test key\n"
                 f"{base64.b64encode(b'ED' + key_id + signature).decode()}\n"
                 f"trusted comment: {trusted}\n"
                 f"{base64.b64encode(global_signature).decode()}\n")
    return base64.b64encode(file_text.encode()).decode()


if __name__ == "__main__":
    if sys.argv[1] == "keygen":
        print(keygen(sys.argv[2]))
    elif sys.argv[1] == "sign":
        print(sign(sys.argv[2], sys.argv[3]))
    else:
        sys.exit("usage: minisign_fixture.py keygen <dir> | sign <dir> <file>")
