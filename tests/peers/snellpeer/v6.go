// Version 6, modes unshaped and default, written from the protocol's wire
// description alone (v6profile.go holds the shaping profile).
//
// Record header, 7 bytes: 4, two reserved bytes, padding length, payload
// length (both big-endian); payload length 0 ends a stream. Each direction
// has a 16-byte salt, key Argon2id(psk, salt, 3, 8 KiB, 1, 32) of which the
// first 16 key AES-128-GCM, nonces 12-byte little-endian counters from
// zero, one per seal or open.
//
// Unshaped: salt, then per record the sealed header (23) and the sealed
// payload (n + 16, absent when n = 0); padding must be 0.
// Default (shaped): the first record of a direction starts with the salt
// block (saltBlockLen bytes hiding the salt); every record is a prefix of
// prefixLen(s) bytes, the header sealed with the prefix as additional data,
// the padding, the payload sealed with the padding as additional data; then
// bytes are exchanged between padding and sealed payload (mix). s counts
// the direction's records from 0.
//
// The stream and UDP requests and replies are version 4's (v4.go); the
// connection carries request after request while both sides end each
// stream cleanly.
package main

import (
	"crypto/cipher"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"flag"
	"io"
	"net"
	"strconv"
	"time"
)

var (
	dumpProfile = flag.String("dump-profile", "", "v6: print the shaping profile of this PSK and exit")
	v6ReplyData = flag.String("reply-data", "", "v6: the reply record carries these bytes after the opcode")
	v6Reserved  = flag.Int("header-reserved", 0, "v6: octet 1 of the reply record's header")
	v6Padding   = flag.Int("header-padding", -1, "v6: padding length of the reply record's header (unshaped: sent as is)")
)

// v6Opener opens the client's records; errEnd at an end-of-stream record.
// With v4 set it opens version 4's records instead: padding allowed (in
// front of the sealed payload, bytes at even offsets exchanged with it) and
// no additional data.
type v6Opener struct {
	r     io.Reader
	prof  *profile // nil: unshaped
	v4    bool
	aead  cipher.AEAD
	nonce []byte
	seq   uint32
}

func (c *v6Opener) readFull(n int) ([]byte, error) {
	b := make([]byte, n)
	_, err := io.ReadFull(c.r, b)
	return b, err
}

func (c *v6Opener) open() ([]byte, error) {
	if c.aead == nil {
		n := 16
		if c.prof != nil {
			n = c.prof.saltBlockLen
		}
		block, err := c.readFull(n)
		if err != nil {
			return nil, err
		}
		salt := block
		if c.prof != nil {
			salt = c.prof.findSalt(block)
		}
		c.aead, c.nonce = v4AEAD(salt), make([]byte, 12)
	}
	var prefix []byte
	if c.prof != nil {
		var err error
		if prefix, err = c.readFull(c.prof.prefixLen(c.seq)); err != nil {
			return nil, err
		}
	}
	s := c.seq
	c.seq++
	sealed, err := c.readFull(23)
	if err != nil {
		return nil, err
	}
	h, err := c.aead.Open(nil, c.nonce, sealed, prefix)
	increment(c.nonce)
	if err != nil {
		return nil, err
	}
	if h[0] != 4 {
		return nil, errors.New("header version " + strconv.Itoa(int(h[0])))
	}
	q, n := int(binary.BigEndian.Uint16(h[3:5])), int(binary.BigEndian.Uint16(h[5:7]))
	if c.prof == nil && !c.v4 && (h[1] != 0 || h[2] != 0 || q != 0) {
		return nil, errors.New("unshaped header with reserved octets or padding")
	}
	pad, err := c.readFull(q)
	if err != nil {
		return nil, err
	}
	if n == 0 {
		return nil, errEnd
	}
	body, err := c.readFull(n + 16)
	if err != nil {
		return nil, err
	}
	if c.prof != nil {
		c.prof.mix(s, pad, body)
	}
	ad := pad
	if c.v4 {
		exchangeEven(pad, body)
		ad = nil
	}
	out, err := c.aead.Open(nil, c.nonce, body, ad)
	increment(c.nonce)
	return out, err
}

// v6Sealer seals the server's records: the salt (unshaped) or the salt
// block (default) leads the first. Shaped payloads are cut by the chunk
// limit; the faults apply to the next record with a payload.
type v6Sealer struct {
	prof      *profile
	aead      cipher.AEAD
	nonce     []byte
	salt      []byte
	seq       uint32
	chunkSize int
	lastWrite int64
	flip      string
	version   byte
	reserved  byte
	padding   int
}

