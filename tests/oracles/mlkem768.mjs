// Cross-check oracle for our ML-KEM-768: prints the encapsulation key,
// ciphertext and shared secret for a given 64-byte seed (d || z) and 32-byte
// message, and the decapsulation of a ciphertext we produced.
// Usage: node mlkem768.mjs <seed hex> <m hex> [<ciphertext hex>]
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
const hex = (b) => Buffer.from(b).toString('hex');
const [seedHex, mHex, ctHex] = process.argv.slice(2);
const { publicKey, secretKey } = ml_kem768.keygen(Buffer.from(seedHex, 'hex'));
const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, Buffer.from(mHex, 'hex'));
console.log(hex(publicKey));
console.log(hex(cipherText));
console.log(hex(sharedSecret));
if (ctHex) console.log(hex(ml_kem768.decapsulate(Buffer.from(ctHex, 'hex'), secretKey)));
