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
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"flag"
	"io"
	"log"
	"net"
	"strconv"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/argon2"
)

var (
	v4Trailing = flag.Bool("reply-trailing", false, "v4: one byte more after an error report's message")
	v4Flip     = flag.String("flip", "", "v4: flip a bit in the reply record's sealed header or payload (header|payload)")
	v4Version  = flag.Int("header-version", 4, "v4: version byte of the reply record's header")
	v4Flood    = flag.Int("flood", 0, "v4: answer every stream with this many filler bytes instead of relaying")
	v4FloodAt  = flag.Duration("flood-delay", 0, "v4: wait this long after the reply before the filler")
)

var errEndOfStream = errors.New("end of stream")

func v4AEAD(salt []byte) cipher.AEAD {
	key := argon2.IDKey([]byte(*psk), salt, 3, 8, 1, 32)
	block, err := aes.NewCipher(key[:16])
	if err != nil {
		log.Fatal(err)
	}
	a, err := cipher.NewGCM(block)
	if err != nil {
		log.Fatal(err)
	}
	return a
}

func exchangeEven(a, b []byte) {
	n := len(a)
	if len(b) < n {
		n = len(b)
	}
	for k := 0; k < n; k += 2 {
		a[k], b[k] = b[k], a[k]
	}
}

type v4Reader struct {
	r     io.Reader
	aead  cipher.AEAD
	nonce []byte
	buf   []byte
}

// record reads one record's payload; errEndOfStream at an end-of-stream
// record (the next call reads on).
func (c *v4Reader) record() ([]byte, error) {
	if c.aead == nil {
		salt := make([]byte, 16)
		if _, err := io.ReadFull(c.r, salt); err != nil {
			return nil, err
		}
		c.aead = v4AEAD(salt)
		c.nonce = make([]byte, 12)
	}
	sealed := make([]byte, 23)
	if _, err := io.ReadFull(c.r, sealed); err != nil {
		return nil, err
	}
	h, err := c.aead.Open(nil, c.nonce, sealed, nil)
	increment(c.nonce)
	if err != nil {
		return nil, err
	}
	if h[0] != 4 {
		return nil, errors.New("header version " + strconv.Itoa(int(h[0])))
	}
	p, l := int(binary.BigEndian.Uint16(h[3:5])), int(binary.BigEndian.Uint16(h[5:7]))
	if l == 0 {
		return nil, errEndOfStream
	}
	pad := make([]byte, p)
	if _, err := io.ReadFull(c.r, pad); err != nil {
		return nil, err
	}
	body := make([]byte, l+16)
	if _, err := io.ReadFull(c.r, body); err != nil {
		return nil, err
	}
	exchangeEven(pad, body)
	out, err := c.aead.Open(nil, c.nonce, body, nil)
	increment(c.nonce)
	return out, err
}

func (c *v4Reader) Read(p []byte) (int, error) {
	if len(c.buf) == 0 {
		b, err := c.record()
		if err != nil {
			return 0, err
		}
		c.buf = b
	}
	n := copy(p, c.buf)
	c.buf = c.buf[n:]
	return n, nil
}

type v4Writer struct {
	mu     sync.Mutex
	w      io.Writer
	aead   cipher.AEAD
	nonce  []byte
	salt   []byte
	padLen int
	// faults, for the next record with a payload only
	flip    string
	version byte
}

func (c *v4Writer) seal(p []byte) []byte {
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

func (c *v4Writer) Write(p []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	for done := 0; done < len(p); {
		n := len(p) - done
		if n > 16383 {
			n = 16383
		}
		if _, err := c.w.Write(c.seal(p[done : done+n])); err != nil {
			return done, err
		}
		done += n
	}
	return len(p), nil
}

func (c *v4Writer) end() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	_, err := c.w.Write(c.seal(nil))
	return err
}

// v4Reply is the reply's payload start; nil when the request goes no
// further (an error report or a wrong opcode was configured).
func v4Reply(dialErr error) ([]byte, bool) {
	switch {
	case *replyError != "":
		code, msg, _ := strings.Cut(*replyError, ":")
		c, _ := strconv.Atoi(code)
		b := append([]byte{2, byte(c), byte(len(msg))}, msg...)
		if *v4Trailing {
			b = append(b, '!')
		}
		return b, false
	case *replyByte >= 0:
		return []byte{byte(*replyByte)}, false
	case dialErr != nil:
		msg := dialErr.Error()
		if len(msg) > 255 {
			msg = msg[:255]
		}
		return append([]byte{2, 1, byte(len(msg))}, msg...), false
	}
	return []byte{0}, true
}

