// A Kestrav server for the tests (wire versions 1 and 2), written from the
// protocol description alone on Go's crypto/tls, Debian's quic-go and
// x/crypto (HKDF, ChaCha20): TLS 1.3 lanes over TCP and QUIC lanes on the
// same port number, each checked by its authentication frame against this
// server's own keying-material exporter; lanes paired by session id; the
// opening read and answered with a setup result; both lane multiplexers
// with their credit windows; Morph under TLS and QUIC.
//
// The protocol constants come from -constants (tests/peers/kestravpeer/
// test-constants.txt: test values, shared with the test build).
//
// Switches: -refuse tcp|udp (that carrier's lanes are closed unanswered, or
// answered with a version negotiation that offers nothing), -result N (answer N instead of dialling), -no-alpn
// (the TLS and QUIC listeners agree on no application protocol), -stall (the
// multiplexers give back no credit), -edge NAME (after READY the down
// lane's multiplexer sends one bad frame: other-flow, overflow,
// data-after-fin, rst, rst-fin, truncated, unknown-kind).
package main

import (
	"bufio"
	"bytes"
	"context"
	cryptorand "crypto/rand"
	"crypto/hmac"
	"crypto/sha256"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"golang.org/x/crypto/chacha20"
	"golang.org/x/crypto/hkdf"
)

var (
	labels       = map[string][]byte{}
	version      int
	authKey      []byte
	morphOn      bool
	morphVersion int
	morphKeys    map[string][]byte
	refuse       string
	result       int
	stall        bool
	edge         string
	alpn         string
)

func loadConstants(path string) {
	f, err := os.Open(path)
	if err != nil {
		log.Fatal(err)
	}
	defer f.Close()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		line := strings.TrimSpace(sc.Text())
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		kv := strings.SplitN(line, "=", 2)
		if len(kv) != 2 {
			log.Fatalf("bad constants line %q", line)
		}
		name, val := strings.TrimSpace(kv[0]), strings.TrimSpace(kv[1])
		if name == "test-values" {
			continue
		}
		b, err := hex.DecodeString(val)
		if err != nil {
			log.Fatalf("bad hex for %s", name)
		}
		labels[name] = b
	}
}

func deriveAuthKey(secret []byte) []byte {
	root := labels["v1-root-label"]
	if version == 2 {
		root = labels["v2-root-label"]
	}
	salt := sha256.Sum256(root)
	out := make([]byte, 32)
	io.ReadFull(hkdf.New(sha256.New, secret, salt[:], labels["expand-label"]), out)
	return out
}

func deriveMorphKeys(material []byte) map[string][]byte {
	prk := hkdf.Extract(sha256.New, material, labels["morph-root-label"])
	keys := map[string][]byte{}
	for _, n := range []string{"c2s", "s2c", "udp-c2s", "udp-s2c", "udp"} {
		k := make([]byte, 32)
		io.ReadFull(hkdf.Expand(sha256.New, prk, labels["morph-"+n+"-label"]), k)
		keys[n] = k
	}
	return keys
}

// ---- Morph ----

type morphTCP struct {
	net.Conn
	r, w *chacha20.Cipher
}

func (m *morphTCP) Read(p []byte) (int, error) {
	n, err := m.Conn.Read(p)
	m.r.XORKeyStream(p[:n], p[:n])
	return n, err
}

func (m *morphTCP) Write(p []byte) (int, error) {
	b := make([]byte, len(p))
	m.w.XORKeyStream(b, p)
	return m.Conn.Write(b)
}

func acceptMorph(c net.Conn) (net.Conn, error) {
	if morphVersion > 1 {
		pre := make([]byte, 64)
		if _, err := io.ReadFull(c, pre); err != nil {
			return nil, err
		}
		kind := "low7"
		for _, b := range pre {
			if b >= 0x80 {
				kind = "full8"
			}
		}
		log.Printf("morph prelude %s", kind)
	}
	nonce := make([]byte, 12)
	if _, err := io.ReadFull(c, nonce); err != nil {
		return nil, err
	}
	r, _ := chacha20.NewUnauthenticatedCipher(morphKeys["c2s"], nonce)
	w, _ := chacha20.NewUnauthenticatedCipher(morphKeys["s2c"], nonce)
	return &morphTCP{c, r, w}, nil
}

type morphUDP struct {
	net.PacketConn
	rk, wk []byte
}

func (m *morphUDP) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 65535)
	for {
		n, a, err := m.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, a, err
		}
		if n <= 12 {
			continue
		}
		c, _ := chacha20.NewUnauthenticatedCipher(m.rk, buf[:12])
		k := copy(p, buf[12:n])
		c.XORKeyStream(p[:k], p[:k])
		return k, a, nil
	}
}

