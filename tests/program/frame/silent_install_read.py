"""Reads a silent-install file the way an installer would, with Python's own INI reader and the
cryptography package, and prints what it recovers as JSON.

Arguments: file, installation key (as printed, or "-" when none was), export key constant, installation key constant,
settings key-derivation constant, associated data, default IV (all hexadecimal texts except the
associated data).
"""
import configparser
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def derive(key: bytes, constant_hex: str) -> bytes:
    padded = (key[:32] + bytes(32))[:32]
    constant = bytes.fromhex(constant_hex[:64])
    return bytes((a + b) % 256 for a, b in zip(padded, constant))


def decrypt(cipher_hex: str, key: bytes, iv: bytes, aad: bytes) -> str:
    plain = AESGCM(key).decrypt(iv, bytes.fromhex(cipher_hex), aad)
    return plain.split(b"\0", 1)[0].decode()


def unsealed(stored: str, key: bytes, aad: bytes) -> str:
    """A secret setting as the settings store keeps it: its IV, then cipher and tag."""
    return decrypt(stored[32:], key, bytes.fromhex(stored[:32]), aad)


def main() -> None:
    path, installation_key, export_constant, installation_constant, derivation_constant, aad_text, iv_hex = sys.argv[1:8]
    aad = aad_text.encode()
    parser = configparser.RawConfigParser(strict=True)
    parser.optionxform = str  # names keep their case
    with open(path, encoding="utf-8") as handle:
        parser.read_file(handle)

    def value(section, name):
        return parser.get(section, name).strip('"')

    # "-": no installation key was printed (LocalSystem), and there is no service password.
    iv = bytes.fromhex(iv_hex)
    password = decrypt(installation_key, derive(bytes.fromhex(installation_constant), export_constant),
                       iv, aad) if installation_key != "-" else ""
    service_key = derive(password.encode(), export_constant)
    result = {
        "sections": parser.sections(),
        "encryption_password": password,
        "account": value("Service", "Account"),
        "dir": value("Setup", "Dir"),
        # Encrypted under the service key with the default IV; LocalSystem has none: the line is empty.
        "service_password": decrypt(value("Service", "Password"), service_key, iv, aad)
        if value("Service", "Password") else "",
        "config": {name: raw for name, raw in parser.items("Config")},
        "network_names": [name for name, _ in parser.items("Network")],
    }
    # The file's secrets are encrypted under the agent key it carries.
    agent_key = value("Config", "AgentKey")
    settings_key = derive(agent_key.encode(), derivation_constant)
    result["agent_key"] = agent_key
    result["tls_auth_key"] = unsealed(value("Network", "Destination1TLSAuthKey"), settings_key, aad)
    print(json.dumps(result, sort_keys=True))


if __name__ == "__main__":
    main()
