// snellpeer: a Snell server for the interop tests and benchmarks, written
// from the protocol's wire description alone (no Snell server is packaged).
// It runs on Debian's golang.org/x/crypto (argon2, chacha20poly1305) and
// Go's own AES-GCM, so the key schedule and the sealing are checked against
// independent implementations.
//
// Wire, versions 1 to 3. Each direction starts with a 16-byte random salt;
// its key is Argon2id(psk, salt, 3 passes, 8 KiB, 1 lane, 32 bytes):
// ChaCha20-Poly1305 with all 32 bytes for version 1, AES-128-GCM with the
// first 16 for versions 2 and 3. Data goes in chunks: a 2-byte big-endian
// length (top two bits ignored by the reader) sealed, then the payload
// sealed; nonces are 12-byte little-endian counters from zero, one per
// seal or open. A chunk of length 0 (the sealed length alone) ends one
// side of a request.
//
// A request's first plaintext is the header: 0x01, command, client-id
// length and id, host length, host, 2-byte port. Commands: 0x01 connect,
// 0x05 connect and keep the connection for further requests, 0x06 UDP.
// The reply is 0x00 (tunnel open) or 0x02, code, message length, message.
// A response ends with a zero chunk; with command 0x05 the server then
// waits for the client's zero chunk and reads the next header on the same
// stream (no new salts, nonces continuing).
//
// UDP (command 0x06): each chunk from the client is one datagram:
// 0x01, then 0x00 0x04 ip4 port | 0x00 0x06 ip6 port | length name port,
// then the payload; each answer is one chunk: 4 or 6, the source ip, port,
// payload.
//
// Version 4 is in v4.go, version 6 in v6.go and v6profile.go.
//
// Faults for the tests: -reply-error CODE:MESSAGE answers every request
// with an error report; -reply-byte N answers with that reply byte;
// -truncate sends half a chunk after the reply and closes; -tail sends one
// more chunk after each response's zero chunk; -udp-frame HEX answers every
// datagram with that frame instead of relaying it.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"strconv"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/argon2"
	"golang.org/x/crypto/chacha20poly1305"
)

var (
	listen     = flag.String("listen", "127.0.0.1:0", "listen address (the chosen one is printed)")
	psk        = flag.String("psk", "", "pre-shared key")
	mode       = flag.String("mode", "v3", "v1 | v2 | v3 | v4 | v6-unshaped | v6-default")
	replyError = flag.String("reply-error", "", "answer CODE:MESSAGE as an error report")
	replyByte  = flag.Int("reply-byte", -1, "answer this reply byte")
	truncate   = flag.Bool("truncate", false, "send half a chunk after the reply, then close")
	tail       = flag.Bool("tail", false, "send one more chunk after each response's end")
	udpFrame   = flag.String("udp-frame", "", "answer each datagram with this frame (hex)")
)

// errEnd is what a reader returns at the client's end mark (a zero chunk,
// or version 4's end-of-stream record); the next read goes on after it.
var errEnd = errors.New("end of stream")

func newAEAD(salt []byte) (cipher.AEAD, error) {
	key := argon2.IDKey([]byte(*psk), salt, 3, 8, 1, 32)
	if *mode == "v1" {
		return chacha20poly1305.New(key)
	}
	block, err := aes.NewCipher(key[:16])
	if err != nil {
		return nil, err
	}
	return cipher.NewGCM(block)
}

func increment(n []byte) {
	for i := range n {
		n[i]++
		if n[i] != 0 {
			return
		}
	}
}

// opener reads and opens the client's next chunk (or record) and gives its
// payload; errEnd at an end mark.
type opener interface {
	open() ([]byte, error)
}

// sealer turns one payload into the bytes sent; an empty payload is the end
// mark.
type sealer interface {
	seal(p []byte) []byte
}

// reader hands out the client's payloads as a byte stream.
type reader struct {
	o   opener
	buf []byte
}

func (c *reader) Read(p []byte) (int, error) {
	if len(c.buf) == 0 {
		b, err := c.o.open()
		if err != nil {
			return 0, err
		}
		c.buf = b
	}
	n := copy(p, c.buf)
	c.buf = c.buf[n:]
	return n, nil
}

