// Server mode of the Go peer: a Mieru server for TCP underlays, written
// from the protocol description (segment layout, session exchanges, key
// discovery over three epochs, the SOCKS5-form request). Behind the
// handshake it runs a responder of its own: CONNECT dials the destination
// and relays bytes.
//
//	mierupeer serve -listen HOST:PORT -users alice:secret[,bob:pw] [-clock-offset MS] [-reply N] [-slow-ms MS]
//	        [-udp 1 [-silent-after-open 1] [-reply-from-other 1] [-copy-from-other 1]]
//	    prints "port N" once listening and serves until killed; -reply answers
//	    every request with that SOCKS5 reply code, -slow-ms holds the first
//	    bytes from the origin that long; -udp serves the UDP underlay instead
//	    (udp.go)
package main

import (
	"crypto/rand"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/chacha20poly1305"
	"crypto/cipher"
	"crypto/sha256"
)

type serverConfig struct {
	users       map[string]string // name -> password
	clockOffset time.Duration
	reply       int
	slow        time.Duration
	// UDP underlay (udp.go) and its faults.
	udp             bool
	silentAfterOpen bool // answer the open request, then drop everything
	replyFromOther  bool // send every datagram from a second socket
	copyFromOther   bool // also send a copy of every datagram from a second socket
}

func (c *serverConfig) nowMs() int64 {
	return time.Now().Add(c.clockOffset).UnixMilli()
}

// hashedPassword: SHA-256 of password, one zero byte, user name.
func hashedPassword(user, password string) []byte {
	h := sha256.New()
	h.Write([]byte(password))
	h.Write([]byte{0})
	h.Write([]byte(user))
	return h.Sum(nil)
}

func inc(n []byte) {
	for i := len(n) - 1; i >= 0; i-- {
		n[i]++
		if n[i] != 0 {
			return
		}
	}
}

type underlay struct {
	cfg      *serverConfig
	c        net.Conn
	recvAEAD cipher.AEAD
	recvN    []byte
	recvUsed bool
	wmu      sync.Mutex
	sendAEAD cipher.AEAD
	sendN    []byte
	sendUsed bool
	smu      sync.Mutex
	sessions map[uint32]*srvSession
	// The sequence number each session's next segment must carry (only
	// the reading goroutine uses it). It outlives the session's entry, so
	// the client's segments after a close (its close response) are
	// checked too.
	nextSeq map[uint32]uint32
}

// segWriter sends a session's segments: the TCP underlay writes them in
// order on its connection, the UDP underlay (udp.go) numbers, fragments and
// retransmits them itself.
type segWriter interface {
	writeData(id, seq uint32, payload []byte) error
	writeSession(typ byte, id, seq uint32, status byte, payload []byte) error
}

type srvSession struct {
	id       uint32
	w        segWriter
	cfg      *serverConfig
	forget   func() // drops the session from its underlay's table
	nextSend uint32
	mu       sync.Mutex
	in       []byte // client bytes until the destination is connected
	asked    bool   // the request is complete and being served
	origin   net.Conn
	udp      *net.UDPConn // a UDP association's socket
	closed   bool
}

func (u *underlay) open(sealed []byte) ([]byte, error) {
	if u.recvUsed {
		inc(u.recvN)
	}
	u.recvUsed = true
	return u.recvAEAD.Open(nil, u.recvN, sealed, nil)
}

// seal appends one sealed unit; the first of the direction carries the nonce.
func (u *underlay) seal(dst, plain []byte) []byte {
	if !u.sendUsed {
		u.sendUsed = true
		dst = append(dst, u.sendN...)
	} else {
		inc(u.sendN)
	}
	return u.sendAEAD.Seal(dst, u.sendN, plain, nil)
}

func (u *underlay) minute() uint32 { return uint32(u.cfg.nowMs() / 1000 / 60) }

func padding(n int) []byte {
	b := make([]byte, n)
	rand.Read(b)
	return b
}

