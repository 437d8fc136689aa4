// A TUIC server for the tests, built offline from Debian's quic-go and
// BLAKE3 packages and written from the protocol description alone. One
// server speaks versions 4 and 5 (by each command's version byte):
// authentication (v5: the TLS exporter labelled with the UUID bytes and the
// password as context; v4: BLAKE3 of the token text), Connect streams
// relayed to TCP (or, for the UDP-over-TCP placeholder hosts, to -uot1 /
// -uot2), UDP associations in the native (datagrams, with reassembly of
// fragments) and the quic (one stream per packet) modes, Dissociate.
// It logs what the tests count: connections, Connects (and whether they
// came before the handshake completed), fragments, dissociations.
//
// Fault modes (-fault): "noresponse" (v4: never answers a Connect),
// "refuse" (v4: answers every Connect with failure), "hostile" (answers
// each UDP packet after sending unknown commands, truncated commands, a
// flood of fragments of packets it never completes, a fragment id beyond
// the fragment count and a zero-length domain).
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"lukechampine.com/blake3"
)

var (
	users = map[[16]byte]string{}
	token [32]byte
	fault string
	uot1  string
	uot2  string
	frag  int
)

type addr struct {
	typ  byte
	host string
	port uint16
}

func (a addr) String() string { return net.JoinHostPort(a.host, fmt.Sprint(a.port)) }

func readAddr(r io.Reader, ver byte) (addr, error) {
	var a addr
	b := make([]byte, 1)
	if _, err := io.ReadFull(r, b); err != nil {
		return a, err
	}
	a.typ = b[0]
	switch a.typ {
	case 0:
		if _, err := io.ReadFull(r, b); err != nil {
			return a, err
		}
		n := make([]byte, b[0])
		if _, err := io.ReadFull(r, n); err != nil {
			return a, err
		}
		a.host = string(n)
	case 1, 2:
		n := 4
		if a.typ == 2 {
			n = 16
		}
		ip := make([]byte, n)
		if _, err := io.ReadFull(r, ip); err != nil {
			return a, err
		}
		a.host = net.IP(ip).String()
	case 0xFF:
		if ver == 5 {
			return a, nil
		}
	}
	p := make([]byte, 2)
	if _, err := io.ReadFull(r, p); err != nil {
		return a, err
	}
	a.port = binary.BigEndian.Uint16(p)
	return a, nil
}

func writeAddr(w *bytes.Buffer, a *net.UDPAddr) {
	if ip4 := a.IP.To4(); ip4 != nil {
		w.WriteByte(1)
		w.Write(ip4)
	} else {
		w.WriteByte(2)
		w.Write(a.IP.To16())
	}
	binary.Write(w, binary.BigEndian, uint16(a.Port))
}

type conn struct {
	q        quic.EarlyConnection
	authed   chan struct{}
	authOnce sync.Once
	mu       sync.Mutex
	assocs   map[uint32]*assoc
	bags     map[uint32]map[uint16][][]byte
}

type assoc struct {
	id   uint32
	ver  byte
	udp  *net.UDPConn
	quic bool
}

func (c *conn) waitAuth() bool {
	select {
	case <-c.authed:
		return true
	// Generous: the client authenticates from a task of its own, which a
	// loaded machine under the sanitizers may start late.
	case <-time.After(15 * time.Second):
		log.Printf("no authentication in time")
		c.q.CloseWithError(1, "authentication timeout")
		return false
	case <-c.q.Context().Done():
		return false
	}
}