func (m *morphUDP) WriteTo(p []byte, a net.Addr) (int, error) {
	d := make([]byte, 12+len(p))
	randRead(d[:12])
	c, _ := chacha20.NewUnauthenticatedCipher(m.wk, d[:12])
	c.XORKeyStream(d[12:], p)
	if _, err := m.PacketConn.WriteTo(d, a); err != nil {
		return 0, err
	}
	return len(p), nil
}

// ---- lanes ----

type lane struct {
	rw      io.ReadWriteCloser
	carrier byte // 1 TLS, 2 QUIC
	session [16]byte
	flags   byte
	flowID  uint32
	target  []byte
}

func checkAuth(rw io.Reader, ekm []byte, carrier byte) ([16]byte, error) {
	var frame [32]byte
	var sid [16]byte
	if _, err := io.ReadFull(rw, frame[:]); err != nil {
		return sid, err
	}
	copy(sid[:], frame[:16])
	m := hmac.New(sha256.New, authKey)
	m.Write([]byte{carrier})
	m.Write(ekm)
	m.Write(sid[:])
	if !hmac.Equal(m.Sum(nil)[:16], frame[16:]) {
		return sid, errors.New("authentication frame does not match")
	}
	return sid, nil
}

// readOpening reads flags, flow id and (unless this is the down lane of a
// pair) the target.
func readOpening(r io.Reader, l *lane) error {
	var h [5]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return err
	}
	l.flags = h[0]
	l.flowID = binary.BigEndian.Uint32(h[1:])
	if l.flags&0xE0 != 0 {
		return fmt.Errorf("opening flags %#x", l.flags)
	}
	if l.flags&3 == 2 {
		return nil
	}
	var fam [1]byte
	if _, err := io.ReadFull(r, fam[:]); err != nil {
		return err
	}
	var rest []byte
	switch fam[0] {
	case 1:
		rest = make([]byte, 6)
	case 4:
		rest = make([]byte, 18)
	case 3:
		var n [1]byte
		if _, err := io.ReadFull(r, n[:]); err != nil {
			return err
		}
		rest = append([]byte{n[0]}, make([]byte, int(n[0])+2)...)
		if _, err := io.ReadFull(r, rest[1:]); err != nil {
			return err
		}
		l.target = append(fam[:], rest...)
		return nil
	default:
		return fmt.Errorf("target family %d", fam[0])
	}
	if _, err := io.ReadFull(r, rest); err != nil {
		return err
	}
	l.target = append(fam[:], rest...)
	return nil
}

func targetAddr(t []byte) string {
	port := int(binary.BigEndian.Uint16(t[len(t)-2:]))
	switch t[0] {
	case 1:
		return net.JoinHostPort(net.IP(t[1:5]).String(), strconv.Itoa(port))
	case 4:
		return net.JoinHostPort(net.IP(t[1:17]).String(), strconv.Itoa(port))
	default:
		return net.JoinHostPort(string(t[2:2+int(t[1])]), strconv.Itoa(port))
	}
}

// ---- pairing and relaying ----

type pending struct {
	up, down *lane
	done     chan struct{}
}

var (
	pairMu sync.Mutex
	pairs  = map[[16]byte]*pending{}
)

func serveLane(l *lane) {
	role := l.flags & 3
	carriers := fmt.Sprintf("up=%d down=%d", (l.flags>>3)&1, (l.flags>>4)&1)
	log.Printf("opening carrier=%d role=%d packet=%d %s flow=%d target=%x", l.carrier, role, (l.flags>>2)&1,
		carriers, l.flowID, l.target)
	if role == 0 {
		relay(l, l)
		return
	}
	pairMu.Lock()
	p := pairs[l.session]
	if p == nil {
		p = &pending{done: make(chan struct{})}
		pairs[l.session] = p
	}
	if role == 1 {
		p.up = l
	} else {
		p.down = l
	}
	complete := p.up != nil && p.down != nil
	if complete {
		delete(pairs, l.session)
	}
	pairMu.Unlock()
	if complete {
		if p.up.flowID != p.down.flowID {
			log.Printf("pair flow ids differ: %d %d", p.up.flowID, p.down.flowID)
			p.down.rw.Write([]byte{2})
			p.up.rw.Close()
			p.down.rw.Close()
			close(p.done)
			return
		}
		relay(p.up, p.down)
		close(p.done)
		return
	}
	select {
	case <-p.done:
	case <-time.After(10 * time.Second):
		if role == 2 {
			l.rw.Write([]byte{3})
		}
		l.rw.Close()
	}
}