func smallLen() int {
	var b [1]byte
	rand.Read(b[:])
	return int(b[0] % 24)
}

// writeSession sends a session segment (types 3, 4, 5).
func (u *underlay) writeSession(typ byte, id, seq uint32, status byte, payload []byte) error {
	u.wmu.Lock()
	defer u.wmu.Unlock()
	suffix := padding(smallLen())
	md := make([]byte, 32)
	md[0] = typ
	binary.BigEndian.PutUint32(md[2:], u.minute())
	binary.BigEndian.PutUint32(md[6:], id)
	binary.BigEndian.PutUint32(md[10:], seq)
	md[14] = status
	binary.BigEndian.PutUint16(md[15:], uint16(len(payload)))
	md[17] = byte(len(suffix))
	buf := u.seal(nil, md)
	if len(payload) > 0 {
		buf = u.seal(buf, payload)
	}
	buf = append(buf, suffix...)
	_, err := u.c.Write(buf)
	return err
}

// writeData sends one data segment (type 7) with random prefix and suffix.
func (u *underlay) writeData(id, seq uint32, payload []byte) error {
	u.wmu.Lock()
	defer u.wmu.Unlock()
	prefix, suffix := padding(smallLen()), padding(smallLen())
	md := make([]byte, 32)
	md[0] = 7
	binary.BigEndian.PutUint32(md[2:], u.minute())
	binary.BigEndian.PutUint32(md[6:], id)
	binary.BigEndian.PutUint32(md[10:], seq)
	binary.BigEndian.PutUint16(md[18:], 256)
	md[21] = byte(len(prefix))
	binary.BigEndian.PutUint16(md[22:], uint16(len(payload)))
	md[24] = byte(len(suffix))
	buf := u.seal(nil, md)
	buf = append(buf, prefix...)
	if len(payload) > 0 {
		buf = u.seal(buf, payload)
	}
	buf = append(buf, suffix...)
	_, err := u.c.Write(buf)
	return err
}

func (s *srvSession) seq() uint32 {
	s.mu.Lock()
	defer s.mu.Unlock()
	v := s.nextSend
	s.nextSend++
	return v
}

// discover finds the user and epoch whose key opens the first 72 bytes.
func (u *underlay) discover(first []byte) ([]byte, error) {
	nonce := first[:24]
	for name, pw := range u.cfg.users {
		for _, key := range epochKeys(hashedPassword(name, pw), u.cfg.nowMs()) {
			aead, _ := chacha20poly1305.NewX(key)
			md, err := aead.Open(nil, nonce, first[24:], nil)
			if err != nil {
				continue
			}
			u.recvAEAD, u.recvN, u.recvUsed = aead, append([]byte{}, nonce...), true
			u.sendAEAD, _ = chacha20poly1305.NewX(key)
			u.sendN = make([]byte, 24)
			rand.Read(u.sendN)
			copy(u.sendN[20:], userHint(name, u.sendN))
			return md, nil
		}
	}
	return nil, errors.New("no user key opens the first segment")
}

func (u *underlay) serve() {
	defer u.c.Close()
	first := make([]byte, 72)
	if _, err := io.ReadFull(u.c, first); err != nil {
		return
	}
	md, err := u.discover(first)
	if err != nil {
		fmt.Fprintln(os.Stderr, "mierupeer:", err)
		io.Copy(io.Discard, u.c)
		return
	}
	for {
		if err := u.handle(md); err != nil {
			fmt.Fprintln(os.Stderr, "mierupeer:", err)
			return
		}
		sealed := make([]byte, 48)
		if _, err := io.ReadFull(u.c, sealed); err != nil {
			return
		}
		if md, err = u.open(sealed); err != nil {
			fmt.Fprintln(os.Stderr, "mierupeer: metadata does not open")
			return
		}
	}
}

