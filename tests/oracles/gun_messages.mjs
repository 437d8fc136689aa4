// Cross-check oracle for the gRPC tunnel's messages: decodes each gRPC
// frame given (hex) as a Hunk { bytes data = 1 } with protobufjs and prints
// the payload's length and hex, then prints the frame protobufjs itself
// makes for each length given after "--".
// Usage: node gun_messages.mjs <frame hex>... -- <length>...
import protobuf from 'protobufjs';

const root = protobuf.parse('syntax = "proto3"; message Hunk { bytes data = 1; }').root;
const Hunk = root.lookupType('Hunk');
const args = process.argv.slice(2);
const sep = args.indexOf('--');
for (const h of args.slice(0, sep)) {
  const b = Buffer.from(h, 'hex');
  if (b[0] !== 0 || b.readUInt32BE(1) !== b.length - 5) throw new Error(`bad frame ${h}`);
  const m = Hunk.decode(b.subarray(5));
  console.log(`${m.data.length} ${Buffer.from(m.data).toString('hex')}`);
}
for (const n of args.slice(sep + 1)) {
  const body = Hunk.encode({ data: Buffer.alloc(Number(n), 0x61) }).finish();
  const head = Buffer.alloc(5);
  head.writeUInt32BE(body.length, 1);
  console.log(Buffer.concat([head, body]).toString('hex'));
}