// v4Stream relays one stream; true when both ends ended it cleanly and the
// connection may carry the next request.
func v4Stream(r *v4Reader, w *v4Writer, host string, port uint16) bool {
	if *v4Flood > 0 {
		w.Write([]byte{0})
		time.Sleep(*v4FloodAt)
		w.Write(make([]byte, *v4Flood))
		w.end()
		_, err := io.Copy(io.Discard, r)
		return errors.Is(err, errEndOfStream)
	}
	out, err := net.Dial("tcp", net.JoinHostPort(host, strconv.Itoa(int(port))))
	reply, ok := v4Reply(err)
	if !ok {
		w.Write(reply)
		if out != nil {
			out.Close()
		}
		return false
	}
	defer out.Close()
	done := make(chan bool, 1)
	go func() {
		_, err := io.Copy(out, r)
		if tc, ok := out.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		done <- errors.Is(err, errEndOfStream)
	}()
	buf := make([]byte, 16383)
	first := true
	ok = true
	for {
		n, err := out.Read(buf[1:])
		if n > 0 {
			p := buf[1 : 1+n]
			if first {
				buf[0], p, first = 0, buf[:1+n], false
			}
			if _, werr := w.Write(p); werr != nil {
				ok = false
				break
			}
		}
		if err != nil {
			break
		}
	}
	if first {
		w.Write([]byte{0})
	}
	if ok && w.end() != nil {
		ok = false
	}
	clientEnded := <-done
	return ok && clientEnded
}

func v4UDP(r *v4Reader, w *v4Writer) {
	reply, ok := v4Reply(nil)
	w.Write(reply)
	if !ok {
		return
	}
	pc, err := net.ListenUDP("udp", nil)
	if err != nil {
		return
	}
	defer pc.Close()
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFromUDP(buf)
			if err != nil {
				return
			}
			ip, v := from.IP.To4(), byte(4)
			if ip == nil {
				ip, v = from.IP.To16(), 6
			}
			f := append([]byte{v}, ip...)
			f = append(f, byte(from.Port>>8), byte(from.Port))
			w.Write(append(f, buf[:n]...))
		}
	}()
	for {
		f, err := r.record()
		if err != nil || len(f) < 2 || f[0] != 1 {
			return
		}
		var dst *net.UDPAddr
		var payload []byte
		switch {
		case f[1] == 0 && len(f) >= 9 && f[2] == 4:
			dst = &net.UDPAddr{IP: net.IP(f[3:7]), Port: int(binary.BigEndian.Uint16(f[7:9]))}
			payload = f[9:]
		case f[1] == 0 && len(f) >= 21 && f[2] == 6:
			dst = &net.UDPAddr{IP: net.IP(f[3:19]), Port: int(binary.BigEndian.Uint16(f[19:21]))}
			payload = f[21:]
		case f[1] > 0 && len(f) >= int(f[1])+4:
			n := int(f[1])
			a, err := net.ResolveUDPAddr("udp", net.JoinHostPort(string(f[2:2+n]),
				strconv.Itoa(int(binary.BigEndian.Uint16(f[2+n:4+n])))))
			if err != nil {
				continue
			}
			dst, payload = a, f[4+n:]
		default:
			return
		}
		pc.WriteToUDP(payload, dst)
	}
}

// serveV4 answers request after request on one connection.
func serveV4(c net.Conn) {
	defer finish(c)
	r := &v4Reader{r: c}
	w := &v4Writer{w: c, flip: *v4Flip, version: byte(*v4Version)}
	if *v4Version == 4 {
		w.version = 0
	}
	for {
		r.buf = nil
		h, err := readHeader(r)
		if err != nil {
			return
		}
		switch h.command {
		case 0x05, 0x01:
			if !v4Stream(r, w, h.host, h.port) {
				return
			}
		case 0x06:
			v4UDP(r, w)
			return
		default:
			return
		}
	}
}