func (u *underlay) readPayload(payloadLen int, md []byte) ([]byte, error) {
	typ := md[0]
	if payloadLen == 0 {
		return nil, nil
	}
	region := make([]byte, payloadLen+16)
	if _, err := io.ReadFull(u.c, region); err != nil {
		return nil, err
	}
	if typ == 10 || typ == 11 {
		mode, mask := int(md[1]), binary.BigEndian.Uint32(md[25:])
		extracted, rot := int(binary.BigEndian.Uint16(md[29:])), int(md[31])
		dec, err := leDecode(region[:payloadLen], extracted, mode, mask, rot)
		if err != nil {
			return nil, err
		}
		region = append(dec, region[payloadLen:]...)
	}
	return u.open(region)
}

func (u *underlay) handle(md []byte) error {
	if _, err := decodeMetadata(md, u.cfg.nowMs()); err != nil {
		return err
	}
	typ := md[0]
	id := binary.BigEndian.Uint32(md[6:])
	var prefix, payloadLen, suffix int
	if typ <= 5 {
		payloadLen, suffix = int(binary.BigEndian.Uint16(md[15:])), int(md[17])
	} else {
		prefix, payloadLen, suffix = int(md[21]), int(binary.BigEndian.Uint16(md[22:])), int(md[24])
	}
	if prefix > 0 {
		if _, err := io.ReadFull(u.c, make([]byte, prefix)); err != nil {
			return err
		}
	}
	payload, err := u.readPayload(payloadLen, md)
	if err != nil {
		return err
	}
	if suffix > 0 {
		if _, err := io.ReadFull(u.c, make([]byte, suffix)); err != nil {
			return err
		}
	}
	u.checkSeq(typ, id, binary.BigEndian.Uint32(md[10:]))
	u.smu.Lock()
	s := u.sessions[id]
	u.smu.Unlock()
	switch typ {
	case 2:
		if s != nil {
			return nil
		}
		s = &srvSession{id: id, w: u, cfg: u.cfg}
		s.forget = func() {
			u.smu.Lock()
			delete(u.sessions, id)
			u.smu.Unlock()
		}
		u.smu.Lock()
		u.sessions[id] = s
		u.smu.Unlock()
		if err := u.writeSession(3, id, s.seq(), 0, nil); err != nil {
			return err
		}
		s.input(payload)
	case 6, 10:
		if s == nil {
			// Unknown session: ask the client to close it.
			return u.writeSession(4, id, binary.BigEndian.Uint32(md[14:]), 0, nil)
		}
		s.input(payload)
	case 4:
		if s != nil {
			u.writeSession(5, id, s.seq(), 0, nil)
			s.close(false)
		}
	case 5:
		if s != nil {
			s.close(false)
		}
	case 8:
	default:
		return fmt.Errorf("unexpected protocol %d from a client", typ)
	}
	return nil
}

var segmentNames = map[byte]string{2: "openSessionRequest", 4: "closeSessionRequest", 5: "closeSessionResponse",
	6: "dataClientToServer", 10: "dataClientToServerLowEntropy"}

// checkSeq: every segment of a session but acknowledgements takes the next
// sequence number from 0, and over TCP they arrive in that order. A segment
// out of turn is reported on stderr (the tests look for "want"); the count
// goes on from it, so one fault is told once.
func (u *underlay) checkSeq(typ byte, id, seq uint32) {
	name, numbered := segmentNames[typ]
	if !numbered {
		return
	}
	want, known := u.nextSeq[id]
	if !known && typ != 2 {
		return // a session this connection never opened
	}
	if seq != want {
		fmt.Fprintf(os.Stderr, "mierupeer: session %d: %s has seq %d, want %d\n", id, name, seq, want)
	}
	u.nextSeq[id] = seq + 1
}

