// A small Shadowsocks AEAD server for the methods no packaged server
// speaks, built on the independent npm implementations installed in
// tests/oracles (ascon-js for Ascon v1.2, @oasisprotocol/deoxysii, aez),
// with the key rules from Node's own crypto: the password's MD5 key
// stretch, the HKDF-SHA1 "ss-subkey" subkey per salt, chunks of a sealed
// 2-byte length and a sealed payload, little-endian counter nonces.
//
// Usage: node ss_aead_oracle_server.mjs <port> <method> <password>
// Listens on 127.0.0.1:<port> (TCP). Stderr gets "request <host>:<port>
// <first payload bytes>" for each request and "bad ..." for each
// authentication failure, which closes the connection.
import { createHash, hkdfSync, randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import net from 'node:net';
import { pathToFileURL } from 'node:url';

const oracles = createRequire(new URL('../oracles/package.json', import.meta.url));
const { Ascon } = await import(pathToFileURL(oracles.resolve('ascon-js')).href);
const deoxysii = oracles('@oasisprotocol/deoxysii');
const aez = oracles('aez');

const ascon = (variant) => ({
  seal: (k, n, p) => Buffer.from(Ascon.encrypt(k, n, p, { variant })),
  open: (k, n, c) => Buffer.from(Ascon.decrypt(k, n, c, { variant })),
});
const METHODS = {
  'aez-384': { key: 48, nonce: 16,
               seal: (k, n, p) => aez.encrypt(Buffer.from(k), Buffer.from(n), [], 16, Buffer.from(p)),
               open: (k, n, c) => {
                 const p = aez.decrypt(Buffer.from(k), Buffer.from(n), [], 16, Buffer.from(c));
                 if (!p) throw new Error('aez open');
                 return p;
               } },
  'deoxys-ii-256-128': { key: 32, nonce: 15,
                         seal: (k, n, p) => Buffer.from(new deoxysii.AEAD(k).encrypt(n, p)),
                         open: (k, n, c) => Buffer.from(new deoxysii.AEAD(k).decrypt(n, c)) },
  'ascon128': { key: 16, nonce: 16, ...ascon('Ascon-128') },
  'ascon128a': { key: 16, nonce: 16, ...ascon('Ascon-128a') },
};

const [port, methodName, password] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const M = METHODS[methodName];
if (!M) throw new Error(`unknown method ${methodName}`);
const TAG = 16, MAX = 0x3fff;
const log = (line) => process.stderr.write(line + '\n');

function masterKey(size) {
  let key = Buffer.alloc(0), prev = Buffer.alloc(0);
  while (key.length < size) {
    prev = createHash('md5').update(Buffer.concat([prev, Buffer.from(password)])).digest();
    key = Buffer.concat([key, prev]);
  }
  return key.subarray(0, size);
}
const MASTER = masterKey(M.key);
const copy = (b) => new Uint8Array(b);

class Session {
  constructor(salt) {
    this.salt = Buffer.from(salt);
    this.key = Buffer.from(hkdfSync('sha1', MASTER, salt, 'ss-subkey', M.key));
    this.nonce = Buffer.alloc(M.nonce);
  }
  next() {
    const n = Buffer.from(this.nonce);
    for (let i = 0; i < this.nonce.length && ++this.nonce[i] === 256; i++) this.nonce[i] = 0;
    return n;
  }
  // Fresh arrays: a library that reads a view's whole underlying buffer
  // would see the rest of Node's shared buffer pool.
  seal(p) { return Buffer.from(M.seal(copy(this.key), copy(this.next()), copy(p))); }
  open(c) { return Buffer.from(M.open(copy(this.key), copy(this.next()), copy(c))); }
}

function parseAddress(b) {
  if (b.length < 1) return null;
  let host, off;
  if (b[0] === 1) { if (b.length < 7) return null; host = [...b.subarray(1, 5)].join('.'); off = 5; }
  else if (b[0] === 3) { if (b.length < 2 || b.length < 2 + b[1] + 2) return null; host = b.subarray(2, 2 + b[1]).toString(); off = 2 + b[1]; }
  else if (b[0] === 4) { if (b.length < 19) return null; host = b.subarray(1, 17).toString('hex').match(/.{4}/g).join(':'); off = 17; }
  else throw new Error(`bad address type ${b[0]}`);
  return { host, port: b.readUInt16BE(off), rest: b.subarray(off + 2) };
}

net.createServer((client) => {
  let buf = Buffer.alloc(0), rx = null, upstream = null, pending = Buffer.alloc(0), need = null;
  const fail = (why) => { log(`bad ${why}`); client.destroy(); upstream?.destroy(); };
  const deliver = (plain) => {
    if (upstream) { upstream.write(plain); return; }
    pending = Buffer.concat([pending, plain]);
    const a = parseAddress(pending);
    if (!a) return;
    log(`request ${a.host}:${a.port} ${a.rest.length}`);
    const tx = new Session(randomBytes(M.key));
    let saltSent = false;
    upstream = net.connect(a.port, a.host === 'localhost' ? '127.0.0.1' : a.host);
    if (a.rest.length) upstream.write(a.rest);
    upstream.on('data', (d) => {
      const out = [];
      if (!saltSent) { out.push(tx.salt); saltSent = true; }
      for (let i = 0; i < d.length; i += MAX) {
        const piece = d.subarray(i, i + MAX), len = Buffer.alloc(2);
        len.writeUInt16BE(piece.length);
        out.push(tx.seal(len), tx.seal(piece));
      }
      client.write(Buffer.concat(out));
    });
    upstream.on('end', () => client.end());
    upstream.on('error', () => client.destroy());
  };
  client.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    try {
      if (!rx) {
        if (buf.length < M.key) return;
        rx = new Session(buf.subarray(0, M.key));
        buf = buf.subarray(M.key);
      }
      for (;;) {
        if (need === null) {
          if (buf.length < 2 + TAG) return;
          const len = rx.open(buf.subarray(0, 2 + TAG));
          buf = buf.subarray(2 + TAG);
          need = len.readUInt16BE(0) & MAX;
        }
        if (buf.length < need + TAG) return;
        const plain = rx.open(buf.subarray(0, need + TAG));
        buf = buf.subarray(need + TAG);
        need = null;
        deliver(plain);
      }
    } catch (e) {
      fail(e?.message ?? String(e));
    }
  });
  client.on('end', () => upstream?.end());
  client.on('error', () => upstream?.destroy());
}).listen(port, '127.0.0.1');
