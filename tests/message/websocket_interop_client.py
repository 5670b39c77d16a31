"""WebSocket client for the player-filter interoperability test.

Usage: websocket_interop_client.py PORT SCENARIO

Talks to a loopback listener whose connections use the player filter: each binary WebSocket
message carries exactly one length-prefixed frame (4-byte length of the rest, flag byte,
4-byte uncompressed size, payload; flag bit 0 = zlib). The listener answers every frame
with "echo:" + payload, and "multicast" with the shared packet "shared:multicast".
Prints "OK" and exits 0 when the scenario went as expected; otherwise prints why and exits 1.
"""
import asyncio
import logging
import os
import struct
import sys
import zlib

import websockets

TIMEOUT = 5


def frame(payload: bytes) -> bytes:
    return struct.pack(">IBI", len(payload) + 5, 0, len(payload)) + payload


def unframe(data: bytes) -> bytes:
    if len(data) < 9:
        raise AssertionError(f"reply of {len(data)} bytes is not a frame")
    length, flag, size = struct.unpack(">IBI", data[:9])
    if length + 4 != len(data):
        raise AssertionError(f"reply carries {len(data)} bytes, its frame says {length + 4}")
    payload = data[9:]
    if flag & 1:
        payload = zlib.decompress(payload)
    if len(payload) != size:
        raise AssertionError(f"declared size {size}, got {len(payload)}")
    return payload


async def expect_echo(ws, payload: bytes):
    await ws.send(frame(payload))
    reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
    if not isinstance(reply, bytes):
        raise AssertionError("reply is not a binary message")
    got = unframe(reply)
    if got != b"echo:" + payload:
        raise AssertionError(f"echo of {len(payload)} bytes came back as {got[:40]!r}...")


async def echo(uri):
    async with websockets.connect(uri, compression=None, max_size=None) as ws:
        await expect_echo(ws, b"\x02hello")
        await expect_echo(ws, b"x" * 300)           # reply compressed by the server
        await expect_echo(ws, os.urandom(20000))     # 16-bit WebSocket lengths both ways
        # Text frames and pings are dropped; the stream stays in step.
        await ws.send("a text frame")
        pong = await ws.ping(b"no pong expected")
        await expect_echo(ws, b"after control frames")
        # A pong would have come before the echo: the server answers pings with nothing.
        answered = pong.done()
        pong.cancel()
        if answered:
            raise AssertionError("the server answered a ping")
        await ws.send(frame(b"multicast"))
        shared = unframe(await asyncio.wait_for(ws.recv(), TIMEOUT))
        if shared != b"shared:multicast":
            raise AssertionError(f"shared packet came back as {shared!r}")
        for i in range(50):
            await expect_echo(ws, f"seq {i}".encode())


async def expect_closed(ws, what):
    try:
        reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
    except websockets.exceptions.ConnectionClosed:
        return
    raise AssertionError(f"{what}: got {reply!r} instead of a closed connection")


async def two_frames(uri):
    async with websockets.connect(uri, compression=None) as ws:
        await expect_echo(ws, b"first")
        await ws.send(frame(b"a") + frame(b"b"))
        await expect_closed(ws, "binary message with two frames")


async def half_frame(uri):
    async with websockets.connect(uri, compression=None) as ws:
        await ws.send(frame(b"hello")[:7])
        await expect_closed(ws, "binary message with half a frame")


async def close_frame(uri):
    ws = await websockets.connect(uri, compression=None, close_timeout=1)
    await expect_echo(ws, b"before close")
    await ws.close()
    # No close frame comes back: the server drops the connection.
    if ws.close_code not in (1006, None) and ws.close_rcvd is not None:
        raise AssertionError(f"server answered the close with code {ws.close_code}")


SCENARIOS = {"echo": echo, "two_frames": two_frames, "half_frame": half_frame, "close": close_frame}


def main():
    # The server answers a close frame by dropping the connection, which the library would
    # report on stderr at every exit.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    port, scenario = int(sys.argv[1]), sys.argv[2]
    uri = f"ws://127.0.0.1:{port}/game"
    try:
        asyncio.run(asyncio.wait_for(SCENARIOS[scenario](uri), 30))
    except Exception as exc:  # noqa: BLE001 - any failure is reported to the test
        print(f"FAIL {scenario}: {type(exc).__name__}: {exc}")
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
