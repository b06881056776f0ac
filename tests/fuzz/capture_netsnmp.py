#!/usr/bin/env python3
"""Captures real datagrams of net-snmp's tools into the decoder's seed corpus (and
writes one trap by hand, of values net-snmp does not send).

Run by hand when the corpus needs refreshing; the codec tests decode the files it
writes field by field, as tests/fuzz/captures describes each, so a change of what is
sent here needs its description changed too.
Everything stays on 127.0.0.1: the tools send to a listener of our own, and snmpd
(started here, stopped by its PID) answers requests that this script sends itself.

    tests/fuzz/capture_netsnmp.py [OUTPUT-DIR]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
from ber import encode as tlv, request, v1_trap  # noqa: E402
ENV = dict(os.environ, MIBS="", MIBDIRS="/nonexistent")


def listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(10)
    return sock, sock.getsockname()[1]


def capture(name, argv_for_port, outdir):
    """Runs the tool that argv_for_port(port) names and stores its first datagram."""
    sock, port = listener()
    try:
        tool = subprocess.Popen(argv_for_port(port), env=ENV, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            data, _ = sock.recvfrom(65535)
        finally:
            try:
                tool.wait(timeout=10)
            except subprocess.TimeoutExpired:
                tool.kill()
                tool.wait()
    finally:
        sock.close()
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(data)
    print(f"{name}: {len(data)} bytes")


def odd_trap(outdir):
    """Writes by hand an SNMPv1 trap of what agents in the field send beside the SMI's
    types: an agent address of three octets, tags outside the table, IpAddress values of
    0, 3 and 16 octets, empty strings, an INTEGER of five octets."""
    values = [tlv(0x45, b"\x47\x00\x05"), tlv(0x46, (123456789012).to_bytes(5, "big")),
              tlv(0x47, b"\x07"), tlv(0x80, b""), tlv(0x40, b""), tlv(0x40, b"\x0a\x00\x05"),
              tlv(0x40, bytes(16)), tlv(0x04, b""), tlv(0x44, b""),
              tlv(0x02, bytes.fromhex("00ffffffff")), tlv(0xC1, b"p")]
    data = v1_trap(enterprise="1.3.6.1.4.1.121.3", agent=b"\x0a\x00\x05", generic=6,
                   specific=1, timestamp=100, community="public",
                   varbinds=[(f"1.3.6.1.4.1.121.3.1.{n}.0", value)
                             for n, value in enumerate(values)])
    with open(os.path.join(outdir, "trap-v1-odd.bin"), "wb") as f:
        f.write(data)
    print(f"trap-v1-odd.bin: {len(data)} bytes")


def snmpd_responses(outdir):
    sock, port = listener()
    sock.close()  # snmpd takes the port; the race with another taker is harmless here
    state = tempfile.mkdtemp(prefix="capture-snmpd-")
    conf = os.path.join(state, "snmpd.conf")
    with open(conf, "w") as f:
        # A long sysDescr makes the response need two-octet lengths.
        f.write(f"agentaddress udp:127.0.0.1:{port}\nrocommunity public 127.0.0.1\n"
                f"sysdescr {'capture agent for the codec tests ' * 7}\n")
    agent = subprocess.Popen(
        ["snmpd", "-f", "-Lo", "-C", "-c", conf],
        env=dict(ENV, SNMP_PERSISTENT_DIR=state), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.settimeout(1)
        asks = [
            ("response-system.bin", request(
                0xA0, 11, b"public",
                ["1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0"])),
            ("response-interfaces.bin", request(
                0xA1, 12, b"public",
                ["1.3.6.1.2.1.2.2.1.10", "1.3.6.1.2.1.2.2.1.5", "1.3.6.1.2.1.4.20.1.1",
                 "1.3.6.1.2.1.2.1"])),
            ("response-nosuchname.bin", request(0xA0, 13, b"public", ["1.3.6.1.4.1.121.1.0"])),
        ]
        for name, datagram in asks:
            # The requests are seeds too (GetRequest and GetNextRequest as tests send them).
            with open(os.path.join(outdir, name.replace("response-", "request-")), "wb") as f:
                f.write(datagram)
            for _ in range(20):  # snmpd needs a moment to open its port
                client.sendto(datagram, ("127.0.0.1", port))
                try:
                    data, _ = client.recvfrom(65535)
                    break
                except socket.timeout:
                    continue
            else:
                raise SystemExit(f"snmpd did not answer for {name}")
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(data)
            print(f"{name}: {len(data)} bytes")
        client.close()
    finally:
        agent.terminate()
        try:
            agent.wait(timeout=10)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        shutil.rmtree(state, ignore_errors=True)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus", "decoder")
    os.makedirs(outdir, exist_ok=True)
    capture("trap-v1.bin", lambda p: [
        "snmptrap", "-v", "1", "-c", "public", f"127.0.0.1:{p}", "1.3.6.1.4.1.121.3",
        "10.0.0.5", "6", "1", "12345",
        "1.3.6.1.4.1.121.3.1.0", "i", "7",
        "1.3.6.1.4.1.121.3.2.0", "s", "disk full"], outdir)
    capture("trap-v1-types.bin", lambda p: [
        "snmptrap", "-v", "1", "-c", "public", f"127.0.0.1:{p}", "1.3.6.1.4.1.121",
        "127.0.0.1", "2", "0", "4294967295",
        "1.3.6.1.4.1.121.3.3.0", "a", "192.168.7.9",
        "1.3.6.1.4.1.121.3.4.0", "o", "1.3.6.1.4.1.121.9",
        "1.3.6.1.4.1.121.3.5.0", "t", "360000",
        "1.3.6.1.4.1.121.3.6.0", "x", "00ff7f80",
        "1.3.6.1.4.1.121.3.7.0", "i", "-2147483648",
        "1.3.6.1.4.1.121.3.8.0", "u", "4294967295"], outdir)
    capture("trap-v2c.bin", lambda p: [
        "snmptrap", "-v", "2c", "-c", "public", f"127.0.0.1:{p}", "12345",
        "1.3.6.1.4.1.121.0.1",
        "1.3.6.1.4.1.121.3.1.0", "i", "7",
        "1.3.6.1.4.1.121.3.2.0", "s", "disk full",
        "1.3.6.1.4.1.121.3.9.0", "C", "12345678901"], outdir)
    # An INTEGER past 32 bits (five octets) and a Counter64 in an SNMPv1 trap, as
    # net-snmp sends them.
    capture("trap-v1-wide.bin", lambda p: [
        "snmptrap", "-v", "1", "-c", "public", f"127.0.0.1:{p}", "1.3.6.1.4.1.121.3",
        "10.0.0.5", "6", "3", "100",
        "1.3.6.1.4.1.121.3.1.0", "i", "4294967295",
        "1.3.6.1.4.1.121.3.2.0", "C", "123456789012"], outdir)
    # An InformRequest (the listener does not answer: snmptrap gives up after one try).
    capture("inform-v2c.bin", lambda p: [
        "snmptrap", "-v", "2c", "-Ci", "-r0", "-t1", "-c", "public", f"127.0.0.1:{p}", "100",
        "1.3.6.1.4.1.121.0.5",
        "1.3.6.1.4.1.121.3.1.0", "i", "7"], outdir)
    capture("getnext-request.bin", lambda p: [
        "snmpgetnext", "-v1", "-c", "public", "-r0", "-t1", f"127.0.0.1:{p}",
        "1.3.6.1.4.1.121"], outdir)
    capture("set-request.bin", lambda p: [
        "snmpset", "-v1", "-c", "private", "-r0", "-t1", f"127.0.0.1:{p}",
        "1.3.6.1.4.1.121.2.7.0", "i", "1",
        "1.3.6.1.4.1.121.2.8.0", "s", "red alert",
        "1.3.6.1.4.1.121.2.9.0", "a", "127.0.0.1",
        "1.3.6.1.4.1.121.2.10.0", "t", "0"], outdir)
    odd_trap(outdir)
    snmpd_responses(outdir)


if __name__ == "__main__":
    main()