// writer sends the server's payloads; one lock keeps each sealed payload
// whole and its nonce in order.
type writer struct {
	mu sync.Mutex
	w  io.Writer
	s  sealer
}

// Write sends p as payloads of at most 16383 bytes.
func (c *writer) Write(p []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	for done := 0; done < len(p); {
		n := len(p) - done
		if n > 16383 {
			n = 16383
		}
		if _, err := c.w.Write(c.s.seal(p[done : done+n])); err != nil {
			return done, err
		}
		done += n
	}
	return len(p), nil
}

// end sends the end mark.
func (c *writer) end() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	_, err := c.w.Write(c.s.seal(nil))
	return err
}

// chunkOpener opens versions 1 to 3's chunks; the salt leads the first.
type chunkOpener struct {
	r     io.Reader
	aead  cipher.AEAD
	nonce []byte
}

func (c *chunkOpener) open() ([]byte, error) {
	if c.aead == nil {
		salt := make([]byte, 16)
		if _, err := io.ReadFull(c.r, salt); err != nil {
			return nil, err
		}
		a, err := newAEAD(salt)
		if err != nil {
			return nil, err
		}
		c.aead, c.nonce = a, make([]byte, a.NonceSize())
	}
	head := make([]byte, 2+16)
	if _, err := io.ReadFull(c.r, head); err != nil {
		return nil, err
	}
	l, err := c.aead.Open(nil, c.nonce, head, nil)
	increment(c.nonce)
	if err != nil {
		return nil, err
	}
	n := int(binary.BigEndian.Uint16(l)) & 0x3FFF
	if n == 0 {
		return nil, errEnd
	}
	body := make([]byte, n+16)
	if _, err := io.ReadFull(c.r, body); err != nil {
		return nil, err
	}
	p, err := c.aead.Open(nil, c.nonce, body, nil)
	increment(c.nonce)
	return p, err
}

// chunkSealer seals versions 1 to 3's chunks; the salt leads the first.
type chunkSealer struct {
	aead  cipher.AEAD
	nonce []byte
	salt  []byte
}

func (c *chunkSealer) seal(p []byte) []byte {
	if c.aead == nil {
		c.salt = make([]byte, 16)
		rand.Read(c.salt)
		a, err := newAEAD(c.salt)
		if err != nil {
			log.Fatal(err)
		}
		c.aead, c.nonce = a, make([]byte, a.NonceSize())
	}
	var out []byte
	if c.salt != nil {
		out, c.salt = c.salt, nil
	}
	l := []byte{byte(len(p) >> 8), byte(len(p))}
	out = c.aead.Seal(out, c.nonce, l, nil)
	increment(c.nonce)
	if len(p) > 0 {
		out = c.aead.Seal(out, c.nonce, p, nil)
		increment(c.nonce)
	}
	return out
}

type header struct {
	command byte
	host    string
	port    uint16
}

func readHeader(r io.Reader) (header, error) {
	var h header
	b := make([]byte, 3)
	if _, err := io.ReadFull(r, b); err != nil {
		return h, err
	}
	if b[0] != 1 {
		return h, fmt.Errorf("header version %d", b[0])
	}
	h.command = b[1]
	if _, err := io.ReadFull(r, make([]byte, b[2])); err != nil { // client id
		return h, err
	}
	if h.command == 0x06 {
		return h, nil
	}
	if _, err := io.ReadFull(r, b[:1]); err != nil {
		return h, err
	}
	rest := make([]byte, int(b[0])+2)
	if _, err := io.ReadFull(r, rest); err != nil {
		return h, err
	}
	h.host = string(rest[:b[0]])
	h.port = binary.BigEndian.Uint16(rest[b[0]:])
	return h, nil
}

