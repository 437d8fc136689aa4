// The UDP underlay of the Go peer's server mode, written from the protocol
// description: one segment per datagram, each datagram its own nonce
// (metadata and payload sealed under it), an exact length check, and a
// reliable stream per session made of acknowledgements (unAckSeq and
// windowSize) and a plain retransmission timer of its own.
//
// Datagram: nonce(24) | sealed metadata(48) | prefix (data/ack only) |
// sealed payload (payloadLen+16, when payloadLen > 0) | suffix.
package main

import (
	"crypto/cipher"
	"crypto/rand"
	"encoding/binary"
	"fmt"
	"net"
	"os"
	"sync"
	"time"

	"golang.org/x/crypto/chacha20poly1305"
)

const (
	udpFragment   = 1200
	udpRecvWindow = 4096
	udpMaxFlight  = 96
	udpTick       = 20 * time.Millisecond
	udpMaxTries   = 40
)

type udpServer struct {
	cfg   *serverConfig
	conn  *net.UDPConn
	other *net.UDPConn // the second socket of the fault flags
	mu    sync.Mutex
	peers map[string]*udpPeer
	// datagrams dropped by the checks, for the log
	dropped int
}

type udpPeer struct {
	addr     *net.UDPAddr
	aead     cipher.AEAD
	user     string
	sessions map[uint32]*udpSess
}

type udpPending struct {
	typ      byte
	status   byte
	fragment byte
	payload  []byte
	sentAt   time.Time
	tries    int
}

type udpSess struct {
	srv    *udpServer
	peer   *udpPeer
	id     uint32
	client bool // the client role: sends types 6 and 8, receives 3, 7, 9
	// what the session hands on: the responder's input (server) or the
	// SOCKS5 connection (client), and its end
	deliver func([]byte)
	end     func()

	mu         sync.Mutex
	cond       *sync.Cond
	nextSend   uint32
	unacked    map[uint32]*udpPending
	nextRecv   uint32
	recvBuf    map[uint32][]byte // seq -> metadata type + payload
	peerWindow int
	closed     bool
	closing    bool // the responder is done: retransmit what is in flight, then stop
	silent     bool
	app        *srvSession
}

func (v *udpServer) send(to *net.UDPAddr, b []byte) {
	switch {
	case v.cfg.replyFromOther:
		v.other.WriteToUDP(b, to)
	case v.cfg.copyFromOther:
		v.conn.WriteToUDP(b, to)
		v.other.WriteToUDP(b, to)
	default:
		v.conn.WriteToUDP(b, to)
	}
}

// seal builds one datagram under a fresh nonce carrying the user's hint.
func (p *udpPeer) seal(md, payload []byte, prefix, suffix int) []byte {
	nonce := make([]byte, 24)
	rand.Read(nonce)
	copy(nonce[20:], userHint(p.user, nonce))
	b := p.aead.Seal(append([]byte{}, nonce...), nonce, md, nil)
	b = append(b, padding(prefix)...)
	if len(payload) > 0 {
		b = p.aead.Seal(b, nonce, payload, nil)
	}
	return append(b, padding(suffix)...)
}

func minuteNow(cfg *serverConfig) uint32 { return uint32(cfg.nowMs() / 1000 / 60) }

// datagram of a pending segment; data and acks carry the current unAckSeq.
func (s *udpSess) datagram(seq uint32, p *udpPending) []byte {
	md := make([]byte, 32)
	md[0] = p.typ
	binary.BigEndian.PutUint32(md[2:], minuteNow(s.srv.cfg))
	binary.BigEndian.PutUint32(md[6:], s.id)
	binary.BigEndian.PutUint32(md[10:], seq)
	suffix := smallLen()
	if p.typ <= 5 {
		md[14] = p.status
		binary.BigEndian.PutUint16(md[15:], uint16(len(p.payload)))
		md[17] = byte(suffix)
		return s.peer.seal(md, p.payload, 0, suffix)
	}
	prefix := smallLen()
	binary.BigEndian.PutUint32(md[14:], s.nextRecv)
	window := udpRecvWindow - len(s.recvBuf)
	if window < 0 {
		window = 0
	}
	binary.BigEndian.PutUint16(md[18:], uint16(window))
	md[20] = p.fragment
	md[21] = byte(prefix)
	binary.BigEndian.PutUint16(md[22:], uint16(len(p.payload)))
	md[24] = byte(suffix)
	return s.peer.seal(md, p.payload, prefix, suffix)
}

