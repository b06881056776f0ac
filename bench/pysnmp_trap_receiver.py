#!/usr/bin/python3
"""pysnmp 4 (Debian's python3-pysnmp4) as a trap receiver, for the benchmarks beside
harkel: it prints one line per trap to standard output, flushed at once.

    /usr/bin/python3 pysnmp_trap_receiver.py PORT

It listens on 127.0.0.1 only, with the socket's default receive buffer, takes SNMPv1
and SNMPv2c traps of the community "public" through pysnmp's own notification
receiver and asyncore dispatcher, and prints "listening" once the socket is bound.
"""

import sys

from pysnmp.carrier.asyncore.dgram import udp
from pysnmp.entity import config, engine
from pysnmp.entity.rfc3413 import ntfrcv


def main():
    if len(sys.argv) != 2 or not sys.argv[1].isdigit() or not 0 < int(sys.argv[1]) < 65536:
        sys.stderr.write("usage: pysnmp_trap_receiver.py PORT\n")
        return 2
    port = int(sys.argv[1])
    out = sys.stdout

    snmp_engine = engine.SnmpEngine()
    config.addTransport(snmp_engine, udp.domainName,
                        udp.UdpTransport().openServerMode(("127.0.0.1", port)))
    config.addV1System(snmp_engine, "bench-area", "public")

    def on_trap(snmp_engine, state_reference, context_engine_id, context_name, var_binds,
                context):
        out.write("TRAP " + " ".join(f"{name.prettyPrint()}={value.prettyPrint()}"
                                     for name, value in var_binds) + "\n")
        out.flush()

    ntfrcv.NotificationReceiver(snmp_engine, on_trap)
    out.write("listening\n")
    out.flush()
    snmp_engine.transportDispatcher.jobStarted(1)
    try:
        snmp_engine.transportDispatcher.runDispatcher()
    finally:
        snmp_engine.transportDispatcher.closeDispatcher()
    return 0


if __name__ == "__main__":
    sys.exit(main())
