// Version 4, written from the protocol's wire description alone.
//
// Each direction starts with a 16-byte random salt; its key is
// Argon2id(psk, salt, 3 passes, 8 KiB, 1 lane, 32 bytes), of which the
// first 16 key AES-128-GCM. Records: a sealed 7-byte header (4, two
// reserved bytes, padding length P, payload length L, both big-endian),
// P bytes of padding, the sealed payload (L + 16); the bytes at even
// offsets below min(P, L + 16) are exchanged between padding and sealed
// payload. L = 0 is the end-of-stream record (the sealed header alone).
// Nonces are 12-byte little-endian counters, one per seal or open.
//
// A stream's first record payload starts with the request: 1, command
// (5 stream, 6 UDP), user-key length and key, then for a stream the host
// length, host and port. The server answers with a record whose payload
// starts with 0 (success; data may follow) or 2, code, message length,
// message. A stream ends with an end-of-stream record each way; the client
// may then send the next request on the same connection (no new salt,
// nonces continuing).
//
// UDP (command 6): each client record is one datagram: 1, then
// 0 4 ip4 port | 0 6 ip6 port | length name port, then the payload; each
// answer is one record: 4 or 6, the source ip, port, payload.
package main

import (
	"crypto/cipher"
	"crypto/rand"
	"errors"
	"flag"
	"io"
	"log"
	"net"
	"time"
)

var (
	v4Trailing = flag.Bool("reply-trailing", false, "v4: one byte more after an error report's message")
	v4Flip     = flag.String("flip", "", "v4: flip a bit in the reply record's sealed header or payload (header|payload)")
	v4Version  = flag.Int("header-version", 4, "v4: version byte of the reply record's header")
	v4Flood    = flag.Int("flood", 0, "v4: answer every stream with this many filler bytes instead of relaying")
	v4FloodAt  = flag.Duration("flood-delay", 0, "v4: wait this long after the reply before the filler")
)

func exchangeEven(a, b []byte) {
	n := len(a)
	if len(b) < n {
		n = len(b)
	}
	for k := 0; k < n; k += 2 {
		a[k], b[k] = b[k], a[k]
	}
}

// v4AEAD is AES-128-GCM under the salt's key (the mode is v4).
func v4AEAD(salt []byte) cipher.AEAD {
	a, err := newAEAD(salt)
	if err != nil {
		log.Fatal(err)
	}
	return a
}

// recordSealer seals the server's records; the salt and the padding lead
// the first record with a payload.
type recordSealer struct {
	aead   cipher.AEAD
	nonce  []byte
	salt   []byte
	padLen int
	// faults, for the next record with a payload only
	flip    string
	version byte
}

func (c *recordSealer) seal(p []byte) []byte {
	if c.aead == nil {
		c.salt = make([]byte, 16)
		rand.Read(c.salt)
		c.aead, c.nonce = v4AEAD(c.salt), make([]byte, 12)
		var b [1]byte
		rand.Read(b[:])
		c.padLen = 256 + int(b[0])
	}
	var out []byte
	pad := 0
	if c.salt != nil {
		out, c.salt = c.salt, nil
		if len(p) > 0 {
			pad = c.padLen
		}
	}
	version := byte(4)
	if len(p) > 0 && c.version != 0 {
		version, c.version = c.version, 0
	}
	h := []byte{version, 0, 0, byte(pad >> 8), byte(pad), byte(len(p) >> 8), byte(len(p))}
	out = c.aead.Seal(out, c.nonce, h, nil)
	increment(c.nonce)
	if len(p) == 0 {
		return out
	}
	padding := make([]byte, pad)
	rand.Read(padding)
	body := c.aead.Seal(nil, c.nonce, p, nil)
	increment(c.nonce)
	switch c.flip {
	case "header":
		out[len(out)-20] ^= 1
	case "payload":
		body[0] ^= 0x80
	}
	c.flip = ""
	exchangeEven(padding, body)
	out = append(out, padding...)
	return append(out, body...)
}

// v4Reply is the reply's payload start and whether the request goes on.
func v4Reply(dialErr error) ([]byte, bool) {
	b, ok := replyPayload(dialErr)
	if *replyError != "" && *v4Trailing {
		b = append(b, '!')
	}
	return b, ok
}

// v4Stream relays one stream; true when both ends ended it cleanly and the
// connection may carry the next request.
func v4Stream(r *reader, w *writer, h header) bool {
	if *v4Flood > 0 {
		w.Write([]byte{0})
		rest := *v4Flood
		if *v4FloodAt > 0 && rest > 1 {
			// The filler's first byte right after the reply: a client's
			// first read ends once the reply is in, and the next waits
			// for the rest.
			w.Write([]byte{0})
			rest--
		}
		time.Sleep(*v4FloodAt)
		w.Write(make([]byte, rest))
		w.end()
		_, err := io.Copy(io.Discard, r)
		return errors.Is(err, errEnd)
	}
	out := dial(w, h, v4Reply)
	if out == nil {
		return false
	}
	defer out.Close()
	return relay(out, r, w, false)
}

func v4UDP(o opener, w *writer) {
	reply, ok := v4Reply(nil)
	w.Write(reply)
	if !ok {
		return
	}
	relayUDP(o, w, nil)
}

// serveV4 answers request after request on one connection.
func serveV4(c net.Conn) {
	defer finish(c)
	o := &v6Opener{r: c, v4: true}
	r := &reader{o: o}
	s := &recordSealer{flip: *v4Flip, version: byte(*v4Version)}
	if *v4Version == 4 {
		s.version = 0
	}
	w := &writer{w: c, s: s}
	for {
		r.buf = nil
		h, err := readHeader(r)
		if err != nil {
			return
		}
		switch h.command {
		case 0x05, 0x01:
			if !v4Stream(r, w, h) {
				return
			}
		case 0x06:
			v4UDP(o, w)
			return
		default:
			return
		}
	}
}