func (c *conn) authenticate(r io.Reader, ver byte) {
	if ver == 5 {
		b := make([]byte, 48)
		if _, err := io.ReadFull(r, b); err != nil {
			return
		}
		var id [16]byte
		copy(id[:], b[:16])
		pw, ok := users[id]
		<-c.q.HandshakeComplete().Done()
		st := c.q.ConnectionState().TLS
		want, err := st.ExportKeyingMaterial(string(id[:]), []byte(pw), 32)
		if !ok || err != nil || !bytes.Equal(want, b[16:]) {
			log.Printf("authentication failed (v5)")
			c.q.CloseWithError(0x100, "authentication failed")
			return
		}
	} else {
		b := make([]byte, 32)
		if _, err := io.ReadFull(r, b); err != nil {
			return
		}
		if !bytes.Equal(b, token[:]) {
			log.Printf("authentication failed (v4)")
			c.q.CloseWithError(0x100, "authentication failed")
			return
		}
	}
	log.Printf("authenticated v%d", ver)
	c.authOnce.Do(func() { close(c.authed) })
}

func (c *conn) serveConnect(s quic.Stream, early bool) {
	head := make([]byte, 2)
	if _, err := io.ReadFull(s, head); err != nil || head[1] != 1 {
		s.CancelRead(1)
		s.Close()
		return
	}
	ver := head[0]
	a, err := readAddr(s, ver)
	if err != nil {
		s.Close()
		return
	}
	<-c.q.HandshakeComplete().Done()
	log.Printf("connect v%d %s early=%v 0rtt=%v", ver, a, early, c.q.ConnectionState().TLS.Used0RTT)
	if !c.waitAuth() {
		return
	}
	target := a.String()
	switch a.host {
	case "sp.v1.udp-over-tcp.arpa":
		target = uot1
	case "sp.v2.udp-over-tcp.arpa":
		target = uot2
	}
	if ver == 4 && fault == "noresponse" {
		time.Sleep(time.Minute)
		s.Close()
		return
	}
	var t net.Conn
	if !(ver == 4 && fault == "refuse") {
		t, err = net.DialTimeout("tcp", target, 5*time.Second)
	} else {
		err = errors.New("refused by fault mode")
	}
	if ver == 4 {
		rep := byte(0)
		if err != nil {
			rep = 0xFF
		}
		s.Write([]byte{4, 0xFF, rep})
	}
	if err != nil {
		log.Printf("connect to %s failed: %v", target, err)
		s.Close()
		return
	}
	go func() {
		io.Copy(t, s)
		t.(*net.TCPConn).CloseWrite()
	}()
	io.Copy(s, t)
	s.Close()
	t.Close()
}

// serveCommand handles one command from a datagram or a unidirectional stream.
func (c *conn) serveCommand(r io.Reader, fromStream bool) {
	head := make([]byte, 2)
	if _, err := io.ReadFull(r, head); err != nil {
		return
	}
	ver, typ := head[0], head[1]
	switch typ {
	case 0:
		c.authenticate(r, ver)
	case 2:
		var id uint32
		var pktID uint16
		var total, fid byte = 1, 0
		var size uint16
		if ver == 5 {
			var f struct {
				Assoc, Pkt  uint16
				Total, Frag byte
				Size        uint16
			}
			if binary.Read(r, binary.BigEndian, &f) != nil {
				return
			}
			id, pktID, total, fid, size = uint32(f.Assoc), f.Pkt, f.Total, f.Frag, f.Size
		} else {
			var f struct {
				Assoc uint32
				Len   uint16
			}
			if binary.Read(r, binary.BigEndian, &f) != nil {
				return
			}
			id, size = f.Assoc, f.Len
		}
		a, err := readAddr(r, ver)
		if err != nil {
			return
		}
		data := make([]byte, size)
		if _, err := io.ReadFull(r, data); err != nil {
			return
		}
		if !c.waitAuth() {
			return
		}
		if total > 1 {
			log.Printf("fragment assoc=%d pkt=%d total=%d id=%d size=%d", id, pktID, total, fid, size)
			data, a = c.reassemble(id, pktID, total, fid, data, a)
			if data == nil {
				return
			}
		}
		c.relay(id, ver, fromStream, a, data)
	case 3:
		var id uint32
		if ver == 5 {
			var v uint16
			if binary.Read(r, binary.BigEndian, &v) != nil {
				return
			}
			id = uint32(v)
		} else if binary.Read(r, binary.BigEndian, &id) != nil {
			return
		}
		log.Printf("dissociate v%d assoc=%d", ver, id)
		c.mu.Lock()
		if as := c.assocs[id]; as != nil {
			as.udp.Close()
			delete(c.assocs, id)
		}
		c.mu.Unlock()
	}
}