func (s *srvSession) close(sendRequest bool) {
	s.mu.Lock()
	if s.closed {
		s.mu.Unlock()
		return
	}
	s.closed = true
	origin := s.origin
	udp := s.udp
	s.mu.Unlock()
	if origin != nil {
		origin.Close()
	}
	if udp != nil {
		udp.Close()
	}
	if sendRequest {
		s.w.writeSession(4, s.id, s.seq(), 0, nil)
	}
	s.forget()
}

// input: client bytes of the session stream. Bytes that come before the
// destination is connected wait in s.in.
func (s *srvSession) input(b []byte) {
	s.mu.Lock()
	if s.udp != nil {
		s.in = append(s.in, b...)
		s.relayFrames()
		s.mu.Unlock()
		return
	}
	if s.origin != nil {
		origin := s.origin
		s.mu.Unlock()
		origin.Write(b)
		return
	}
	s.in = append(s.in, b...)
	if s.asked {
		s.mu.Unlock()
		return
	}
	cmd, host, port, n, ok := parseRequest(s.in)
	if !ok {
		s.mu.Unlock()
		return // wait for more
	}
	s.asked = true
	s.in = s.in[n:]
	s.mu.Unlock()
	go s.connect(cmd, host, port)
}

// parseRequest: 05 cmd 00 type addr port; ok=false when incomplete.
func parseRequest(b []byte) (cmd byte, host string, port int, n int, ok bool) {
	if len(b) < 5 {
		return
	}
	cmd = b[1]
	switch b[3] {
	case 1:
		if len(b) < 10 {
			return
		}
		host, n = net.IP(b[4:8]).String(), 8
	case 4:
		if len(b) < 22 {
			return
		}
		host, n = net.IP(b[4:20]).String(), 20
	case 3:
		l := int(b[4])
		if len(b) < 5+l+2 {
			return
		}
		host, n = string(b[5:5+l]), 5+l
	default:
		return
	}
	port = int(binary.BigEndian.Uint16(b[n:]))
	return cmd, host, port, n + 2, true
}

// relayFrames sends every complete frame (00 len packet FF) of s.in, each
// packet being 00 00 00, a destination address and the datagram. Called
// with s.mu held.
func (s *srvSession) relayFrames() {
	for len(s.in) >= 3 {
		n := int(binary.BigEndian.Uint16(s.in[1:]))
		if len(s.in) < 4+n {
			return
		}
		pkt := s.in[3 : 3+n]
		s.in = s.in[4+n:]
		if len(pkt) < 4 {
			continue
		}
		_, host, port, hl, ok := parseRequest(append([]byte{5, 0, 0}, pkt[3:]...))
		if !ok {
			continue
		}
		addr, err := net.ResolveUDPAddr("udp", net.JoinHostPort(host, fmt.Sprint(port)))
		if err == nil {
			s.udp.WriteToUDP(pkt[hl:], addr)
		}
	}
}

func (s *srvSession) associate() {
	u := s.w
	pc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		u.writeData(s.id, s.seq(), []byte{5, 1, 0, 1, 0, 0, 0, 0, 0, 0})
		return
	}
	s.mu.Lock()
	s.udp = pc
	s.relayFrames()
	s.mu.Unlock()
	u.writeData(s.id, s.seq(), []byte{5, 0, 0, 1, 127, 0, 0, 1, 0, 0})
	buf := make([]byte, 65535)
	for {
		n, from, err := pc.ReadFromUDP(buf)
		if err != nil {
			return
		}
		hdr := []byte{0, 0, 0, 1}
		hdr = append(hdr, from.IP.To4()...)
		hdr = append(hdr, byte(from.Port>>8), byte(from.Port))
		pkt := append(hdr, buf[:n]...)
		frame := []byte{0, byte(len(pkt) >> 8), byte(len(pkt))}
		frame = append(frame, pkt...)
		frame = append(frame, 0xff)
		if u.writeData(s.id, s.seq(), frame) != nil {
			return
		}
	}
}

