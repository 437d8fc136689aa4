// Cross-check oracle for our Argon2id: prints the hash of each
// "<password hex>:<salt hex>" argument with one lane and the given passes,
// memory (KiB) and output length.
// Usage: node argon2id.mjs <passes> <memory KiB> <length> <password hex>:<salt hex>...
import { argon2id } from '@noble/hashes/argon2.js';
const [t, m, dkLen, ...pairs] = process.argv.slice(2);
for (const pair of pairs) {
  const [pw, salt] = pair.split(':').map((h) => Buffer.from(h, 'hex'));
  const out = argon2id(pw, salt, { t: Number(t), m: Number(m), p: 1, dkLen: Number(dkLen) });
  console.log(Buffer.from(out).toString('hex'));
}