func relay(up, down *lane) {
	if result != 0 {
		down.rw.Write([]byte{byte(result)})
		time.Sleep(200 * time.Millisecond)
		up.rw.Close()
		down.rw.Close()
		return
	}
	if up.flags&4 != 0 {
		packetRelay(up, down)
		return
	}
	t, err := net.DialTimeout("tcp", targetAddr(up.target), 5*time.Second)
	if err != nil {
		log.Printf("dial %s: %v", targetAddr(up.target), err)
		down.rw.Write([]byte{5})
		up.rw.Close()
		down.rw.Close()
		return
	}
	if _, err := down.rw.Write([]byte{0}); err != nil {
		t.Close()
		return
	}
	if edge != "" {
		if m, ok := down.rw.(edgeSender); ok {
			log.Printf("edge %s", edge)
			m.sendEdge(edge)
			time.Sleep(2 * time.Second)
			t.Close()
			up.rw.Close()
			down.rw.Close()
			return
		}
	}
	go func() {
		n, _ := io.Copy(t, up.rw)
		log.Printf("up done %d", n)
		if tc, ok := t.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
	}()
	n, _ := io.Copy(down.rw, t)
	log.Printf("down done %d", n)
	t.Close()
	down.rw.Close()
	if up != down {
		up.rw.Close()
	}
}

type edgeSender interface {
	sendEdge(name string)
}

// ---- accept paths ----

func handleTLS(c net.Conn, cfg *tls.Config) {
	if refuse == "tcp" {
		log.Printf("refused a tcp lane")
		c.Close()
		return
	}
	if morphOn {
		m, err := acceptMorph(c)
		if err != nil {
			log.Printf("morph: %v", err)
			c.Close()
			return
		}
		c = m
	}
	tc := tls.Server(c, cfg)
	tc.SetDeadline(time.Now().Add(10 * time.Second))
	if err := tc.Handshake(); err != nil {
		log.Printf("tls handshake: %v", err)
		c.Close()
		return
	}
	st := tc.ConnectionState()
	ekm, err := st.ExportKeyingMaterial(string(labels["exporter-label"]), nil, 32)
	if err != nil {
		log.Printf("exporter: %v", err)
		tc.Close()
		return
	}
	sid, err := checkAuth(tc, ekm, 1)
	if err != nil {
		log.Printf("tls lane auth failed: %v", err)
		tc.Close()
		return
	}
	log.Printf("tls lane authenticated alpn=%q", st.NegotiatedProtocol)
	var first [1]byte
	if _, err := io.ReadFull(tc, first[:]); err != nil {
		tc.Close()
		return
	}
	l := &lane{carrier: 1, session: sid}
	var r io.Reader = io.MultiReader(bytes.NewReader(first[:]), tc)
	l.rw = tc
	if first[0] == 0xFF {
		log.Printf("mux marker")
		var m io.ReadWriteCloser
		if version == 2 {
			m = newV2Mux(tc)
		} else {
			m = newV1Mux(tc)
		}
		l.rw = m
		r = m
	}
	if err := readOpening(r, l); err != nil {
		log.Printf("opening: %v", err)
		l.rw.Close()
		return
	}
	tc.SetDeadline(time.Time{})
	serveLane(l)
}

func handleQUIC(conn quic.Connection) {
	st, err := conn.AcceptStream(context.Background())
	if err != nil {
		return
	}
	cs := conn.ConnectionState().TLS
	ekm, err := cs.ExportKeyingMaterial(string(labels["exporter-label"]), nil, 32)
	if err != nil {
		log.Printf("quic exporter: %v", err)
		conn.CloseWithError(0, "")
		return
	}
	sid, err := checkAuth(st, ekm, 2)
	if err != nil {
		log.Printf("quic lane auth failed: %v", err)
		conn.CloseWithError(0, "")
		return
	}
	log.Printf("quic lane authenticated alpn=%q datagrams=%v", cs.NegotiatedProtocol, conn.ConnectionState().SupportsDatagrams)
	l := &lane{carrier: 2, session: sid, rw: &quicLane{st, conn}}
	if err := readOpening(st, l); err != nil {
		log.Printf("opening: %v", err)
		conn.CloseWithError(0, "")
		return
	}
	serveLane(l)
}

type quicLane struct {
	quic.Stream
	conn quic.Connection
}