func (s *srvSession) connect(cmd byte, host string, port int) {
	u := s.w
	if cmd == 3 && s.cfg.reply == 0 {
		s.associate()
		return
	}
	if s.cfg.reply != 0 || cmd != 1 {
		reply := byte(s.cfg.reply)
		if reply == 0 {
			reply = 7 // command not supported
		}
		u.writeData(s.id, s.seq(), []byte{5, reply, 0, 1, 0, 0, 0, 0, 0, 0})
		return
	}
	origin, err := net.Dial("tcp", net.JoinHostPort(host, fmt.Sprint(port)))
	if err != nil {
		fmt.Fprintf(os.Stderr, "mierupeer: session %d: %v: replying 5\n", s.id, err)
		u.writeData(s.id, s.seq(), []byte{5, 5, 0, 1, 0, 0, 0, 0, 0, 0})
		return
	}
	// Hand over what waited, then let input write straight through. Writes
	// stay in order: input waits on the lock while the rest goes out.
	s.mu.Lock()
	if len(s.in) > 0 {
		origin.Write(s.in)
		s.in = nil
	}
	s.origin = origin
	closed := s.closed
	s.mu.Unlock()
	if closed {
		origin.Close()
		return
	}
	u.writeData(s.id, s.seq(), []byte{5, 0, 0, 1, 127, 0, 0, 1, 0, 0})
	buf := make([]byte, 32768)
	answered := false
	for {
		n, err := origin.Read(buf)
		answered = answered || n > 0
		if n > 0 {
			if s.cfg.slow > 0 {
				time.Sleep(s.cfg.slow)
				s.cfg.slow = 0
			}
			if werr := u.writeData(s.id, s.seq(), buf[:n]); werr != nil {
				return
			}
		}
		if err != nil {
			if !errors.Is(err, io.EOF) {
				fmt.Fprintf(os.Stderr, "mierupeer: session %d: origin read: %v\n", s.id, err)
			} else if !answered {
				// An origin that hangs up at once (a TLS origin whose
				// handshake failed) ends the session as cleanly as one
				// that has answered: only this line tells them apart.
				fmt.Fprintf(os.Stderr, "mierupeer: session %d: the origin closed without a byte\n", s.id)
			}
			s.close(true)
			return
		}
	}
}

func serve(args []string) {
	cfg := &serverConfig{users: map[string]string{}}
	var users string
	var offsetMs, slowMs int64
	listen := "127.0.0.1:0"
	for i := 0; i+1 < len(args); i += 2 {
		switch args[i] {
		case "-users":
			users = args[i+1]
		case "-clock-offset":
			fmt.Sscan(args[i+1], &offsetMs)
		case "-reply":
			fmt.Sscan(args[i+1], &cfg.reply)
		case "-listen":
			listen = args[i+1]
		case "-slow-ms":
			fmt.Sscan(args[i+1], &slowMs)
		case "-udp":
			cfg.udp = args[i+1] == "1"
		case "-silent-after-open":
			cfg.silentAfterOpen = args[i+1] == "1"
		case "-reply-from-other":
			cfg.replyFromOther = args[i+1] == "1"
		case "-copy-from-other":
			cfg.copyFromOther = args[i+1] == "1"
		}
	}
	for _, up := range strings.Split(users, ",") {
		if p := strings.SplitN(up, ":", 2); len(p) == 2 {
			cfg.users[p[0]] = p[1]
		}
	}
	cfg.clockOffset = time.Duration(offsetMs) * time.Millisecond
	cfg.slow = time.Duration(slowMs) * time.Millisecond
	if cfg.udp {
		serveUDP(cfg, listen)
		return
	}
	l, err := net.Listen("tcp", listen)
	if err != nil {
		fail(err)
	}
	fmt.Printf("port %d\n", l.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	for {
		c, err := l.Accept()
		if err != nil {
			return
		}
		u := &underlay{cfg: cfg, c: c, sessions: map[uint32]*srvSession{}, nextSeq: map[uint32]uint32{}}
		go u.serve()
	}
}
