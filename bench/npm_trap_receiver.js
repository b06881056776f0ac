// The npm registry's net-snmp package as a trap receiver, for the benchmarks beside
// harkel: it prints one line per trap to standard output, with one write per trap.
//
//   node npm_trap_receiver.js PORT
//
// net-snmp is found through NODE_PATH (scripts/bench installs it into the build tree).
// It listens on 127.0.0.1 only, with the socket's default receive buffer, takes every
// community, and prints "listening" once the socket is bound.
"use strict";

const fs = require("fs");
const snmp = require("net-snmp");

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  process.stderr.write("usage: node npm_trap_receiver.js PORT\n");
  process.exit(2);
}

function valueText(varbind) {
  const value = varbind.value;
  return Buffer.isBuffer(value) ? value.toString("latin1") : String(value);
}

function onTrap(error, notification) {
  if (error) {
    process.stderr.write(`error: ${error.message}\n`);
    return;
  }
  const pdu = notification.pdu;
  let line = `TRAP ${pdu.enterprise || ""} generic=${pdu.generic} specific=${pdu.specific} ` +
      `from ${pdu.agentAddr || notification.rinfo.address}`;
  for (const varbind of pdu.varbinds || []) {
    line += ` ${varbind.oid}=${valueText(varbind)}`;
  }
  fs.writeSync(1, line + "\n");
}

const receiver = snmp.createReceiver(
    {port: port, address: "127.0.0.1", transport: "udp4", disableAuthorization: true}, onTrap);
for (const socket of Object.values(receiver.listener.sockets)) {
  socket.on("listening", () => fs.writeSync(1, "listening\n"));
}