// queue sends one segment reliably; data waits while too much is in flight
// (session segments never wait: the read loop sends them and must go on to
// read the acknowledgements). Called without s.mu.
func (s *udpSess) queue(p *udpPending) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	for p.typ >= 6 && !s.closed && (len(s.unacked) >= udpMaxFlight || len(s.unacked) >= s.peerWindow) {
		s.cond.Wait()
	}
	if s.closed {
		return fmt.Errorf("session %d is closed", s.id)
	}
	if s.silent {
		return nil
	}
	seq := s.nextSend
	s.nextSend++
	p.sentAt = time.Now()
	p.tries = 1
	s.unacked[seq] = p
	s.srv.send(s.peer.addr, s.datagram(seq, p))
	return nil
}

func (s *udpSess) writeData(id, _ uint32, payload []byte) error {
	n := (len(payload) + udpFragment - 1) / udpFragment
	for i := 0; i < n; i++ {
		end := (i + 1) * udpFragment
		if end > len(payload) {
			end = len(payload)
		}
		chunk := append([]byte{}, payload[i*udpFragment:end]...)
		typ := byte(7)
		if s.client {
			typ = 6
		}
		if err := s.queue(&udpPending{typ: typ, fragment: byte(n - 1 - i), payload: chunk}); err != nil {
			return err
		}
	}
	return nil
}

func (s *udpSess) writeSession(typ byte, id, _ uint32, status byte, payload []byte) error {
	return s.queue(&udpPending{typ: typ, status: status, payload: payload})
}

// sendAckLocked: acknowledgements take no sequence number of their own.
func (s *udpSess) sendAckLocked() {
	if s.silent {
		return
	}
	seq := uint32(0)
	if s.nextSend > 0 {
		seq = s.nextSend - 1
	}
	typ := byte(9)
	if s.client {
		typ = 8
	}
	s.srv.send(s.peer.addr, s.datagram(seq, &udpPending{typ: typ}))
}

// ackBelowLocked drops every segment the peer has received in order.
func (s *udpSess) ackBelowLocked(u uint32, window int) {
	for q := range s.unacked {
		if q < u {
			delete(s.unacked, q)
		}
	}
	s.peerWindow = window
	s.cond.Broadcast()
}

func (s *udpSess) retransmitLoop() {
	t := time.NewTicker(udpTick)
	defer t.Stop()
	for range t.C {
		s.mu.Lock()
		if s.closing && len(s.unacked) == 0 {
			s.closeLocked()
		}
		if s.closed {
			s.mu.Unlock()
			s.srv.mu.Lock()
			delete(s.peer.sessions, s.id)
			s.srv.mu.Unlock()
			return
		}
		now := time.Now()
		for q, p := range s.unacked {
			rto := 100 * time.Millisecond << uint(p.tries-1)
			if rto > 2*time.Second || rto <= 0 {
				rto = 2 * time.Second
			}
			if now.Sub(p.sentAt) < rto {
				continue
			}
			if p.tries >= udpMaxTries {
				fmt.Fprintf(os.Stderr, "mierupeer udp: session %d: segment %d unacknowledged after %d tries: closing\n", s.id, q, p.tries)
				s.closeLocked()
				break
			}
			p.tries++
			p.sentAt = now
			s.srv.send(s.peer.addr, s.datagram(q, p))
		}
		s.mu.Unlock()
	}
}

func (s *udpSess) closeLocked() {
	if s.closed {
		return
	}
	s.closed = true
	s.cond.Broadcast()
}

// input handles one data or session segment of this session, then
// acknowledges. In-order segments are handed to the responder outside
// the lock.
func (s *udpSess) input(typ byte, seq uint32, md, payload []byte) {
	s.mu.Lock()
	if typ >= 6 {
		s.ackBelowLocked(binary.BigEndian.Uint32(md[14:]), int(binary.BigEndian.Uint16(md[18:])))
	}
	if seq >= s.nextRecv && len(s.recvBuf) < udpRecvWindow {
		s.recvBuf[seq] = append([]byte{typ}, payload...)
	}
	var ready [][]byte
	for {
		b, ok := s.recvBuf[s.nextRecv]
		if !ok {
			break
		}
		delete(s.recvBuf, s.nextRecv)
		s.nextRecv++
		ready = append(ready, b)
	}
	s.sendAckLocked()
	s.mu.Unlock()
	for _, b := range ready {
		switch b[0] {
		case 2:
			s.writeSession(3, s.id, 0, 0, nil)
			if s.srv.cfg.silentAfterOpen {
				s.mu.Lock()
				s.silent = true
				s.mu.Unlock()
			}
			s.deliver(b[1:])
		case 3:
			// the client's session is open
		case 6, 7, 10, 11:
			s.deliver(b[1:])
		case 4:
			s.writeSession(5, s.id, 0, 0, nil)
			s.end()
		case 5:
			s.end()
		}
		if b[0] == 4 || b[0] == 5 {
			// The client has received everything before its close and
			// acknowledges nothing more.
			s.mu.Lock()
			s.closeLocked()
			s.mu.Unlock()
		}
	}
}