func (q *quicLane) Close() error {
	q.Stream.Close()
	go func() {
		time.Sleep(time.Second)
		q.conn.CloseWithError(0, "")
	}()
	return nil
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "TCP and UDP listen address")
	cert := flag.String("cert", "", "certificate file")
	key := flag.String("key", "", "key file")
	consts := flag.String("constants", "", "protocol constants file")
	secret := flag.String("secret", "", "shared key")
	morphKey := flag.String("morph", "", "Morph key material (Morph on when set)")
	logPath := flag.String("log", "", "log file")
	noALPN := flag.Bool("no-alpn", false, "agree on no application protocol over TLS and QUIC")
	flag.IntVar(&version, "version", 1, "wire version 1, 2 or 3")
	flag.IntVar(&morphVersion, "morph-version", 0, "Morph version (a prelude from 2 on)")
	flag.StringVar(&refuse, "refuse", "", "refuse lanes of this carrier (tcp or udp)")
	flag.IntVar(&result, "result", 0, "setup result to answer instead of dialling")
	flag.BoolVar(&stall, "stall", false, "give back no multiplexer credit")
	flag.StringVar(&edge, "edge", "", "bad multiplexer frame to send after READY")
	flag.StringVar(&alpn, "alpn", "", "application protocol (default kes/1, kv2 or kv3)")
	flag.BoolVar(&v3Silent, "v3-silent", false, "version 3: read the opening and never answer")
	flag.BoolVar(&v3NoDatagrams, "v3-no-datagrams", false, "version 3: offer no QUIC DATAGRAM frames")
	flag.BoolVar(&v3EndStream0, "v3-end-stream0", false, "version 3: end stream 0 of a QUIC packet flow after 300 ms")
	flag.Parse()
	if *logPath != "" {
		f, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			log.Fatal(err)
		}
		log.SetOutput(f)
	}
	loadConstants(*consts)
	if version == 3 {
		if alpn == "" {
			alpn = "kv3"
		}
		kp, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			log.Fatal(err)
		}
		serveV3(*listen, kp, *secret, *morphKey)
		return
	}
	authKey = deriveAuthKey([]byte(*secret))
	if *morphKey != "" {
		morphOn = true
		morphKeys = deriveMorphKeys([]byte(*morphKey))
	}
	if alpn == "" {
		alpn = "kes/1"
		if version == 2 {
			alpn = "kv2"
		}
	}
	kp, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	tlsCfg := &tls.Config{Certificates: []tls.Certificate{kp}, MinVersion: tls.VersionTLS13, NextProtos: []string{alpn}}
	if *noALPN {
		tlsCfg.NextProtos = nil
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	if refuse != "udp" {
		pc, err := net.ListenPacket("udp", ln.Addr().String())
		if err != nil {
			log.Fatal(err)
		}
		var qpc net.PacketConn = pc
		if morphOn {
			rk, wk := morphKeys["udp"], morphKeys["udp"]
			if morphVersion == 2 {
				rk, wk = morphKeys["udp-c2s"], morphKeys["udp-s2c"]
			}
			qpc = &morphUDP{pc, rk, wk}
		}
		qcfg := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 60 * time.Second,
			MaxStreamReceiveWindow: 16 << 20, MaxConnectionReceiveWindow: 32 << 20}
		qtls := &tls.Config{Certificates: []tls.Certificate{kp}, MinVersion: tls.VersionTLS13, NextProtos: []string{alpn}}
		if *noALPN {
			qtls.NextProtos = nil
		}
		ql, err := quic.Listen(qpc, qtls, qcfg)
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			for {
				c, err := ql.Accept(context.Background())
				if err != nil {
					return
				}
				go handleQUIC(c)
			}
		}()
	} else {
		go refuseQUIC(ln.Addr().String())
	}
	log.Printf("listening on %s", ln.Addr())
	acceptEach(ln, func(c net.Conn) { handleTLS(c, tlsCfg) })
}

// Answers every long-header packet with a version negotiation that offers
// no version the client speaks: a QUIC lane is refused at once, as a TLS
// lane is by -refuse tcp, and not by silence, which would leave a carrier
// fallback to the client's timer.
func refuseQUIC(addr string) {
	pc, err := net.ListenPacket("udp", addr)
	if err != nil {
		log.Fatal(err)
	}
	buf := make([]byte, 2048)
	for {
		n, from, err := pc.ReadFrom(buf)
		if err != nil {
			return
		}
		p := buf[:n]
		if n < 7 || p[0]&0x80 == 0 {
			continue
		}
		dcidLen := int(p[5])
		if n < 7+dcidLen {
			continue
		}
		dcid := p[6 : 6+dcidLen]
		scidLen := int(p[6+dcidLen])
		if n < 7+dcidLen+scidLen {
			continue
		}
		scid := p[7+dcidLen : 7+dcidLen+scidLen]
		vn := []byte{0x80 | byte(n), 0, 0, 0, 0, byte(len(scid))}
		vn = append(vn, scid...)
		vn = append(vn, byte(len(dcid)))
		vn = append(vn, dcid...)
		vn = append(vn, 0x1a, 0x2a, 0x3a, 0x4a)
		log.Printf("refused a quic lane")
		pc.WriteTo(vn, from)
	}
}

func randRead(b []byte) {
	if _, err := cryptorand.Read(b); err != nil {
		panic(err)
	}
}