var firstAddr = map[string]addr{}
var firstMu sync.Mutex

func (c *conn) reassemble(id uint32, pkt uint16, total, fid byte, data []byte, a addr) ([]byte, addr) {
	c.mu.Lock()
	defer c.mu.Unlock()
	key := fmt.Sprintf("%p/%d/%d", c, id, pkt)
	if fid == 0 {
		firstMu.Lock()
		firstAddr[key] = a
		firstMu.Unlock()
	}
	m := c.bags[id]
	if m == nil {
		m = map[uint16][][]byte{}
		c.bags[id] = m
	}
	bag := m[pkt]
	if len(bag) != int(total) {
		bag = make([][]byte, total)
		m[pkt] = bag
	}
	if fid >= total {
		return nil, a
	}
	bag[fid] = data
	var all []byte
	for _, f := range bag {
		if f == nil {
			return nil, a
		}
		all = append(all, f...)
	}
	delete(m, pkt)
	firstMu.Lock()
	first := firstAddr[key]
	delete(firstAddr, key)
	firstMu.Unlock()
	return all, first
}

func (c *conn) relay(id uint32, ver byte, quicMode bool, a addr, data []byte) {
	c.mu.Lock()
	as := c.assocs[id]
	if as == nil {
		u, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
		if err != nil {
			c.mu.Unlock()
			return
		}
		as = &assoc{id: id, ver: ver, udp: u, quic: quicMode}
		c.assocs[id] = as
		go c.back(as)
	}
	c.mu.Unlock()
	to, err := net.ResolveUDPAddr("udp", a.String())
	if err != nil {
		return
	}
	as.udp.WriteTo(data, to)
}

// back sends what the association's socket receives to the client.
func (c *conn) back(as *assoc) {
	buf := make([]byte, 65535)
	var pkt uint16
	for {
		n, from, err := as.udp.ReadFromUDP(buf)
		if err != nil {
			return
		}
		if fault == "hostile" {
			c.hostile(as)
		}
		pkt++
		data := buf[:n]
		if as.ver == 4 {
			var b bytes.Buffer
			b.Write([]byte{4, 2})
			binary.Write(&b, binary.BigEndian, as.id)
			binary.Write(&b, binary.BigEndian, uint16(n))
			writeAddr(&b, from)
			b.Write(data)
			c.send(as, b.Bytes())
			continue
		}
		chunks := [][]byte{data}
		if !as.quic && n > frag {
			chunks = nil
			for off := 0; off < n; off += frag {
				end := off + frag
				if end > n {
					end = n
				}
				chunks = append(chunks, data[off:end])
			}
		}
		for i, ch := range chunks {
			var b bytes.Buffer
			b.Write([]byte{5, 2})
			binary.Write(&b, binary.BigEndian, uint16(as.id))
			binary.Write(&b, binary.BigEndian, pkt)
			b.Write([]byte{byte(len(chunks)), byte(i)})
			binary.Write(&b, binary.BigEndian, uint16(len(ch)))
			if i == 0 {
				writeAddr(&b, from)
			} else {
				b.WriteByte(0xFF)
			}
			b.Write(ch)
			c.send(as, b.Bytes())
		}
	}
}

func (c *conn) send(as *assoc, b []byte) {
	if !as.quic {
		if err := c.q.SendMessage(b); err != nil {
			log.Printf("send datagram: %v", err)
		}
		return
	}
	s, err := c.q.OpenUniStreamSync(context.Background())
	if err != nil {
		return
	}
	s.Write(b)
	s.Close()
}

