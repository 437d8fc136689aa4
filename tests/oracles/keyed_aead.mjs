// Cross-check oracle for the Ascon-128, Ascon-128a (ascon-js, v1.2),
// Deoxys-II-256-128 (@oasisprotocol/deoxysii) and AEZ (aez) rows: seals
// the plaintext and opens our ciphertext, printing both in hex. AEZ takes
// the data as one item when it is non-empty, none when empty, and a 16-byte
// tag, as the row does.
// Usage: node keyed_aead.mjs <name> <key> <nonce> <ad> <pt> <ct> (hex),
// repeated for each case: two lines are printed per case.
import { createRequire } from 'node:module';
import { Ascon } from 'ascon-js';
import deoxysii from '@oasisprotocol/deoxysii';
const aez = createRequire(import.meta.url)('aez');

const hex = (b) => Buffer.from(b).toString('hex');
const un = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const args = process.argv.slice(2);

const rows = {
  ascon128: { seal: (k, n, a, p) => Ascon.encrypt(k, n, p, { associatedData: a, variant: 'Ascon-128' }),
              open: (k, n, a, c) => Ascon.decrypt(k, n, c, { associatedData: a, variant: 'Ascon-128' }) },
  ascon128a: { seal: (k, n, a, p) => Ascon.encrypt(k, n, p, { associatedData: a, variant: 'Ascon-128a' }),
               open: (k, n, a, c) => Ascon.decrypt(k, n, c, { associatedData: a, variant: 'Ascon-128a' }) },
  deoxysii: { seal: (k, n, a, p) => new deoxysii.AEAD(k).encrypt(n, p, a),
              open: (k, n, a, c) => new deoxysii.AEAD(k).decrypt(n, c, a) },
  aez: { seal: (k, n, a, p) => aez.encrypt(Buffer.from(k), Buffer.from(n), a.length ? [Buffer.from(a)] : [], 16, Buffer.from(p)),
         open: (k, n, a, c) => aez.decrypt(Buffer.from(k), Buffer.from(n), a.length ? [Buffer.from(a)] : [], 16, Buffer.from(c)) },
};
for (let i = 0; i + 6 <= args.length; i += 6) {
  const [name, key, nonce, ad, pt, ct] = args.slice(i, i + 6);
  const row = rows[name];
  console.log(hex(row.seal(un(key), un(nonce), un(ad), un(pt))));
  let opened = null;
  try { opened = row.open(un(key), un(nonce), un(ad), un(ct)); } catch { opened = null; }
  console.log(opened === null ? 'open failed' : hex(opened));
}