// replyPayload is the reply (or the configured fault) and whether the
// request goes on; a request that goes on is answered by the byte 0.
func replyPayload(dialErr error) ([]byte, bool) {
	switch {
	case *replyError != "":
		code, msg, _ := strings.Cut(*replyError, ":")
		c, _ := strconv.Atoi(code)
		return append([]byte{2, byte(c), byte(len(msg))}, msg...), false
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

// relay carries one request's data between the client and out: the reply
// byte 0 leads the response's first payload, the response ends with the
// end mark (with -tail one more payload follows it). True when both sides
// ended cleanly, so the connection may carry another request.
func relay(out net.Conn, r *reader, w *writer, tail bool) bool {
	done := make(chan bool, 1)
	go func() { // client to destination, up to the client's end mark
		_, err := io.Copy(out, r)
		if tc, ok := out.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		done <- errors.Is(err, errEnd)
	}()
	buf := make([]byte, 16383)
	first := true
	ok := true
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
	if ok && tail {
		w.Write([]byte("after the end"))
	}
	clientEnded := <-done
	return ok && clientEnded
}

// relayUDP relays the client's datagrams (one payload each) until it stops
// and answers each reply datagram as one payload: 4 or 6, the source ip,
// port, payload. With fixed set, every datagram is answered with it
// instead.
func relayUDP(o opener, w *writer, fixed []byte) {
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
		f, err := o.open()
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
		if fixed != nil {
			w.Write(fixed)
			continue
		}
		pc.WriteToUDP(payload, dst)
	}
}

// dial connects to the request's target; when that fails, or a fault is
// configured, it sends the reply that replyOf makes and gives nil.
func dial(w *writer, h header, replyOf func(error) ([]byte, bool)) net.Conn {
	out, err := net.Dial("tcp", net.JoinHostPort(h.host, strconv.Itoa(int(h.port))))
	if reply, ok := replyOf(err); !ok {
		w.Write(reply)
		if out != nil {
			out.Close()
		}
		return nil
	}
	return out
}

// connect relays one request; true when the connection may carry another.
func connect(c net.Conn, r *reader, w *writer, h header) bool {
	out := dial(w, h, replyPayload)
	if out == nil {
		return false
	}
	defer out.Close()
	if *truncate {
		w.Write([]byte{0})
		w.mu.Lock()
		chunk := w.s.seal([]byte("cut short"))
		c.Write(chunk[:len(chunk)/2])
		w.mu.Unlock()
		return false
	}
	return relay(out, r, w, *tail)
}

func udpRelay(o opener, w *writer) {
	reply, ok := replyPayload(nil)
	if !ok {
		w.Write(reply)
		return
	}
	w.Write([]byte{0})
	var fixed []byte
	if *udpFrame != "" {
		fixed, _ = hex.DecodeString(*udpFrame)
		if fixed == nil {
			fixed = []byte{}
		}
	}
	relayUDP(o, w, fixed)
}

// finish ends a connection without resetting it: the server's side is
// closed first and what the client still sends is read away (for a while),
// so an error report or a cut chunk reaches the client before its own
// writes could make the connection reset.
func finish(c net.Conn) {
	if tc, ok := c.(*net.TCPConn); ok {
		tc.CloseWrite()
		c.SetReadDeadline(time.Now().Add(5 * time.Second))
		io.Copy(io.Discard, c)
	}
	c.Close()
}

func serve(c net.Conn) {
	switch *mode {
	case "v4":
		serveV4(c)
		return
	case "v6-unshaped":
		serveV6(c, nil)
		return
	case "v6-default":
		serveV6(c, newProfile([]byte(*psk)))
		return
	}
	defer finish(c)
	o := &chunkOpener{r: c}
	r := &reader{o: o}
	w := &writer{w: c, s: &chunkSealer{}}
	for {
		h, err := readHeader(r)
		if err != nil {
			return
		}
		switch h.command {
		case 0x01, 0x05:
			if *mode == "v2" && h.command != 0x05 {
				return
			}
			if !connect(c, r, w, h) || h.command != 0x05 {
				return
			}
			r.buf = nil
		case 0x06:
			if *mode != "v3" {
				return
			}
			udpRelay(o, w)
			return
		default:
			return
		}
	}
}

func main() {
	flag.Parse()
	if *dumpProfile != "" {
		fmt.Print(newProfile([]byte(*dumpProfile)).dump())
		return
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(ln.Addr())
	log.Fatal(acceptEach(ln, serve))
}
