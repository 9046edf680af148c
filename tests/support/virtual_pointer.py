"""A pointer for the Wayland test desktop, as a user's mouse: sway's headless
seat has no input device, so the pointer comes through the compositor's
virtual-pointer protocol (zwlr_virtual_pointer_manager_v1), spoken here
straight on the Wayland socket. While it exists the seat has a pointer, and
its moves and buttons reach the windows under it, Xwayland's too.
"""
import os
import socket
import struct
import time

BTN_LEFT = 0x110
PRESSED, RELEASED = 1, 0
# Requests by opcode.
DISPLAY_SYNC, DISPLAY_GET_REGISTRY = 0, 1
REGISTRY_BIND = 0
MANAGER_CREATE_POINTER = 0
POINTER_MOTION_ABSOLUTE, POINTER_BUTTON, POINTER_FRAME, POINTER_DESTROY = 1, 2, 4, 8
# Events by opcode.
DISPLAY_ERROR = 0
REGISTRY_GLOBAL = 0
CALLBACK_DONE = 0
MANAGER = "zwlr_virtual_pointer_manager_v1"
ANSWER_TIMEOUT_S = 10


def _string(text):
    data = text.encode() + b"\0"
    return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)


class VirtualPointer:
    """One virtual pointer on the desktop's seat; `extent` is the size of the
    output layout, in which move_to's places are given."""

    def __init__(self, extent):
        self.extent = extent
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"]))
        self.sock.settimeout(ANSWER_TIMEOUT_S)
        self.buffer = b""
        self.next_id = 2
        self.globals = {}
        self.registry = self._new_id()
        self._send(1, DISPLAY_GET_REGISTRY, struct.pack("=I", self.registry))
        self.sync()
        if MANAGER not in self.globals:
            raise RuntimeError(f"the compositor offers no {MANAGER}")
        name, _ = self.globals[MANAGER]
        self.manager = self._new_id()
        self._send(self.registry, REGISTRY_BIND,
                   struct.pack("=I", name) + _string(MANAGER) + struct.pack("=II", 1, self.manager))
        self.pointer = self._new_id()
        # No seat named: the compositor's default seat.
        self._send(self.manager, MANAGER_CREATE_POINTER, struct.pack("=II", 0, self.pointer))
        self.sync()

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def _send(self, obj, opcode, args=b""):
        self.sock.sendall(struct.pack("=II", obj, ((8 + len(args)) << 16) | opcode) + args)

    def _events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("=II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                body, self.buffer = self.buffer[8:size], self.buffer[size:]
                yield obj, word & 0xFFFF, body
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("the compositor closed the connection")
            self.buffer += data

    def sync(self):
        """Waits until the compositor has handled every request sent so far."""
        callback = self._new_id()
        self._send(1, DISPLAY_SYNC, struct.pack("=I", callback))
        for obj, opcode, body in self._events():
            if obj == 1 and opcode == DISPLAY_ERROR:
                _, code, length = struct.unpack_from("=III", body)
                raise RuntimeError(f"Wayland error {code}: {body[12:12 + length - 1].decode(errors='replace')}")
            if obj == self.registry and opcode == REGISTRY_GLOBAL:
                name, length = struct.unpack_from("=II", body)
                interface = body[8:8 + length - 1].decode()
                offset = 8 + length + (-length % 4)
                self.globals[interface] = (name, struct.unpack_from("=I", body, offset)[0])
            if obj == callback and opcode == CALLBACK_DONE:
                return

    @staticmethod
    def _time():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def move_to(self, x, y):
        self._send(self.pointer, POINTER_MOTION_ABSOLUTE,
                   struct.pack("=IIIII", self._time(), x, y, self.extent[0], self.extent[1]))
        self._send(self.pointer, POINTER_FRAME)
        self.sync()

    def button(self, state, button=BTN_LEFT):
        self._send(self.pointer, POINTER_BUTTON, struct.pack("=III", self._time(), button, state))
        self._send(self.pointer, POINTER_FRAME)
        self.sync()

    def close(self):
        try:
            self._send(self.pointer, POINTER_DESTROY)
            self.sync()
        finally:
            self.sock.close()
