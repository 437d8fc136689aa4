// A small VLESS server behind the "mlkem768x25519plus" encryption layer,
// for the interop tests. Its cryptography is the independent @noble
// packages (ML-KEM-768, X25519, BLAKE3, AES-GCM, ChaCha20-Poly1305,
// AES-CTR) installed under tests/oracles, not our own code.
//
// usage: node vless_enc_server.mjs PORT UUID XORMODE LIFETIME LOG KEYSFILE KEY...
//   XORMODE  native | xorpub | random
//   LIFETIME ticket lifetime in seconds granted after a full handshake (0: none)
//   KEY      x25519:<32-byte private key hex> or mlkem:<64-byte seed hex>; in
//            client order. One process plays every relay of the chain.
// With VLESS_ENC_NEAR_END=1 in the environment, after a full handshake both
// record directions start their nonce counters just before the end, so the
// first records renew the keys (the client under test is set up alike).
// KEYSFILE gets the server keys as the client configures them (base64url,
// joined with "."). LOG gets one line per event the tests assert on.
import fs from 'node:fs';
import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { ml_kem768 } from '../oracles/node_modules/@noble/post-quantum/ml-kem.js';
import { x25519 } from '../oracles/node_modules/@noble/curves/ed25519.js';
import { blake3 } from '../oracles/node_modules/@noble/hashes/blake3.js';
import { gcm, ctr } from '../oracles/node_modules/@noble/ciphers/aes.js';
import { chacha20poly1305 } from '../oracles/node_modules/@noble/ciphers/chacha.js';

const [PORT, UUID, XORMODE, LIFETIME, LOG, KEYSFILE, ...KEYARGS] = process.argv.slice(2);
const xorMode = { native: 0, xorpub: 1, random: 2 }[XORMODE];
const uuid = Buffer.from(UUID.replace(/-/g, ''), 'hex');
const log = (line) => fs.appendFileSync(LOG, line + '\n');

const keys = KEYARGS.map((entry) => {
  const [kind, hex] = entry.split(':');
  const seed = Buffer.from(hex, 'hex');
  if (kind === 'x25519') return { kind, priv: seed, pub: Buffer.from(x25519.getPublicKey(seed)) };
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  return { kind, priv: secretKey, pub: Buffer.from(publicKey) };
});
for (const k of keys) k.hash = Buffer.from(blake3(k.pub));
fs.writeFileSync(KEYSFILE, keys.map((k) => k.pub.toString('base64url')).join('.'));

const MAX_NONCE = Buffer.alloc(12, 0xff);
const nearEnd = process.env.VLESS_ENC_NEAR_END === '1';

// The sealing state of one direction: BLAKE3 derive-key(context, key) as the
// cipher key, a 96-bit big-endian counter incremented before each use.
class Aead {
  constructor(context, key, aes) {
    this.key = blake3(key, { context, dkLen: 32 });
    this.aes = aes;
    this.nonce = Buffer.alloc(12);
  }
  next() {
    for (let i = 11; i >= 0; i--) if (++this.nonce[i] !== 256) return; else this.nonce[i] = 0;
  }
  cipher(nonce, ad) {
    return this.aes ? gcm(this.key, nonce, ad) : chacha20poly1305(this.key, nonce, ad);
  }
  seal(plain, ad, explicit) {
    if (!explicit) this.next();
    return Buffer.from(this.cipher(Buffer.from(explicit || this.nonce), ad).encrypt(plain));
  }
  open(sealed, ad, explicit) {
    if (!explicit) this.next();
    return Buffer.from(this.cipher(Buffer.from(explicit || this.nonce), ad).decrypt(sealed));
  }
}

// AES-256-CTR under BLAKE3 derive-key("VLESS", key), iv as first counter block.
class Ctr {
  constructor(key, iv) {
    this.key = blake3(key, { context: Buffer.from('VLESS'), dkLen: 32 });
    this.iv = Buffer.from(iv);
    this.stream = Buffer.alloc(0);
    this.block = 0n;
  }
  xor(buf) {
    for (let i = 0; i < buf.length; i++) {
      if (this.stream.length === 0) {
        // Key stream in 4 KiB steps: encrypting zeros from the running counter.
        const c = BigInt('0x' + this.iv.toString('hex')) + this.block;
        const ivNow = Buffer.from((c & ((1n << 128n) - 1n)).toString(16).padStart(32, '0'), 'hex');
        this.stream = Buffer.from(ctr(this.key, ivNow).encrypt(new Uint8Array(4096)));
        this.block += 256n;
      }
      buf[i] ^= this.stream[0];
      this.stream = this.stream.subarray(1);
    }
    return buf;
  }
}

