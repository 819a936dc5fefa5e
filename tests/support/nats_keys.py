#!/usr/bin/python3
"""Test-only NATS identities, made afresh for each test: nkey pairs, and the JWT chain of the
server's operator mode (an operator, an account and a user with its .creds file).

    nats_keys.py user DIR          DIR/user.seed (the seed, one line), DIR/user.pub
    nats_keys.py operator DIR      DIR/operator.conf (for the server's configuration), DIR/user.creds,
                                   DIR/other.creds (a user of an account the server does not know)

Written apart from the service's own code (Python's cryptography package, not OpenSSL's C API), so
that the tests check the service's reading of the keys against another reading of the format."""
import base64
import hashlib
import json
import os
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

PREFIX_SEED = 18 << 3
PREFIX_OPERATOR = 14 << 3
PREFIX_ACCOUNT = 0
PREFIX_USER = 20 << 3


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def b32(raw):
    return base64.b32encode(raw).decode().rstrip("=")


def with_crc(raw):
    return raw + crc16(raw).to_bytes(2, "little")


class Key:
    def __init__(self, prefix):
        self.prefix = prefix
        self.private = Ed25519PrivateKey.generate()
        raw = self.private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                         serialization.NoEncryption())
        public = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.seed = b32(with_crc(bytes([PREFIX_SEED | (prefix >> 5), (prefix & 31) << 3]) + raw))
        self.public = b32(with_crc(bytes([prefix]) + public))

    def sign(self, data):
        return self.private.sign(data)


def b64url(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def jwt(issuer, subject, name, nats):
    claims = {"iat": int(time.time()), "iss": issuer.public, "name": name, "sub": subject.public, "nats": nats}
    claims["jti"] = b32(hashlib.sha256(json.dumps(claims, sort_keys=True).encode()).digest())
    head = b64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode())
    body = b64url(json.dumps(claims).encode())
    signing = (head + "." + body).encode()
    return head + "." + body + "." + b64url(issuer.sign(signing))


def creds(user_jwt, user):
    return ("-----BEGIN NATS USER JWT-----\n" + user_jwt + "\n------END NATS USER JWT------\n\n"
            "************************* IMPORTANT *************************\n"
            "NKEY Seed printed below can be used to sign and prove identity.\n"
            "NKEYs are sensitive and should be treated as secrets.\n\n"
            "-----BEGIN USER NKEY SEED-----\n" + user.seed + "\n------END USER NKEY SEED------\n\n"
            "*************************************************************\n")


def write(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "user":
        user = Key(PREFIX_USER)
        write(os.path.join(out, "user.seed"), user.seed + "\n")
        write(os.path.join(out, "user.pub"), user.public + "\n")
        return
    operator = Key(PREFIX_OPERATOR)
    account = Key(PREFIX_ACCOUNT)
    limits = {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1, "wildcards": True, "conn": -1,
              "leaf": -1}
    operator_jwt = jwt(operator, operator, "pellith-test-operator", {"type": "operator", "version": 2})
    account_jwt = jwt(operator, account, "pellith-test-account",
                      {"limits": limits, "default_permissions": {"pub": {}, "sub": {}}, "type": "account",
                       "version": 2})
    write(os.path.join(out, "operator.conf"),
          "operator: " + operator_jwt + "\nresolver: MEMORY\nresolver_preload: {\n  " + account.public + ": " +
          account_jwt + "\n}\n", 0o644)
    user_claims = {"pub": {}, "sub": {}, "subs": -1, "data": -1, "payload": -1, "type": "user", "version": 2}
    user = Key(PREFIX_USER)
    write(os.path.join(out, "user.creds"), creds(jwt(account, user, "pellith-test-user", user_claims), user))
    stranger_account = Key(PREFIX_ACCOUNT)
    stranger = Key(PREFIX_USER)
    write(os.path.join(out, "other.creds"),
          creds(jwt(stranger_account, stranger, "pellith-test-stranger", user_claims), stranger))


if __name__ == "__main__":
    main()
