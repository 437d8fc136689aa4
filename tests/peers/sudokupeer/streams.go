// The obfuscated streams of the test server: the uplink hint decoder, the
// downlink hint encoder and the packed downlink encoder, and the record
// layer with epoch keys.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	mrand "math/rand"
	"net"
	"sync"

	"golang.org/x/crypto/chacha20poly1305"
)

var errMapMiss = errors.New("INVALID_SUDOKU_MAP_MISS")

// hintReader decodes the uplink: padding skipped, four hints to a byte.
type hintReader struct {
	r       io.Reader
	t       *table
	hints   [4]byte
	n       int
	pending []byte
	raw     []byte
}

func (h *hintReader) Read(p []byte) (int, error) {
	for len(h.pending) == 0 {
		if h.raw == nil {
			h.raw = make([]byte, 32768)
		}
		n, err := h.r.Read(h.raw)
		for _, b := range h.raw[:n] {
			if !h.t.lay.isHint[b] {
				continue
			}
			h.hints[h.n] = b
			h.n++
			if h.n == 4 {
				h.n = 0
				v, ok := h.t.decode[hintKey(h.hints)]
				if !ok {
					return 0, errMapMiss
				}
				h.pending = append(h.pending, v)
			}
		}
		if err != nil && len(h.pending) == 0 {
			return 0, err
		}
	}
	n := copy(p, h.pending)
	h.pending = h.pending[n:]
	return n, nil
}

// hintWriter encodes a downlink in hints with random padding.
type hintWriter struct {
	w   io.Writer
	t   *table
	pad int // percent
	rng *mrand.Rand
	mu  sync.Mutex
}

func (h *hintWriter) maybePad(out []byte) []byte {
	if h.rng.Intn(100) < h.pad {
		out = append(out, h.t.lay.padPool[h.rng.Intn(len(h.t.lay.padPool))])
	}
	return out
}

func (h *hintWriter) Write(p []byte) (int, error) {
	h.mu.Lock()
	defer h.mu.Unlock()
	out := make([]byte, 0, len(p)*6)
	for _, b := range p {
		out = h.maybePad(out)
		groups := h.t.encode[b]
		g := groups[h.rng.Intn(len(groups))]
		for _, i := range h.rng.Perm(4) {
			out = h.maybePad(out)
			out = append(out, g[i])
		}
	}
	if _, err := h.w.Write(out); err != nil {
		return 0, err
	}
	return len(p), nil
}

// packedWriter sends 6-bit groups, closing each write with a zero-filled
// group and the marker when bits are left over.
type packedWriter struct {
	w   io.Writer
	t   *table
	pad int
	rng *mrand.Rand
	mu  sync.Mutex
}

func (pw *packedWriter) Write(p []byte) (int, error) {
	pw.mu.Lock()
	defer pw.mu.Unlock()
	lay := pw.t.lay
	var pool []byte
	for _, b := range lay.padPool {
		if b != lay.padMarker {
			pool = append(pool, b)
		}
	}
	out := make([]byte, 0, len(p)*2+8)
	emit := func(g byte) {
		if pw.rng.Intn(100) < pw.pad {
			out = append(out, pool[pw.rng.Intn(len(pool))])
		}
		out = append(out, lay.encodeGroup[g])
	}
	var bits uint32
	nbits := 0
	for _, b := range p {
		bits = bits<<8 | uint32(b)
		nbits += 8
		for nbits >= 6 {
			nbits -= 6
			emit(byte(bits>>nbits) & 0x3F)
			bits &= 1<<nbits - 1
		}
	}
	if nbits > 0 {
		emit(byte(bits<<(6-nbits)) & 0x3F)
		out = append(out, lay.padMarker)
	}
	if _, err := pw.w.Write(out); err != nil {
		return 0, err
	}
	return len(p), nil
}

const rekeyLimit = 32 << 20

// record is the record layer: one side's send and receive state.
type record struct {
	r      io.Reader
	w      io.Writer
	method string
	wmu    sync.Mutex
	rmu    sync.Mutex

	sendBase, recvBase []byte
	sendEpoch          uint32
	sendSeq            uint64
	sendBytes          int64
	sendUpdates        int64
	recvEpoch          uint32
	recvSeq            uint64
	recvInit           bool
	buf                []byte
	fault              string // a one-off fault for the next record sent
}

func randNonZero(n int) uint64 {
	for {
		b := make([]byte, 8)
		rand.Read(b[8-n:])
		v := binary.BigEndian.Uint64(b)
		all := uint64(1)<<(8*uint(n)) - 1
		if n == 8 {
			all = ^uint64(0)
		}
		if v != 0 && v != all {
			return v
		}
	}
}