// hostile sends what a broken or malicious server might.
func (c *conn) hostile(as *assoc) {
	id := uint16(as.id)
	v := as.ver
	msgs := [][]byte{
		{v, 0x09},                // unknown command
		{v, 0x02, byte(id >> 8)}, // truncated packet
		{v, 0x02, byte(id >> 8), byte(id), 0, 1, 2, 5, 0, 1, 0xFF, 0xAA},        // fragment id beyond total
		{v, 0x02, byte(id >> 8), byte(id), 0, 2, 1, 0, 0, 1, 0, 0, 0, 53, 0xAA}, // zero-length domain
	}
	// More than a client keeps partial packets of, fewer than its
	// transport queues datagrams of.
	for p := 0; p < 90; p++ {
		// First fragments of packets that never complete.
		var b bytes.Buffer
		b.Write([]byte{v, 2, byte(id >> 8), byte(id), 0x80 | byte(p>>8), byte(p), 3, 0})
		binary.Write(&b, binary.BigEndian, uint16(1000))
		b.Write([]byte{1, 127, 0, 0, 1, 0, 53})
		b.Write(make([]byte, 1000))
		msgs = append(msgs, b.Bytes())
	}
	for _, m := range msgs {
		if as.quic {
			if s, err := c.q.OpenUniStreamSync(context.Background()); err == nil {
				s.Write(m)
				s.Close()
			}
		} else {
			c.q.SendMessage(m)
		}
	}
}

func serve(q quic.EarlyConnection) {
	log.Printf("connection from %s", q.RemoteAddr())
	c := &conn{q: q, authed: make(chan struct{}), assocs: map[uint32]*assoc{}, bags: map[uint32]map[uint16][][]byte{}}
	go func() {
		for {
			s, err := q.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			go c.serveCommand(s, true)
		}
	}()
	go func() {
		for {
			m, err := q.ReceiveMessage()
			if err != nil {
				return
			}
			go c.serveCommand(bytes.NewReader(m), false)
		}
	}()
	go func() {
		// Heartbeats, which the client must take and ignore.
		for {
			select {
			case <-q.Context().Done():
				return
			case <-time.After(500 * time.Millisecond):
				q.SendMessage([]byte{5, 4})
			}
		}
	}()
	for {
		s, err := q.AcceptStream(context.Background())
		if err != nil {
			log.Printf("connection ended: %v", err)
			c.mu.Lock()
			for _, as := range c.assocs {
				as.udp.Close()
			}
			c.mu.Unlock()
			return
		}
		early := true
		select {
		case <-q.HandshakeComplete().Done():
			early = false
		default:
		}
		go c.serveConnect(s, early)
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address")
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	userList := flag.String("users", "", "uuid:password,...")
	tok := flag.String("token", "", "version 4 token")
	flag.StringVar(&fault, "fault", "", "fault mode")
	flag.StringVar(&uot1, "uot1", "", "UDP-over-TCP v1 server")
	flag.StringVar(&uot2, "uot2", "", "UDP-over-TCP v2 server")
	flag.IntVar(&frag, "frag", 1170, "fragment size of answers")
	flag.Parse()
	for _, u := range strings.Split(*userList, ",") {
		if u == "" {
			continue
		}
		i := strings.Index(u, ":")
		raw, err := hex.DecodeString(strings.ReplaceAll(u[:i], "-", ""))
		if err != nil || len(raw) != 16 {
			log.Fatalf("uuid %s: %v", u[:i], err)
		}
		var id [16]byte
		copy(id[:], raw)
		users[id] = u[i+1:]
	}
	token = blake3.Sum256([]byte(*tok))
	kp, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	tc := &tls.Config{Certificates: []tls.Certificate{kp}, NextProtos: []string{"h3"}, MinVersion: tls.VersionTLS13}
	qc := &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 1000, MaxIncomingUniStreams: 1000,
		MaxIdleTimeout: 30 * time.Second}
	ln, err := quic.ListenAddrEarly(*listen, tc, qc)
	if err != nil {
		log.Fatal(err)
	}
	log.Printf("listening on %s", ln.Addr())
	for {
		q, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go serve(q)
	}
}
