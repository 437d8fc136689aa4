// Cross-check oracle for Mieru's TrafficPattern message: protobufjs with a
// schema written from the message tables (every singular field optional).
//   node mieru_traffic_pattern.mjs encode <json>...   one line per message:
//        "<hex> <json>" (the bytes protobufjs writes, then the message as it
//        reads it back)
//   node mieru_traffic_pattern.mjs decode <hex>...    one JSON line per message
// JSON: only present fields, in field order; enumerations as numbers.
import protobuf from 'protobufjs';

const rotations = ['LOW_ENTROPY_MASK_NO_ROTATION = 0;'];
for (let k = 1; k <= 15; k++) rotations.push(`LOW_ENTROPY_MASK_ROTATE_RIGHT_${k} = ${k};`);
for (let k = 1; k <= 15; k++) rotations.push(`LOW_ENTROPY_MASK_ROTATE_LEFT_${k} = ${16 * k};`);
const schema = `
syntax = "proto3";
package mieru.appctl;
enum NonceType { NONCE_TYPE_RANDOM = 0; NONCE_TYPE_PRINTABLE = 1; NONCE_TYPE_PRINTABLE_SUBSET = 2; NONCE_TYPE_FIXED = 3; }
enum LowEntropyMaskRotation { ${rotations.join(' ')} }
enum LowEntropyMode { LOW_ENTROPY_MODE_OFF = 0; LOW_ENTROPY_MODE_32 = 1; LOW_ENTROPY_MODE_40 = 2; LOW_ENTROPY_MODE_48 = 3; LOW_ENTROPY_MODE_56 = 4; }
message TrafficPattern {
  optional int32 seed = 1;
  optional bool unlockAll = 2;
  optional TCPFragment tcpFragment = 3;
  optional NoncePattern nonce = 4;
  optional PaddingPattern padding = 5;
  optional LowEntropyPattern lowEntropy = 6;
}
message TCPFragment { optional bool enable = 1; optional int32 maxSleepMs = 2; }
message NoncePattern {
  optional NonceType type = 1;
  optional bool applyToAllUDPPacket = 2;
  optional int32 minLen = 3;
  optional int32 maxLen = 4;
  repeated string customHexStrings = 5;
}
message PaddingPattern { optional int32 maxMiddlePaddingLen = 1; optional int32 maxEndPaddingLen = 2; }
message LowEntropyPattern { optional LowEntropyMode mode = 1; optional LowEntropyMaskRotation maskRotation = 2; }
`;
const TrafficPattern = protobuf.parse(schema).root.lookupType('mieru.appctl.TrafficPattern');
const view = (m) => JSON.stringify(TrafficPattern.toObject(m, { enums: Number, longs: Number, defaults: false, oneofs: false }));

const [mode, ...args] = process.argv.slice(2);
for (const a of args) {
  if (mode === 'encode') {
    const m = TrafficPattern.fromObject(JSON.parse(a));
    const bytes = TrafficPattern.encode(m).finish();
    console.log(`${Buffer.from(bytes).toString('hex')} ${view(TrafficPattern.decode(bytes))}`);
  } else {
    console.log(view(TrafficPattern.decode(Buffer.from(a, 'hex'))));
  }
}
