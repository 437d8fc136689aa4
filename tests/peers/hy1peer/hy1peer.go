// A Hysteria (version 1, protocol version 3) server for the tests, built
// offline from Debian's quic-go and written from the protocol description
// alone: on each connection the first stream carries the client hello
// (version, send and receive rates, authentication) and the server hello
// (ok, rates, message); every further stream starts with a request (UDP
// flag, host, port) and a response (ok, UDP session id, message), then
// carries a TCP connection's bytes; UDP messages (session id, host, port,
// message id, fragment id and count, data length, data) travel in QUIC
// datagrams, relayed to UDP, with fragments joined and long replies split.
// XPlus (-obfs) and the video-call header (-protocol wechat-video) lie under
// QUIC; with several ports it listens on all of them (port hopping) and
// logs the ports datagrams arrive on.
//
// Fault modes (-fault): "hello-msglen" (a server hello announcing a 65,535-
// byte message, then the stream ends), "datalen" (each UDP reply first goes
// out with a data length one too large), "fragid" (each reply is preceded by
// a fragment whose id is not below its count), "endless-fragments" (each
// reply is preceded by 120 first fragments of messages that never
// complete), "rate0" (the granted rate is 0), "stall" (the server hello
// never comes).
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	authText string
	fault    string
	grant    int64
	replyMax int
)

func u16(b []byte) int { return int(binary.BigEndian.Uint16(b)) }

func serverHello(ok bool, send, recv uint64, msg string) []byte {
	var b bytes.Buffer
	if ok {
		b.WriteByte(1)
	} else {
		b.WriteByte(0)
	}
	binary.Write(&b, binary.BigEndian, send)
	binary.Write(&b, binary.BigEndian, recv)
	binary.Write(&b, binary.BigEndian, uint16(len(msg)))
	b.WriteString(msg)
	return b.Bytes()
}

func serverResponse(ok bool, id uint32, msg string) []byte {
	var b bytes.Buffer
	if ok {
		b.WriteByte(1)
	} else {
		b.WriteByte(0)
	}
	binary.Write(&b, binary.BigEndian, id)
	binary.Write(&b, binary.BigEndian, uint16(len(msg)))
	b.WriteString(msg)
	return b.Bytes()
}

type udpMsg struct {
	sid          uint32
	host         string
	port         uint16
	msgID        uint16
	fragID, frag byte
	data         []byte
}

func (m *udpMsg) pack(lenDelta int) []byte {
	var b bytes.Buffer
	binary.Write(&b, binary.BigEndian, m.sid)
	binary.Write(&b, binary.BigEndian, uint16(len(m.host)))
	b.WriteString(m.host)
	binary.Write(&b, binary.BigEndian, m.port)
	binary.Write(&b, binary.BigEndian, m.msgID)
	b.WriteByte(m.fragID)
	b.WriteByte(m.frag)
	binary.Write(&b, binary.BigEndian, uint16(len(m.data)+lenDelta))
	b.Write(m.data)
	return b.Bytes()
}

func unpack(d []byte) (*udpMsg, error) {
	if len(d) < 6 {
		return nil, errors.New("short")
	}
	m := &udpMsg{sid: binary.BigEndian.Uint32(d)}
	h := u16(d[4:])
	if len(d) < 14+h {
		return nil, errors.New("short")
	}
	m.host = string(d[6 : 6+h])
	p := d[6+h:]
	m.port = uint16(u16(p))
	m.msgID = uint16(u16(p[2:]))
	m.fragID, m.frag = p[4], p[5]
	if u16(p[6:]) != len(p)-8 {
		return nil, errors.New("invalid data length")
	}
	m.data = p[8:]
	return m, nil
}

type session struct {
	id   uint32
	sock *net.UDPConn
}

type conn struct {
	q        quic.Connection
	mu       sync.Mutex
	nextID   uint32
	msgID    uint16
	sessions map[uint32]*session
	frags    map[uint64][][]byte
}