func (c *record) reset(send, recv []byte) {
	c.sendBase, c.recvBase = send, recv
	c.sendEpoch = uint32(randNonZero(4))
	c.sendSeq = randNonZero(8)
	c.sendBytes, c.sendUpdates = 0, 0
	c.recvEpoch, c.recvSeq, c.recvInit = 0, 0, false
	c.buf = nil
}

func (c *record) aead(base []byte, epoch uint32) (cipher.AEAD, error) {
	m := hmac.New(sha256.New, base)
	m.Write([]byte("sudoku-record:" + c.method))
	var e [4]byte
	binary.BigEndian.PutUint32(e[:], epoch)
	m.Write(e[:])
	key := m.Sum(nil)
	switch c.method {
	case "aes-128-gcm":
		b, err := aes.NewCipher(key[:16])
		if err != nil {
			return nil, err
		}
		return cipher.NewGCM(b)
	case "chacha20-poly1305":
		return chacha20poly1305.New(key)
	}
	return nil, fmt.Errorf("unsupported cipher: %s", c.method)
}

func (c *record) Write(p []byte) (int, error) {
	if c.method == "none" {
		return c.w.Write(p)
	}
	c.wmu.Lock()
	defer c.wmu.Unlock()
	done := 0
	for done < len(p) || (len(p) == 0 && done == 0) {
		a, err := c.aead(c.sendBase, c.sendEpoch)
		if err != nil {
			return done, err
		}
		n := len(p) - done
		if n > 65523-a.Overhead() {
			n = 65523 - a.Overhead()
		}
		hdr := make([]byte, 12)
		epoch := c.sendEpoch
		if c.fault == "jump9" {
			epoch += 9
		}
		binary.BigEndian.PutUint32(hdr, epoch)
		binary.BigEndian.PutUint64(hdr[4:], c.sendSeq)
		c.sendSeq++
		ct := a.Seal(nil, hdr, p[done:done+n], hdr)
		if c.fault == "flip" {
			ct[0] ^= 1
		}
		frame := make([]byte, 2, 2+12+len(ct))
		binary.BigEndian.PutUint16(frame, uint16(12+len(ct)))
		switch c.fault {
		case "len11":
			frame = []byte{0, 11}
		case "len12":
			frame = append([]byte{0, 12}, hdr...)
		default:
			frame = append(append(frame, hdr...), ct...)
		}
		c.fault = ""
		if _, err := c.w.Write(frame); err != nil {
			return done, err
		}
		done += n
		c.sendBytes += int64(n)
		if c.sendBytes >= rekeyLimit*(c.sendUpdates+1) {
			c.sendEpoch++
			c.sendUpdates++
			c.sendSeq = randNonZero(8)
		}
		if len(p) == 0 {
			break
		}
	}
	return done, nil
}

func (c *record) Read(p []byte) (int, error) {
	if c.method == "none" {
		return c.r.Read(p)
	}
	c.rmu.Lock()
	defer c.rmu.Unlock()
	for len(c.buf) == 0 {
		var lb [2]byte
		if _, err := io.ReadFull(c.r, lb[:]); err != nil {
			return 0, err
		}
		l := int(binary.BigEndian.Uint16(lb[:]))
		if l < 12 {
			return 0, errors.New("frame too short")
		}
		body := make([]byte, l)
		if _, err := io.ReadFull(c.r, body); err != nil {
			return 0, err
		}
		e := binary.BigEndian.Uint32(body)
		s := binary.BigEndian.Uint64(body[4:])
		if c.recvInit {
			switch {
			case e < c.recvEpoch:
				return 0, fmt.Errorf("replayed epoch")
			case e == c.recvEpoch && s != c.recvSeq:
				return 0, fmt.Errorf("out of order")
			case e > c.recvEpoch && e-c.recvEpoch > 8:
				return 0, fmt.Errorf("epoch jump too large")
			}
		}
		a, err := c.aead(c.recvBase, e)
		if err != nil {
			return 0, err
		}
		pt, err := a.Open(nil, body[:12], body[12:], body[:12])
		if err != nil {
			return 0, fmt.Errorf("decryption failed: %w", err)
		}
		c.recvEpoch, c.recvSeq, c.recvInit = e, s+1, true
		if len(pt) == 0 {
			return 0, io.EOF
		}
		c.buf = pt
	}
	n := copy(p, c.buf)
	c.buf = c.buf[n:]
	return n, nil
}

// prefixConn replays bytes already read before the connection's own.
type prefixConn struct {
	net.Conn
	head []byte
}

func (p *prefixConn) Read(b []byte) (int, error) {
	if len(p.head) > 0 {
		n := copy(b, p.head)
		p.head = p.head[n:]
		return n, nil
	}
	return p.Conn.Read(b)
}
