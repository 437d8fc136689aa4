// A Sudoku test server written from the protocol's description, for the
// end-to-end tests of the Sudoku adapter: it skips a legacy HTTP request
// header, finds the client's table among the configured ones, decodes the
// hint uplink, answers in hints or in the packed form, runs the record
// layer and the server side of the KIP exchange, then serves one TCP
// target, a multiplex session or UDP over TCP. It logs one line per
// connection ("conn N table T hint H") and per multiplex stream, and can
// misbehave on request (-fault) to test the client's refusals.
package main

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	mrand "math/rand"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"golang.org/x/crypto/curve25519"
	"golang.org/x/crypto/hkdf"
)

var (
	listen    = flag.String("listen", "127.0.0.1:0", "listen address")
	seed      = flag.String("seed", "", "the seed text (the client's key, as the seed)")
	mode      = flag.String("table-type", "prefer_entropy", "table type")
	customs   = flag.String("custom-tables", "", "custom patterns, comma-separated")
	packed    = flag.Bool("packed", false, "answer in the packed downlink form")
	method    = flag.String("aead", "chacha20-poly1305", "record method")
	padding   = flag.Int("padding", 20, "downlink padding percent")
	logPath   = flag.String("log", "", "log file")
	fault     = flag.String("fault", "", "flip | len11 | len12 | jump9 | badmagic | hello51 | nonce | type16 | mapmiss | muxflood | eof-record")
	target    = flag.String("force-target", "", "serve every TCP target here instead")
	tunnel    = flag.Bool("tunnel", false, "serve the HTTP tunnel (stream mode) instead of raw TCP")
	tunRoot   = flag.String("path-root", "", "path root of the tunnel endpoints (\"/x\" or empty)")
	tunFlt    = flag.String("tunnel-fault", "", "pull-nomarker | pull503 | pull401 | upload500 | fin400 | stream-silent | badline | early-none | early-nonce | early-bad | authorize-huge | authorize-flood | header-flood | endless-line")
	tunRly    = flag.String("tunnel-relay", "", "relay every tunnel session to this TCP address")
	tlsCert   = flag.String("tls-cert", "", "serve the tunnel over TLS (HTTP/2 and HTTP/1.1) with this certificate")
	tlsKey    = flag.String("tls-key", "", "the key of -tls-cert")
	http1Only = flag.Bool("http1", false, "with -tls-cert: HTTP/1.1 only (no h2 in ALPN)")

	logMu   sync.Mutex
	logFile *os.File
	conns   int64
	pairs   []*tablePair
)

func logf(f string, a ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	if logFile != nil {
		fmt.Fprintf(logFile, f+"\n", a...)
		logFile.Sync()
	}
}

func main() {
	flag.Parse()
	if *logPath != "" {
		f, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			log.Fatal(err)
		}
		logFile = f
	}
	patterns := []string{""}
	if *customs != "" {
		patterns = strings.Split(*customs, ",")
	}
	for _, p := range patterns {
		tp, err := newTablePair(*seed, *mode, p)
		if err != nil {
			log.Fatal(err)
		}
		pairs = append(pairs, tp)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(ln.Addr().String())
	if *tunnel {
		tunnelFault = *tunFlt
		tunnelRelay = *tunRly
		log.Fatal(serveTunnel(ln, *tunRoot, *tlsCert, *tlsKey))
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		n := atomic.AddInt64(&conns, 1)
		go func() {
			defer c.Close()
			if err := serve(c, n); err != nil {
				logf("conn %d error %v", n, err)
			}
		}()
	}
}

func expand(prk []byte, info string) []byte {
	out := make([]byte, 32)
	io.ReadFull(hkdf.Expand(sha256.New, prk, []byte(info)), out)
	return out
}

