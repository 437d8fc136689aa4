// Cross-check oracle for the ChaCha8 AEAD rows and XChaCha20-Poly1305:
// seals the plaintext and opens our ciphertext, printing both.
// XChaCha8-Poly1305 is built the XChaCha way: HChaCha20 subkey, then
// ChaCha8-Poly1305 with the 8-byte nonce tail behind four zero bytes.
// Usage: node shadowsocks.mjs <name> <key> <nonce> <ad> <pt> <ct> (hex)
import { chacha8, hchacha, xchacha20poly1305, _poly1305_aead } from '@noble/ciphers/chacha.js';
const hex = (b) => Buffer.from(b).toString('hex');
const un = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const [name, key, nonce, ad, pt, ct] = process.argv.slice(2);
const chacha8poly1305 = _poly1305_aead(chacha8);
function xchacha8poly1305(k, n, a) {
  const sigma = new Uint32Array([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]);
  const k32 = new Uint32Array(k.buffer.slice(k.byteOffset, k.byteOffset + 32));
  const n32 = new Uint32Array(n.slice(0, 16).buffer);
  const sub = new Uint32Array(8);
  hchacha(sigma, k32, n32, sub);
  const n12 = new Uint8Array(12);
  n12.set(n.subarray(16, 24), 4);
  return chacha8poly1305(new Uint8Array(sub.buffer), n12, a);
}
const make = { chacha8poly1305, xchacha8poly1305, xchacha20poly1305 }[name];
console.log(hex(make(un(key), un(nonce), un(ad)).encrypt(un(pt))));
console.log(hex(make(un(key), un(nonce), un(ad)).decrypt(un(ct))));