// Exact reads over a socket.
class Stream {
  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.waiter = null;
    this.ended = false;
    this.firstChunk = -1;
    sock.on('data', (d) => {
      if (this.firstChunk < 0) this.firstChunk = d.length;
      this.buf = Buffer.concat([this.buf, d]);
      this.wake();
    });
    sock.on('end', () => { this.ended = true; this.wake(); });
    sock.on('error', () => { this.ended = true; this.wake(); });
  }
  wake() { if (this.waiter) { const w = this.waiter; this.waiter = null; w(); } }
  async read(n) {
    while (this.buf.length < n) {
      if (this.ended) throw new Error('EOF');
      await new Promise((r) => (this.waiter = r));
    }
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return Buffer.from(out);
  }
  // Whatever is buffered, or the next chunk.
  async some() {
    while (this.buf.length === 0) {
      if (this.ended) return null;
      await new Promise((r) => (this.waiter = r));
    }
    const out = this.buf;
    this.buf = Buffer.alloc(0);
    return out;
  }
}

// The header mask of the "random" mode over one direction of records: only
// 5-byte headers are masked; their lengths say how much passes.
class Mask {
  constructor(ctrStream, skip) { this.ctr = ctrStream; this.skip = skip; this.hdr = []; }
  walk(buf, outgoing) {
    for (let i = 0; i < buf.length; i++) {
      if (this.skip > 0) { this.skip--; continue; }
      if (outgoing) { this.hdr.push(buf[i]); buf[i] ^= this.ctr.xor(Buffer.alloc(1))[0]; }
      else { buf[i] ^= this.ctr.xor(Buffer.alloc(1))[0]; this.hdr.push(buf[i]); }
      if (this.hdr.length === 5) {
        const h = this.hdr;
        this.skip = h[0] === 0x17 && h[1] === 3 && h[2] === 3 ? (h[3] << 8) | h[4] : 0;
        this.hdr = [];
      }
    }
    return buf;
  }
}

const tickets = new Map(); // ticket hex -> pfsKey
let conns = 0;

async function relays(s) {
  const iv = await s.read(16);
  // The relay chain: every entry's secret, checking the next key's hash.
  let prevStream = null;
  let relayKey;
  for (let j = 0; j < keys.length; j++) {
    const k = keys[j];
    const m = await s.read(k.kind === 'x25519' ? 32 : 1088);
    if (xorMode > 0) new Ctr(k.pub, iv).xor(m);
    if (prevStream) prevStream.xor(m.subarray(0, 32));
    const secret = k.kind === 'x25519'
      ? Buffer.from(x25519.getSharedSecret(k.priv, m))
      : Buffer.from(ml_kem768.decapsulate(m, k.priv));
    if (j + 1 < keys.length) {
      const st = new Ctr(secret, iv);
      const h = st.xor(await s.read(32));
      if (!h.equals(keys[j + 1].hash)) throw new Error('relay hash mismatch');
      prevStream = st;
    }
    relayKey = secret;
  }
  return { iv, relayKey };
}