// skipLegacyHeader drops one HTTP request header at the start, if any.
func skipLegacyHeader(c net.Conn) (net.Conn, error) {
	head := make([]byte, 0, 4096)
	buf := make([]byte, 4096)
	for len(head) < 8 {
		n, err := c.Read(buf)
		head = append(head, buf[:n]...)
		if err != nil {
			return nil, err
		}
	}
	if !bytes.HasPrefix(head, []byte("GET ")) && !bytes.HasPrefix(head, []byte("POST ")) {
		return &prefixConn{c, head}, nil
	}
	for {
		if i := bytes.Index(head, []byte("\r\n\r\n")); i >= 0 {
			logf("legacy header %q", strings.SplitN(string(head[:i]), "\r\n", 2)[0])
			return &prefixConn{c, head[i+4:]}, nil
		}
		if len(head) > 16384 {
			return nil, errors.New("header too long")
		}
		n, err := c.Read(buf)
		head = append(head, buf[:n]...)
		if err != nil {
			return nil, err
		}
	}
}

// pickTable finds the table whose uplink decodes into a first record that
// opens under the pre-shared keys.
func pickTable(c net.Conn, c2s []byte) (*tablePair, net.Conn, error) {
	var raw []byte
	buf := make([]byte, 4096)
	for len(raw) < 1<<16 {
		n, err := c.Read(buf)
		raw = append(raw, buf[:n]...)
		for _, tp := range pairs {
			dec, derr := io.ReadAll(&hintReader{r: bytes.NewReader(raw), t: tp.up})
			if derr != nil || len(dec) < 6 {
				continue
			}
			if *method == "none" {
				if string(dec[:3]) == "kip" {
					return tp, &prefixConn{c, raw}, nil
				}
				continue
			}
			l := int(binary.BigEndian.Uint16(dec))
			if len(dec) < 2+l {
				continue
			}
			probe := &record{r: bytes.NewReader(dec), method: *method}
			probe.reset(nil, c2s)
			one := make([]byte, 1)
			if _, err := probe.Read(one); err == nil {
				return tp, &prefixConn{c, raw}, nil
			}
		}
		if err != nil {
			return nil, nil, err
		}
	}
	return nil, nil, errors.New("no table matches")
}

type duplex struct {
	io.Reader
	io.Writer
}

func readKIP(r io.Reader) (byte, []byte, error) {
	var h [6]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return 0, nil, err
	}
	if string(h[:3]) != "kip" {
		return 0, nil, errors.New("bad magic")
	}
	p := make([]byte, binary.BigEndian.Uint16(h[4:]))
	_, err := io.ReadFull(r, p)
	return h[3], p, err
}

func writeKIP(w io.Writer, t byte, p []byte) error {
	h := []byte{'k', 'i', 'p', t, 0, 0}
	binary.BigEndian.PutUint16(h[4:], uint16(len(p)))
	if _, err := w.Write(h); err != nil {
		return err
	}
	if len(p) > 0 {
		_, err := w.Write(p)
		return err
	}
	return nil
}

func serve(raw net.Conn, n int64) error {
	c, err := skipLegacyHeader(raw)
	if err != nil {
		return err
	}
	rec, tp, err := openRecord(c, raw, n)
	if err != nil || rec == nil {
		return err
	}
	keys, err := serverHello(rec, tp, n, *fault)
	if err != nil || keys == nil {
		return err
	}
	rec.reset(keys[0], keys[1])
	return serveCommands(rec, n)
}

// openRecord finds the client's table on c (reading what the client sent
// on raw) and builds the record layer under the seed's keys: hints in,
// hints or the packed form out to raw.
func openRecord(c, raw net.Conn, n int64) (*record, *tablePair, error) {
	psk := sha256.Sum256([]byte(*seed))
	c2s, s2c := expand(psk[:], "sudoku-psk-c2s"), expand(psk[:], "sudoku-psk-s2c")
	tp, c, err := pickTable(c, c2s)
	if err != nil {
		return nil, nil, err
	}
	logf("conn %d table %s/%s hint %08x", n, tp.up.lay.name, tp.down.lay.name, tp.hint)
	rec := sessionRecord(c, raw, tp)
	if *fault == "mapmiss" {
		// Four hint bytes that are no group of the table.
		lay := tp.down.lay
		for a := 0; a < 64; a++ {
			h := [4]byte{lay.encodeGroup[a], lay.encodeGroup[a], lay.encodeGroup[a], lay.encodeGroup[a]}
			if _, ok := tp.down.decode[hintKey(h)]; !ok {
				raw.Write(h[:])
				break
			}
		}
		return nil, nil, errors.New("sent a map miss")
	}
	rec.reset(s2c, c2s)
	return rec, tp, nil
}

