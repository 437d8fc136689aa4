// Cross-check oracle for the AEADs written in platform/crypto that have an
// independent implementation on npm: AES-GCM-SIV from @noble/ciphers,
// AEGIS-128L and AEGIS-256 from libsodium-wrappers (libsodium 1.0.19 and
// later), and the Rabbit keystream from crypto-js, here composed with
// @noble/ciphers' Poly1305 into rabbit128-poly1305 as rabbit.cpp describes
// it. Seals the plaintext and opens our ciphertext, printing both (the open
// prints "fail" when the tag does not check).
// Usage: node rare_aead.mjs <name> <key> <nonce> <ad> <pt> <ct> (hex, "-" for empty)
//        node rare_aead.mjs rabbit-stream <key> <iv> <length>
import { gcmsiv } from '@noble/ciphers/aes.js';
import { poly1305 } from '@noble/ciphers/_poly1305.js';
import sodium from 'libsodium-wrappers';
import CryptoJS from 'crypto-js';

const hex = (b) => Buffer.from(b).toString('hex');
const un = (h) => new Uint8Array(Buffer.from(h === '-' ? '' : h, 'hex'));
await sodium.ready;

function rabbitStream(key, iv, n) {
  const words = (b) => CryptoJS.enc.Hex.parse(hex(b));
  const zeros = CryptoJS.enc.Hex.parse('00'.repeat(n));
  const ct = CryptoJS.Rabbit.encrypt(zeros, words(key), { iv: words(iv) }).ciphertext;
  return un(CryptoJS.enc.Hex.stringify(ct));
}

function rabbitPoly(key, nonce, ad) {
  const pad = (n) => new Uint8Array((16 - (n % 16)) % 16);
  const lens = (a, c) => {
    const b = Buffer.alloc(16);
    b.writeBigUInt64LE(BigInt(a), 0);
    b.writeBigUInt64LE(BigInt(c), 8);
    return b;
  };
  const tag = (polyKey, ct) =>
    poly1305(Buffer.concat([ad, pad(ad.length), ct, pad(ct.length), lens(ad.length, ct.length)]), polyKey);
  const xor = (data) => {
    const ks = rabbitStream(key, nonce, 32 + data.length);
    return [ks.subarray(0, 32), data.map((b, i) => b ^ ks[32 + i])];
  };
  return {
    encrypt(pt) {
      const [polyKey, ct] = xor(pt);
      return Buffer.concat([ct, tag(polyKey, ct)]);
    },
    decrypt(sealed) {
      const ct = sealed.subarray(0, sealed.length - 16);
      const [polyKey, pt] = xor(ct);
      if (hex(tag(polyKey, ct)) !== hex(sealed.subarray(sealed.length - 16))) throw new Error('tag');
      return pt;
    },
  };
}

function sodiumAead(kind) {
  return (key, nonce, ad) => ({
    encrypt: (pt) => sodium[`crypto_aead_${kind}_encrypt`](pt, ad, null, nonce, key),
    decrypt: (ct) => sodium[`crypto_aead_${kind}_decrypt`](null, ct, ad, nonce, key),
  });
}

// Each package must first meet a published vector, so a package that is not
// what it claims fails the check instead of agreeing with a wrong result.
function selfCheck() {
  const z = (n) => '00'.repeat(n);
  const checks = [
    // RFC 8452 appendix C.1.
    [hex(gcmsiv(un('01' + z(15)), un('03' + z(11))).encrypt(un('01' + z(7)))),
     'b5d839330ac7b786578782fff6013b815b287c22493a364c'],
    // The AEGIS draft's AEGIS-128L and AEGIS-256 test vector 1 (ciphertext part).
    [hex(sodium.crypto_aead_aegis128l_encrypt(un(z(16)), null, null, un('100002' + z(13)), un('1001' + z(14)))).slice(0, 32),
     'c1c0e58bd913006feba00f4b3cc3594e'],
    [hex(sodium.crypto_aead_aegis256_encrypt(un(z(16)), null, null, un('100002' + z(29)), un('1001' + z(30)))).slice(0, 32),
     '754fc3d8c973246dcc6d741412a4b236'],
    // RFC 4503 appendix A.2, in byte order.
    [hex(rabbitStream(un(z(16)), un('597e26c175f573c3'), 16)), '6d7d012292ccdce0e2120058b94ecd1f'],
  ];
  for (const [got, want] of checks) {
    if (got !== want) {
      console.error(`oracle self-check failed: ${got} != ${want}`);
      process.exit(1);
    }
  }
}
selfCheck();

const args = process.argv.slice(2);
if (args[0] === 'rabbit-stream') {
  console.log(hex(rabbitStream(un(args[1]), un(args[2]), Number(args[3]))));
} else {
  const [name, key, nonce, ad, pt, ct] = args;
  const make = {
    'aes-128-gcm-siv': gcmsiv,
    'aes-256-gcm-siv': gcmsiv,
    'aegis-128l': sodiumAead('aegis128l'),
    'aegis-256': sodiumAead('aegis256'),
    'rabbit128-poly1305': rabbitPoly,
  }[name];
  console.log(hex(make(un(key), un(nonce), un(ad)).encrypt(un(pt))));
  let opened;
  try {
    opened = hex(make(un(key), un(nonce), un(ad)).decrypt(un(ct)));
  } catch {
    opened = 'fail';
  }
  console.log(opened);
}