// open tries every user's keys of three epochs on the metadata.
func (v *udpServer) open(from *net.UDPAddr, d []byte) (*udpPeer, []byte) {
	nonce := d[:24]
	v.mu.Lock()
	p := v.peers[from.String()]
	v.mu.Unlock()
	if p != nil {
		if md, err := p.aead.Open(nil, nonce, d[24:72], nil); err == nil {
			return p, md
		}
	}
	for name, pw := range v.cfg.users {
		for _, key := range epochKeys(hashedPassword(name, pw), v.cfg.nowMs()) {
			aead, _ := chacha20poly1305.NewX(key)
			md, err := aead.Open(nil, nonce, d[24:72], nil)
			if err != nil {
				continue
			}
			np := &udpPeer{addr: from, aead: aead, user: name, sessions: map[uint32]*udpSess{}}
			if p != nil {
				np.sessions = p.sessions
			}
			v.mu.Lock()
			v.peers[from.String()] = np
			v.mu.Unlock()
			return np, md
		}
	}
	return nil, nil
}

func (v *udpServer) drop(why string) {
	v.dropped++
	fmt.Fprintln(os.Stderr, "mierupeer udp: dropped:", why)
}

// openPayload checks the datagram's exact length against its metadata
// and opens the payload under the datagram's nonce.
func (v *udpServer) openPayload(aead cipher.AEAD, d, md []byte) ([]byte, bool) {
	typ := md[0]
	rest := d[72:]
	var prefix, payloadLen, suffix int
	if typ <= 5 {
		payloadLen, suffix = int(binary.BigEndian.Uint16(md[15:])), int(md[17])
	} else {
		prefix, payloadLen, suffix = int(md[21]), int(binary.BigEndian.Uint16(md[22:])), int(md[24])
	}
	sealed := 0
	if payloadLen > 0 {
		sealed = payloadLen + 16
	}
	if len(rest) != prefix+sealed+suffix {
		v.drop(fmt.Sprintf("length %d, want %d", len(d), 72+prefix+sealed+suffix))
		return nil, false
	}
	var payload []byte
	if sealed > 0 {
		region := rest[prefix : prefix+sealed]
		if typ == 10 || typ == 11 {
			mode, mask := int(md[1]), binary.BigEndian.Uint32(md[25:])
			extracted, rot := int(binary.BigEndian.Uint16(md[29:])), int(md[31])
			dec, err := leDecode(region[:payloadLen], extracted, mode, mask, rot)
			if err != nil {
				v.drop(err.Error())
				return nil, false
			}
			region = append(dec, region[payloadLen:]...)
		}
		var err error
		if payload, err = aead.Open(nil, d[:24], region, nil); err != nil {
			v.drop("payload does not open")
			return nil, false
		}
	}
	return payload, true
}

func (v *udpServer) handle(from *net.UDPAddr, d []byte) {
	if len(d) < 72 {
		v.drop("short datagram")
		return
	}
	p, md := v.open(from, d)
	if p == nil {
		v.drop("metadata does not open")
		return
	}
	if _, err := decodeMetadata(md, v.cfg.nowMs()); err != nil {
		v.drop(err.Error())
		return
	}
	payload, ok := v.openPayload(p.aead, d, md)
	if !ok {
		return
	}
	typ := md[0]
	id := binary.BigEndian.Uint32(md[6:])
	seq := binary.BigEndian.Uint32(md[10:])
	v.mu.Lock()
	s := p.sessions[id]
	if s == nil && typ == 2 {
		s = &udpSess{srv: v, peer: p, id: id, unacked: map[uint32]*udpPending{}, recvBuf: map[uint32][]byte{},
			peerWindow: 16}
		s.cond = sync.NewCond(&s.mu)
		s.app = &srvSession{id: id, w: s, cfg: v.cfg}
		s.deliver = s.app.input
		s.end = func() { s.app.close(false) }
		s.app.forget = func() {
			s.mu.Lock()
			s.closing = true
			s.mu.Unlock()
		}
		p.sessions[id] = s
		go s.retransmitLoop()
	}
	v.mu.Unlock()
	if s == nil {
		if typ == 6 || typ == 10 {
			// Unknown session: ask the client to close it.
			fmt.Fprintf(os.Stderr, "mierupeer udp: data for unknown session %d from %v: asking to close\n", id, from)
			tmp := &udpSess{srv: v, peer: p, id: id}
			v.send(from, tmp.datagram(binary.BigEndian.Uint32(md[14:]), &udpPending{typ: 4}))
		}
		return
	}
	s.mu.Lock()
	silent := s.silent
	s.mu.Unlock()
	if silent {
		return
	}
	switch typ {
	case 2, 4, 5, 6, 10:
		s.input(typ, seq, md, payload)
	case 8:
		s.mu.Lock()
		s.ackBelowLocked(binary.BigEndian.Uint32(md[14:]), int(binary.BigEndian.Uint16(md[18:])))
		s.mu.Unlock()
	default:
		v.drop(fmt.Sprintf("unexpected protocol %d from a client", typ))
	}
}