func (c *v6Sealer) limit() int {
	now := time.Now().Unix()
	if c.lastWrite == 0 || now-c.lastWrite > int64(c.prof.idleResetSec) || c.chunkSize == 0 {
		c.chunkSize = c.prof.chunkInitial
	}
	l := c.prof.chunkLimit(c.seq, c.chunkSize)
	if c.seq == 0 && l > c.prof.firstRecordCap {
		l = c.prof.firstRecordCap
	}
	c.chunkSize = minInt(c.chunkSize+c.prof.chunkStep, c.prof.chunkMax)
	c.lastWrite = now
	return maxInt(minInt(l, 65535), 1)
}

func (c *v6Sealer) seal(p []byte) []byte {
	if c.aead == nil {
		c.salt = make([]byte, 16)
		rand.Read(c.salt)
		c.aead, c.nonce = v4AEAD(c.salt), make([]byte, 12)
	}
	if c.prof == nil {
		return c.record(p)
	}
	var out []byte
	lim := c.limit()
	for {
		n := minInt(lim, len(p))
		out = append(out, c.record(p[:n])...)
		p = p[n:]
		if len(p) == 0 {
			return out
		}
		lim = c.limit()
	}
}

func (c *v6Sealer) record(p []byte) []byte {
	var out, prefix []byte
	k, pad := 0, 0
	if c.prof != nil {
		prefix = make([]byte, c.prof.prefixLen(c.seq))
		rand.Read(prefix)
		if c.salt != nil {
			k = c.prof.saltBlockLen
			block := make([]byte, k)
			rand.Read(block)
			c.prof.hideSalt(c.salt, block)
			out = block
		}
		pad = c.prof.paddingLen(c.seq, len(p), len(prefix), maxInt(k-16, 0), k)
	} else if c.salt != nil {
		out = append(out, c.salt...)
	}
	c.salt = nil
	h := []byte{4, 0, 0, 0, 0, byte(len(p) >> 8), byte(len(p))}
	if len(p) > 0 {
		if c.version != 0 {
			h[0], c.version = c.version, 0
		}
		if c.reserved != 0 {
			h[1], c.reserved = c.reserved, 0
		}
		if c.padding >= 0 {
			pad, c.padding = c.padding, -1
		}
	}
	binary.BigEndian.PutUint16(h[3:5], uint16(pad))
	out = append(out, prefix...)
	out = c.aead.Seal(out, c.nonce, h, prefix)
	increment(c.nonce)
	padding := make([]byte, pad)
	rand.Read(padding)
	s := c.seq
	c.seq++
	if len(p) == 0 {
		return append(out, padding...)
	}
	body := c.aead.Seal(nil, c.nonce, p, padding)
	increment(c.nonce)
	switch c.flip {
	case "header":
		out[len(out)-20] ^= 1
	case "payload":
		body[0] ^= 0x80
	}
	c.flip = ""
	if c.prof != nil {
		c.prof.mix(s, padding, body)
	}
	out = append(out, padding...)
	return append(out, body...)
}

// v6Stream relays one stream; with -reply-data the reply record carries
// those bytes before the destination's.
func v6Stream(r *reader, w *writer, h header) bool {
	if *v6ReplyData == "" || *v4Flood > 0 {
		return v4Stream(r, w, h)
	}
	out := dial(w, h, v4Reply)
	if out == nil {
		return false
	}
	defer out.Close()
	w.Write(append([]byte{0}, *v6ReplyData...))
	// relay puts its own 0 in front of the first bytes: send them through a
	// writer that drops it.
	return relay(out, r, &writer{w: &dropFirst{w: w}, s: passSealer{}}, false)
}

// dropFirst forwards payloads to w, without the first byte of the first.
type dropFirst struct {
	w       *writer
	started bool
}

func (d *dropFirst) Write(p []byte) (int, error) {
	if len(p) == 0 {
		return 0, d.w.end()
	}
	if !d.started {
		d.started = true
		if len(p) == 1 {
			return 1, nil
		}
		_, err := d.w.Write(p[1:])
		return len(p), err
	}
	_, err := d.w.Write(p)
	return len(p), err
}

// passSealer hands payloads through unsealed (dropFirst seals them).
type passSealer struct{}

func (passSealer) seal(p []byte) []byte { return p }

func serveV6(c net.Conn, prof *profile) {
	defer finish(c)
	o := &v6Opener{r: c, prof: prof}
	r := &reader{o: o}
	s := &v6Sealer{prof: prof, flip: *v4Flip, reserved: byte(*v6Reserved), padding: *v6Padding}
	if *v4Version != 4 {
		s.version = byte(*v4Version)
	}
	w := &writer{w: c, s: s}
	for {
		r.buf = nil
		h, err := readHeader(r)
		if err != nil {
			return
		}
		switch h.command {
		case 0x05:
			if !v6Stream(r, w, h) {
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