func (c *conn) handleTCP(s quic.Stream, host string, port int) {
	defer s.Close()
	addr := net.JoinHostPort(host, strconv.Itoa(port))
	log.Printf("tcp request %s", addr)
	t, err := net.Dial("tcp", addr)
	if err != nil {
		s.Write(serverResponse(false, 0, err.Error()))
		return
	}
	defer t.Close()
	s.Write(serverResponse(true, 0, ""))
	done := make(chan struct{})
	go func() {
		io.Copy(t, s)
		t.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(s, t)
	s.Close()
	<-done
}

func (c *conn) handleUDP(s quic.Stream) {
	sock, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		s.Write(serverResponse(false, 0, err.Error()))
		s.Close()
		return
	}
	c.mu.Lock()
	c.nextID++
	ss := &session{id: c.nextID, sock: sock}
	c.sessions[ss.id] = ss
	c.mu.Unlock()
	log.Printf("udp session %d", ss.id)
	s.Write(serverResponse(true, ss.id, ""))
	go c.replies(ss)
	// The stream holds the session: its end ends the session.
	io.Copy(io.Discard, s)
	sock.Close()
	c.mu.Lock()
	delete(c.sessions, ss.id)
	c.mu.Unlock()
}

func (c *conn) send(m *udpMsg, lenDelta int) {
	if err := c.q.SendMessage(m.pack(lenDelta)); err != nil {
		log.Printf("send message: %v", err)
	}
}

func (c *conn) nextMsgID() uint16 {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.msgID++
	if c.msgID == 0 {
		c.msgID = 1
	}
	return c.msgID
}

func (c *conn) replies(ss *session) {
	buf := make([]byte, 65536)
	for {
		n, from, err := ss.sock.ReadFromUDP(buf)
		if err != nil {
			return
		}
		host, portText, _ := net.SplitHostPort(from.String())
		port, _ := strconv.Atoi(portText)
		m := &udpMsg{sid: ss.id, host: host, port: uint16(port), frag: 1, data: append([]byte{}, buf[:n]...)}
		// A faulty message of at most 500 bytes of the reply (quic-go
		// fails the connection on a datagram too large for a packet).
		bad := *m
		if len(bad.data) > 500 {
			bad.data = bad.data[:500]
		}
		switch fault {
		case "datalen":
			c.send(&bad, 1)
		case "fragid":
			bad.msgID, bad.fragID, bad.frag = c.nextMsgID(), 3, 3
			c.send(&bad, 0)
		case "endless-fragments":
			for i := 0; i < 120; i++ {
				junk := udpMsg{sid: ss.id, host: host, port: uint16(port), msgID: c.nextMsgID(), fragID: 0, frag: 3,
					data: make([]byte, 500)}
				c.send(&junk, 0)
			}
			time.Sleep(50 * time.Millisecond)
		}
		if len(m.host)+len(m.data)+14 <= replyMax {
			c.send(m, 0)
			continue
		}
		room := replyMax - 14 - len(m.host)
		count := (len(m.data) + room - 1) / room
		m.msgID = c.nextMsgID()
		for i := 0; i < count; i++ {
			end := (i + 1) * room
			if end > len(m.data) {
				end = len(m.data)
			}
			f := *m
			f.fragID, f.frag, f.data = byte(i), byte(count), m.data[i*room:end]
			c.send(&f, 0)
		}
	}
}

func (c *conn) loopUDP() {
	for {
		d, err := c.q.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := unpack(d)
		if err != nil {
			log.Printf("udp message: %v", err)
			continue
		}
		data := m.data
		if m.frag > 1 {
			log.Printf("udp fragment %d/%d of session %d message %d: %d bytes", m.fragID, m.frag, m.sid, m.msgID,
				len(m.data))
			key := uint64(m.sid)<<16 | uint64(m.msgID)
			c.mu.Lock()
			parts := c.frags[key]
			if len(parts) != int(m.frag) {
				parts = make([][]byte, m.frag)
			}
			if int(m.fragID) < len(parts) {
				parts[m.fragID] = append([]byte{}, m.data...)
			}
			whole := true
			for _, p := range parts {
				if p == nil {
					whole = false
				}
			}
			if !whole {
				c.frags[key] = parts
				c.mu.Unlock()
				continue
			}
			delete(c.frags, key)
			c.mu.Unlock()
			data = bytes.Join(parts, nil)
		}
		addr := net.JoinHostPort(m.host, strconv.Itoa(int(m.port)))
		log.Printf("udp packet of session %d to %s: %d bytes", m.sid, addr, len(data))
		c.mu.Lock()
		ss := c.sessions[m.sid]
		c.mu.Unlock()
		if ss == nil {
			continue
		}
		ua, err := net.ResolveUDPAddr("udp", addr)
		if err != nil {
			continue
		}
		ss.sock.WriteTo(data, ua)
	}
}