func serveUDP(cfg *serverConfig, listen string) {
	addr, err := net.ResolveUDPAddr("udp", listen)
	if err != nil {
		fail(err)
	}
	conn, err := net.ListenUDP("udp", addr)
	if err != nil {
		fail(err)
	}
	other, err := net.ListenUDP("udp", &net.UDPAddr{IP: conn.LocalAddr().(*net.UDPAddr).IP})
	if err != nil {
		fail(err)
	}
	v := &udpServer{cfg: cfg, conn: conn, other: other, peers: map[string]*udpPeer{}}
	fmt.Printf("port %d\n", conn.LocalAddr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	buf := make([]byte, 65536)
	for {
		n, from, err := conn.ReadFromUDP(buf)
		if err != nil {
			return
		}
		v.handle(from, append([]byte{}, buf[:n]...))
	}
}

// ---- client role: every SOCKS5 connection becomes one session on a UDP
// underlay of its own; the request rides in the open request.

func udpClientSession(cfg *clientConfig, sc net.Conn) {
	defer sc.Close()
	req, err := readSocksRequest(sc)
	if err != nil {
		return
	}
	server, err := net.ResolveUDPAddr("udp", cfg.server)
	if err != nil {
		return
	}
	conn, err := net.ListenUDP("udp", nil)
	if err != nil {
		return
	}
	defer conn.Close()
	key := epochKeys(hashedPassword(cfg.user, cfg.password), time.Now().UnixMilli())[1]
	aead, _ := chacha20poly1305.NewX(key)
	v := &udpServer{cfg: &serverConfig{}, conn: conn, peers: map[string]*udpPeer{}}
	p := &udpPeer{addr: server, aead: aead, user: cfg.user, sessions: map[uint32]*udpSess{}}
	done := make(chan struct{})
	var once sync.Once
	s := &udpSess{srv: v, peer: p, id: randomID(), client: true, unacked: map[uint32]*udpPending{},
		recvBuf: map[uint32][]byte{}, peerWindow: 16}
	s.cond = sync.NewCond(&s.mu)
	s.deliver = func(b []byte) { sc.Write(b) }
	s.end = func() { once.Do(func() { close(done) }) }
	go s.retransmitLoop()
	go func() {
		buf := make([]byte, 2048)
		for {
			n, from, err := conn.ReadFromUDP(buf)
			if err != nil {
				return
			}
			d := buf[:n]
			if !from.IP.Equal(server.IP) || from.Port != server.Port || n < 72 {
				continue
			}
			md, err := aead.Open(nil, d[:24], d[24:72], nil)
			if err != nil {
				continue
			}
			if _, err := decodeMetadata(md, time.Now().UnixMilli()); err != nil || binary.BigEndian.Uint32(md[6:]) != s.id {
				continue
			}
			payload, ok := v.openPayload(aead, d, md)
			if !ok {
				continue
			}
			switch md[0] {
			case 3, 4, 5, 7, 11:
				s.input(md[0], binary.BigEndian.Uint32(md[10:]), md, payload)
			case 9:
				s.mu.Lock()
				s.ackBelowLocked(binary.BigEndian.Uint32(md[14:]), int(binary.BigEndian.Uint16(md[18:])))
				s.mu.Unlock()
			}
		}
	}()
	if len(req) > 1024 || s.writeSession(2, s.id, 0, 0, req) != nil {
		return
	}
	go func() {
		buf := make([]byte, 16384)
		for {
			n, err := sc.Read(buf)
			if n > 0 && s.writeData(s.id, 0, buf[:n]) != nil {
				return
			}
			if err != nil {
				s.writeSession(4, s.id, 0, 0, nil)
				return
			}
		}
	}()
	<-done
	s.mu.Lock()
	s.closing = true
	s.mu.Unlock()
	if tc, ok := sc.(*net.TCPConn); ok {
		tc.CloseWrite()
	}
	time.Sleep(200 * time.Millisecond)
}
