// Cross-check oracle for the Sudoku key forms: reads lines from standard
// input and prints one answer line each.
//   p <64 hex>   the point's canonical encoding under permissive (ZIP-215)
//                decoding, or "invalid"
//   s <64 hex>   s·B for a little-endian scalar s (the identity for 0)
//   r <128 hex>  ((r + k) mod L)·B for the two halves r and k
// Usage: node ed25519_points.mjs < lines
import { ed25519 } from '@noble/curves/ed25519.js';
import { readFileSync } from 'node:fs';

const Point = ed25519.Point;
const L = Point.CURVE().n;
const le = (hex) => BigInt('0x' + (Buffer.from(hex, 'hex').reverse().toString('hex') || '0'));
const mul = (s) => (s % L === 0n ? Point.ZERO : Point.BASE.multiply(s % L)).toHex();

const out = [];
for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line) continue;
  const [op, hex] = line.split(' ');
  if (op === 'p') {
    try {
      out.push(Point.fromHex(hex, true).toHex());
    } catch {
      out.push('invalid');
    }
  } else if (op === 's') {
    out.push(mul(le(hex)));
  } else if (op === 'r') {
    out.push(mul(le(hex.slice(0, 64)) + le(hex.slice(64))));
  }
}
console.log(out.join('\n'));
