// Cross-check oracle for our BLAKE2b-256: prints the 32-byte-output hash of
// each hex argument ("-" for the empty input).
// Usage: node blake2b.mjs <hex>...
import { blake2b } from '@noble/hashes/blake2.js';
for (const h of process.argv.slice(2)) {
  const out = blake2b(Buffer.from(h === '-' ? '' : h, 'hex'), { dkLen: 32 });
  console.log(Buffer.from(out).toString('hex'));
}
