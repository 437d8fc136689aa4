// Cross-check oracle for our HPKE: derives the recipient key pair from ikmR,
// opens a message we sealed and prints its public key, the plaintext and a
// 32-byte export for the context "ech-test".
// Usage: node hpke.mjs <aead id> <ikmR hex> <enc hex> <info hex> <aad hex> <ct hex>
import { CipherSuite, HkdfSha256, Aes128Gcm, Aes256Gcm } from '@hpke/core';
import { DhkemX25519HkdfSha256 } from '@hpke/dhkem-x25519';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';
const hex = (b) => Buffer.from(b).toString('hex');
const buf = (h) => new Uint8Array(Buffer.from(h, 'hex')).buffer;
const [aeadId, ikmR, enc, info, aad, ct] = process.argv.slice(2);
const aead = { 1: () => new Aes128Gcm(), 2: () => new Aes256Gcm(), 3: () => new Chacha20Poly1305() }[aeadId]();
const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead });
const kp = await suite.kem.deriveKeyPair(buf(ikmR));
const pk = await suite.kem.serializePublicKey(kp.publicKey);
const r = await suite.createRecipientContext({ recipientKey: kp, enc: buf(enc), info: buf(info) });
const pt = await r.open(buf(ct), buf(aad));
const exp = await r.export(new TextEncoder().encode('ech-test'), 32);
console.log(hex(pk));
console.log(hex(pt));
console.log(hex(exp));