// sessionRecord is the record layer over the table pair, keys unset.
func sessionRecord(r io.Reader, w io.Writer, tp *tablePair) *record {
	rng := mrand.New(mrand.NewSource(time.Now().UnixNano()))
	var down io.Writer = &hintWriter{w: w, t: tp.down, pad: *padding, rng: rng}
	if *packed {
		down = &packedWriter{w: w, t: tp.down, pad: *padding, rng: rng}
	}
	return &record{r: &hintReader{r: r, t: tp.up}, w: down, method: *method}
}

// serverHello reads the client hello and answers it; it returns the
// session keys (send, receive), or none when a fault ended the exchange.
func serverHello(rec *record, tp *tablePair, n int64, flt string) (*[2][]byte, error) {
	psk := sha256.Sum256([]byte(*seed))
	typ, hello, err := readKIP(rec)
	if err != nil {
		return nil, fmt.Errorf("client hello: %w", err)
	}
	if typ != 1 || (len(hello) != 68 && len(hello) != 72) {
		return nil, fmt.Errorf("bad client hello type %d len %d", typ, len(hello))
	}
	if len(hello) == 72 && binary.BigEndian.Uint32(hello[68:]) != tp.hint {
		return nil, fmt.Errorf("table hint %08x, table has %08x", binary.BigEndian.Uint32(hello[68:]), tp.hint)
	}
	logf("conn %d hello %d features %d", n, len(hello), binary.BigEndian.Uint32(hello[64:68]))
	nonce := hello[16:32]
	var priv [32]byte
	rand.Read(priv[:])
	pub, _ := curve25519.X25519(priv[:], curve25519.Basepoint)
	shared, err := curve25519.X25519(priv[:], hello[32:64])
	if err != nil {
		return nil, err
	}
	sh := append(append(append([]byte{}, nonce...), pub...), 0, 0, 0, 23)
	switch flt {
	case "hello51":
		sh = sh[:51]
	case "nonce":
		sh[0] ^= 1
	case "flip", "len11", "len12":
		rec.fault = flt
	case "jump9":
		// The hello's header record goes out as usual; its payload record
		// jumps nine epochs ahead of it.
		rec.Write([]byte{'k', 'i', 'p', 2, 0, 52})
		rec.fault = "jump9"
		rec.Write(sh)
		time.Sleep(time.Second)
		return nil, nil
	}
	ht := byte(2)
	if flt == "type16" {
		ht = 16
	}
	if flt == "badmagic" {
		rec.Write([]byte("kix\x02\x00\x34"))
		return nil, nil
	}
	if err := writeKIP(rec, ht, sh); err != nil {
		return nil, err
	}
	ikm := append(append([]byte{}, shared...), nonce...)
	prk := hkdf.Extract(sha256.New, ikm, psk[:])
	return &[2][]byte{expand(prk, "sudoku-session-s2c"), expand(prk, "sudoku-session-c2s")}, nil
}

// earlyState is what an early answer leaves for the session: the table and
// the session keys.
type earlyState struct {
	tp   *tablePair
	keys [2][]byte
}

// memConn reads given bytes and collects what is written: the early
// hello's bytes go through the same table search and record layer as a
// connection's.
type memConn struct {
	r io.Reader
	bytes.Buffer
}

func (m *memConn) Read(p []byte) (int, error)         { return m.r.Read(p) }
func (m *memConn) Close() error                       { return nil }
func (m *memConn) LocalAddr() net.Addr                { return &net.TCPAddr{} }
func (m *memConn) RemoteAddr() net.Addr               { return &net.TCPAddr{} }
func (m *memConn) SetDeadline(t time.Time) error      { return nil }
func (m *memConn) SetReadDeadline(t time.Time) error  { return nil }
func (m *memConn) SetWriteDeadline(t time.Time) error { return nil }