func serve(q quic.Connection) {
	log.Printf("connection from %s", q.RemoteAddr())
	ctx := context.Background()
	control, err := q.AcceptStream(ctx)
	if err != nil {
		return
	}
	head := make([]byte, 19)
	if _, err := io.ReadFull(control, head); err != nil {
		return
	}
	auth := make([]byte, u16(head[17:]))
	if _, err := io.ReadFull(control, auth); err != nil {
		return
	}
	send := binary.BigEndian.Uint64(head[1:])
	recv := binary.BigEndian.Uint64(head[9:])
	log.Printf("hello: version %d send %d recv %d auth %q", head[0], send, recv, auth)
	if head[0] != 3 {
		control.Write(serverHello(false, 0, 0, "unsupported protocol version"))
		return
	}
	if string(auth) != authText {
		control.Write(serverHello(false, 0, 0, "wrong auth"))
		return
	}
	granted := send
	if grant >= 0 {
		granted = uint64(grant)
	}
	switch fault {
	case "hello-msglen":
		h := serverHello(true, recv, granted, "")
		binary.BigEndian.PutUint16(h[17:], 65535)
		control.Write(append(h, make([]byte, 100)...))
		control.Close()
		return
	case "stall":
		time.Sleep(time.Hour)
	case "rate0":
		granted = 0
	}
	control.Write(serverHello(true, recv, granted, "welcome"))
	c := &conn{q: q, sessions: map[uint32]*session{}, frags: map[uint64][][]byte{}}
	go c.loopUDP()
	for {
		s, err := q.AcceptStream(ctx)
		if err != nil {
			return
		}
		go func() {
			head := make([]byte, 3)
			if _, err := io.ReadFull(s, head); err != nil {
				return
			}
			rest := make([]byte, u16(head[1:])+2)
			if _, err := io.ReadFull(s, rest); err != nil {
				return
			}
			host, port := string(rest[:len(rest)-2]), u16(rest[len(rest)-2:])
			if head[0] == 1 {
				c.handleUDP(s)
			} else {
				c.handleTCP(s, host, port)
			}
		}()
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "host:port, or host:port1,port2,... for port hopping")
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	flag.StringVar(&authText, "auth", "", "the authentication bytes expected")
	obfs := flag.String("obfs", "", "XPlus key")
	protocol := flag.String("protocol", "udp", "udp or wechat-video")
	flag.Int64Var(&grant, "grant", -1, "the receive rate granted (default: the client's send rate)")
	flag.IntVar(&replyMax, "reply-max", 1100, "the largest UDP message sent whole")
	flag.StringVar(&fault, "fault", "", "fault mode")
	flag.Parse()
	log.SetOutput(os.Stdout)
	log.SetFlags(log.Lmicroseconds)

	host, ports := listenList(*listen)
	mc, err := newMultiConn(host, ports)
	if err != nil {
		log.Fatal(err)
	}
	var pc net.PacketConn = mc
	if *protocol == "wechat-video" {
		pc = &wechat{PacketConn: pc, lastSN: map[string]uint32{}}
	}
	if *obfs != "" {
		pc = &xplus{PacketConn: pc, key: []byte(*obfs)}
	}
	pc = &rebind{PacketConn: pc, owner: map[string]string{}, latest: map[string]net.Addr{}}
	c, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{c}, NextProtos: []string{"hysteria"}}
	l, err := quic.Listen(pc, tlsConf, &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 1000,
		MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening on %s\n", *listen)
	for {
		q, err := l.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go serve(q)
	}
}