async function serve(sock) {
  const id = ++conns;
  const s = new Stream(sock);
  let writeMask = null;
  const rawWrite = (b) => sock.write(writeMask ? writeMask.walk(Buffer.from(b), true) : b);
  try {
    const { iv, relayKey } = await relays(s);
    // The client picks the cipher by its hardware: the first seal tells.
    const sealedLen = await s.read(18);
    let aes = true, helloAead = new Aead(iv, relayKey, true), lenField;
    try {
      lenField = helloAead.open(sealedLen);
    } catch {
      aes = false;
      helloAead = new Aead(iv, relayKey, false);
      lenField = helloAead.open(sealedLen);
    }
    const len = (lenField[0] << 8) | lenField[1];
    let united, c2s, s2c, readMask = null;
    if (len === 32) {
      const sealedTicket = await s.read(32);
      const ticket = helloAead.open(sealedTicket);
      const pfs = tickets.get(ticket.toString('hex'));
      const random = randomBytes(16);
      if (!pfs) {
        log(`conn ${id} 0rtt rejected`);
        // Not a record: the client learns that a new handshake is needed.
        sock.end(Buffer.concat([random, randomBytes(64)]));
        return;
      }
      log(`conn ${id} 0rtt accepted ${aes ? 'aes' : 'chacha'} hello=${66 + relaySize()} first=${s.firstChunk}`);
      united = Buffer.concat([pfs, relayKey]);
      c2s = new Aead(sealedTicket, united, aes);
      s2c = new Aead(random, united, aes);
      sock.write(random);
      if (xorMode === 2) {
        readMask = new Mask(new Ctr(united, iv), 0);
        writeMask = new Mask(new Ctr(united, random), 0);
      }
    } else if (len === 1232) {
      const clientPub = helloAead.open(await s.read(1232));
      const padLenField = helloAead.open(await s.read(18));
      const padSealed = (padLenField[0] << 8) | padLenField[1];
      const pad = helloAead.open(await s.read(padSealed));
      if (pad.some((b) => b !== 0)) throw new Error('client padding not zero');
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(clientPub.subarray(0, 1184));
      const xpriv = x25519.utils.randomSecretKey();
      const xshared = x25519.getSharedSecret(xpriv, clientPub.subarray(1184));
      const replyPlain = Buffer.concat([Buffer.from(cipherText), Buffer.from(x25519.getPublicKey(xpriv))]);
      const pfs = Buffer.concat([Buffer.from(sharedSecret), Buffer.from(xshared)]);
      united = Buffer.concat([pfs, relayKey]);
      c2s = new Aead(clientPub, united, aes);
      s2c = new Aead(replyPlain, united, aes);
      const ticket = randomBytes(16);
      ticket.writeUInt16BE(Number(LIFETIME), 0);
      if (Number(LIFETIME) > 0) tickets.set(ticket.toString('hex'), pfs);
      const padLen = 16 + Math.floor(Math.random() * 200);
      const lenPlain = Buffer.from([padLen >> 8, padLen & 0xff]);
      // The reply is sealed under the explicit MaxNonce: the hello AEAD's
      // counter is not moved by it.
      const out = helloAead.seal(replyPlain, undefined, MAX_NONCE);
      const sealedTicketOut = s2c.seal(ticket);
      const sealedLen = s2c.seal(lenPlain);
      if (nearEnd) {
        // Padding under MaxNonce - 1, records from MaxNonce on; the client's
        // first records come under MaxNonce too.
        s2c.nonce = Buffer.from(MAX_NONCE);
        s2c.nonce[11] = 0xfd;
        c2s.nonce = Buffer.from(MAX_NONCE);
        c2s.nonce[11] = 0xfe;
      }
      const sealedPad = s2c.seal(Buffer.alloc(padLen - 16));
      sock.write(Buffer.concat([out, sealedTicketOut, sealedLen]));
      sock.write(sealedPad);
      log(`conn ${id} 1rtt ${aes ? 'aes' : 'chacha'} hello=${1266 + relaySize() + padSealed + 18} serverpad=${padLen}`);
      if (xorMode === 2) {
        readMask = new Mask(new Ctr(united, iv), 0);
        writeMask = new Mask(new Ctr(united, ticket), 0);
      }
    } else {
      throw new Error('bad hello length ' + len);
    }

    let renewals = 0;

    // Records. Bytes already buffered behind the hello are records whose
    // headers are still masked in the "random" mode: unmask them too.
    if (readMask) readMask.walk(s.buf, false);
    const origData = s.sock.listeners('data')[0];
    s.sock.removeListener('data', origData);
    s.sock.on('data', (d) => { s.buf = Buffer.concat([s.buf, readMask ? readMask.walk(d, false) : d]); s.wake(); });

    let records = 0;
    const readRecord = async () => {
      const h = await s.read(5);
      if (h[0] !== 0x17 || h[1] !== 3 || h[2] !== 3) throw new Error('bad record header ' + [...h]);
      const n = (h[3] << 8) | h[4];
      const body = await s.read(n);
      let next = null;
      if (c2s.nonce.equals(MAX_NONCE)) next = new Aead(Buffer.concat([h, body]), united, aes);
      const plain = c2s.open(body, h);
      if (next) { c2s = next; renewals++; }
      records++;
      return plain;
    };
    const writePlain = (data) => {
      for (let off = 0; off < data.length; off += 8192) {
        const piece = data.subarray(off, off + 8192);
        const h = Buffer.from([0x17, 3, 3, (piece.length + 16) >> 8, (piece.length + 16) & 0xff]);
        const renew = s2c.nonce.equals(MAX_NONCE);
        const rec = Buffer.concat([h, s2c.seal(piece, h)]);
        if (renew) { s2c = new Aead(rec, united, aes); renewals++; }
        rawWrite(rec);
      }
    };

    // The VLESS request.
    let pending = Buffer.alloc(0);
    const need = async (n) => {
      while (pending.length < n) pending = Buffer.concat([pending, await readRecord()]);
      const out = pending.subarray(0, n);
      pending = pending.subarray(n);
      return out;
    };
    const head = await need(18);
    if (head[0] !== 0 || !head.subarray(1, 17).equals(uuid)) throw new Error('bad vless user');
    const vision = head[17] > 0; // the only add-on is the flow
    await need(head[17]);
    const [cmd] = await need(1);
    const port = (await need(2)).readUInt16BE(0);
    const [atyp] = await need(1);
    let host;
    if (atyp === 1) host = [...(await need(4))].join('.');
    else if (atyp === 2) host = (await need((await need(1))[0])).toString();
    else throw new Error('address type ' + atyp);
    if (cmd !== 1) throw new Error('only TCP here');
    log(`conn ${id} vless ${host}:${port}${vision ? ' vision' : ''}`);
    const up = net.connect(port, host);
    await new Promise((r, j) => { up.once('connect', r); up.once('error', j); });
    up.on('end', () => sock.end());
    up.on('error', () => sock.destroy());

    // Server to client: plain, or Vision frames until the origin's first
    // application data after a TLS 1.3 ServerHello, which goes in a
    // "direct" frame; after it, bytes go on the raw connection (still
    // under the header mask in the "random" mode).
    let respSent = false, first = true, tls13 = null, mode = vision ? 'pad' : 'plain';
    const frame = (content, command) => {
      const pad = content.length >= 900 ? 0 : Math.floor(Math.random() * 256);
      const h = Buffer.alloc(5);
      h[0] = command;
      h.writeUInt16BE(content.length, 1);
      h.writeUInt16BE(pad, 3);
      const out = Buffer.concat([first ? uuid : Buffer.alloc(0), h, content, Buffer.alloc(pad)]);
      first = false;
      return out;
    };
    up.on('data', (d) => {
      const prefix = respSent ? Buffer.alloc(0) : Buffer.from([0, 0]);
      respSent = true;
      if (mode === 'pad') {
        if (d[0] === 0x16 && d[1] === 3 && d[2] === 3 && d.length > 5 && d[5] === 2) {
          tls13 = d.includes(Buffer.from([0x00, 0x2b, 0x00, 0x02, 0x03, 0x04]));
          log(`conn ${id} server hello tls13=${tls13}`);
        }
        if (tls13 !== null && d[0] === 0x17 && d[1] === 3 && d[2] === 3) {
          const command = tls13 ? 2 : 1;
          writePlain(Buffer.concat([prefix, frame(d, command)]));
          log(`conn ${id} server frame command ${command}`);
          mode = tls13 ? 'direct' : 'plain';
          return;
        }
        writePlain(Buffer.concat([prefix, frame(d, 0)]));
      } else if (mode === 'direct') {
        rawWrite(d);
      } else {
        writePlain(Buffer.concat([prefix, d]));
      }
    });

    // Client to server.
    let command = vision ? 0 : 1, firstIn = true;
    let content = Buffer.alloc(0);
    while (command === 0) {
      const h = await need(firstIn ? 21 : 5);
      if (firstIn && !h.subarray(0, 16).equals(uuid)) throw new Error('bad uuid in first frame');
      const f = firstIn ? h.subarray(16) : h;
      firstIn = false;
      command = f[0];
      content = await need(f.readUInt16BE(1));
      await need(f.readUInt16BE(3));
      log(`conn ${id} client frame command ${command} content ${content.length}`);
      up.write(content);
    }
    if (vision && command === 2) {
      // From here the client writes inner records on the raw connection.
      if (pending.length) log(`conn ${id} client plaintext after direct ${pending.length}`);
      let stream = Buffer.from(content), rawBytes = 0;
      for (;;) {
        const d = await s.some();
        if (d === null) break;
        rawBytes += d.length;
        stream = Buffer.concat([stream, d]);
        up.write(d);
      }
      // Only the cut of the direct frame may have split a record.
      let ok = true, at = 0;
      while (at + 5 <= stream.length) {
        ok = ok && stream[at] === 0x17 && stream[at + 1] === 3 && stream[at + 2] === 3;
        at += 5 + stream.readUInt16BE(at + 3);
      }
      log(`conn ${id} client raw bytes ${rawBytes} records ${ok && at === stream.length ? 'ok' : 'bad'}`);
    } else {
      if (vision) log(`conn ${id} client padding end`);
      if (pending.length) up.write(pending);
      for (;;) {
        let plain;
        try { plain = await readRecord(); } catch (e) { if (e.message === 'EOF') break; throw e; }
        up.write(plain);
      }
    }
    up.end();
    log(`conn ${id} client records=${records} renewals=${renewals}`);
  } catch (e) {
    log(`conn ${id} error ${e.message}`);
    sock.destroy();
  }
}

function relaySize() {
  return keys.reduce((n, k) => n + (k.kind === 'x25519' ? 64 : 1120), 0) - 32;
}

net.createServer(serve).listen(Number(PORT), '127.0.0.1');