// earlyAnswer runs the server hello on the client hello carried in a
// tunnel's opening request; flt "early-nonce" answers another nonce.
func earlyAnswer(ed []byte, n int64, flt string) ([]byte, *earlyState, error) {
	m := &memConn{r: bytes.NewReader(ed)}
	rec, tp, err := openRecord(m, m, n)
	if err != nil {
		return nil, nil, err
	}
	if flt == "early-nonce" {
		flt = "nonce"
	}
	keys, err := serverHello(rec, tp, n, flt)
	if err != nil || keys == nil {
		return nil, nil, fmt.Errorf("early hello: %v", err)
	}
	logf("conn %d early", n)
	return m.Bytes(), &earlyState{tp: tp, keys: *keys}, nil
}

// serveEarly serves a tunnel whose hello came early: the session's records
// start at once.
func serveEarly(c net.Conn, n int64, st *earlyState) error {
	rec := sessionRecord(c, c, st.tp)
	rec.reset(st.keys[0], st.keys[1])
	return serveCommands(rec, n)
}

func serveCommands(rec *record, n int64) error {
	typ, payload, err := readKIP(rec)
	if err != nil {
		return fmt.Errorf("command: %w", err)
	}
	switch typ {
	case 16:
		dst, err := decodeAddr(bytes.NewReader(payload))
		if err != nil {
			return err
		}
		logf("conn %d open %s", n, dst)
		return relay(rec, dst)
	case 17:
		logf("conn %d mux", n)
		return serveMux(rec, n)
	case 18:
		logf("conn %d uot", n)
		return serveUoT(rec)
	}
	return fmt.Errorf("unknown command %d", typ)
}

func decodeAddr(r io.Reader) (string, error) {
	var t [1]byte
	if _, err := io.ReadFull(r, t[:]); err != nil {
		return "", err
	}
	var host string
	switch t[0] {
	case 1, 4:
		b := make([]byte, 4)
		if t[0] == 4 {
			b = make([]byte, 16)
		}
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("unknown address type %d", t[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, fmt.Sprint(binary.BigEndian.Uint16(p[:]))), nil
}

func encodeAddr(a *net.UDPAddr) []byte {
	ip4 := a.IP.To4()
	var out []byte
	if ip4 != nil {
		out = append([]byte{1}, ip4...)
	} else {
		out = append([]byte{4}, a.IP.To16()...)
	}
	return append(out, byte(a.Port>>8), byte(a.Port))
}

func dialTarget(dst string) (net.Conn, error) {
	if *target != "" {
		dst = *target
	}
	return net.DialTimeout("tcp", dst, 5*time.Second)
}

func relay(rec *record, dst string) error {
	out, err := dialTarget(dst)
	if err != nil {
		return err
	}
	defer out.Close()
	go func() {
		io.Copy(out, rec)
		if tc, ok := out.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
	}()
	if *fault == "eof-record" {
		// An empty record ends the client's stream; what follows is not
		// read by it.
		rec.Write(nil)
	}
	_, err = io.Copy(rec, out)
	return err
}

func serveUoT(rec *record) error {
	pc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return err
	}
	defer pc.Close()
	go func() {
		buf := make([]byte, 65535)
		for {
			n, from, err := pc.ReadFromUDP(buf)
			if err != nil {
				return
			}
			a := encodeAddr(from)
			h := make([]byte, 4)
			binary.BigEndian.PutUint16(h, uint16(len(a)))
			binary.BigEndian.PutUint16(h[2:], uint16(n))
			rec.Write(append(append(h, a...), buf[:n]...))
		}
	}()
	for {
		var h [4]byte
		if _, err := io.ReadFull(rec, h[:]); err != nil {
			return err
		}
		a := make([]byte, binary.BigEndian.Uint16(h[:]))
		p := make([]byte, binary.BigEndian.Uint16(h[2:]))
		if _, err := io.ReadFull(rec, a); err != nil {
			return err
		}
		if _, err := io.ReadFull(rec, p); err != nil {
			return err
		}
		dst, err := decodeAddr(bytes.NewReader(a))
		if err != nil {
			return err
		}
		ua, err := net.ResolveUDPAddr("udp", dst)
		if err != nil {
			continue
		}
		logf("uot datagram %d bytes to %s", len(p), dst)
		pc.WriteToUDP(p, ua)
	}
}
