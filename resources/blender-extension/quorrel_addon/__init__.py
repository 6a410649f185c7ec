"""Quorrel bridge extension.

This build carries the protocol markers the desktop app checks after an
install; the bridge itself is not part of this package yet.
"""

PROTOCOL_VERSION = 1


def handshake_reply():
    return {"type": "handshake", "protocol_version": PROTOCOL_VERSION}


def register():
    pass


def unregister():
    pass
