// A Hysteria2 server for the tests, built offline from Debian's quic-go and
// x/crypto packages and written from the protocol description alone:
// authentication by an HTTP/3 POST to https://hysteria/auth (status 233 with
// Hysteria-UDP and Hysteria-CC-RX), TCP requests on bidirectional streams
// whose first frame type is 0x401 (address, padding; answered with status,
// message, padding), UDP messages in QUIC datagrams (session, packet,
// fragment id and count, address, payload) relayed to UDP with reassembly
// of fragments, Salamander and Gecko under QUIC, and port hopping (it
// listens on every port given and logs the ports datagrams arrive on).
//
// Fault modes (-fault): "msglen" (TCP response message length 2049),
// "padlen" (padding length 4097), "truncated" (the stream ends inside the
// response header), "garbage-rates" (233 with unreadable Hysteria-CC-RX and
// Hysteria-UDP), "endless-fragments" (each UDP packet is answered with
// fragments of packets that never complete, then the reply), "udp-addrlen"
// (a UDP reply whose address length is 2049).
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
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

var (
	password string
	rxText   string
	udpOn    bool
	fault    string
)

func itoa(i int) string { return strconv.Itoa(i) }

type session struct {
	id   uint32
	sock *net.UDPConn
}

type conn struct {
	q        quic.EarlyConnection
	mu       sync.Mutex
	authed   bool
	sessions map[uint32]*session
	frags    map[uint64][][]byte // session<<16|packet -> parts
	pktID    uint16
}

type listener struct {
	quic.EarlyListener
	mu    sync.Mutex
	conns map[string]*conn
}

func (l *listener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	q, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	c := &conn{q: q, sessions: map[uint32]*session{}, frags: map[uint64][][]byte{}}
	l.mu.Lock()
	l.conns[q.RemoteAddr().String()] = c
	l.mu.Unlock()
	log.Printf("connection from %s", q.RemoteAddr())
	return q, nil
}

func (l *listener) lookup(remote string) *conn {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.conns[remote]
}

func readVString(r io.Reader) (string, error) {
	n, err := quicvarint.Read(quicvarint.NewReader(r))
	if err != nil {
		return "", err
	}
	if n > 2048 {
		return "", errors.New("invalid length")
	}
	b := make([]byte, n)
	_, err = io.ReadFull(r, b)
	return string(b), err
}

func tcpResponse(ok bool, msg string) []byte {
	var b bytes.Buffer
	if ok {
		b.WriteByte(0)
	} else {
		b.WriteByte(1)
	}
	quicvarint.Write(&b, uint64(len(msg)))
	b.WriteString(msg)
	pad := strings.Repeat("p", 100)
	quicvarint.Write(&b, uint64(len(pad)))
	b.WriteString(pad)
	return b.Bytes()
}

func handleTCP(c *conn, s quic.Stream) {
	defer s.Close()
	addr, err := readVString(s)
	if err != nil {
		log.Printf("tcp request: %v", err)
		return
	}
	if _, err := readVString(s); err != nil { // padding
		log.Printf("tcp request padding: %v", err)
		return
	}
	log.Printf("tcp request %s", addr)
	switch fault {
	case "msglen":
		var b bytes.Buffer
		b.WriteByte(0)
		quicvarint.Write(&b, 2049)
		b.Write(make([]byte, 2049))
		b.WriteByte(0)
		s.Write(b.Bytes())
		return
	case "padlen":
		var b bytes.Buffer
		b.Write([]byte{0, 0})
		quicvarint.Write(&b, 4097)
		b.Write(make([]byte, 4097))
		s.Write(b.Bytes())
		return
	case "truncated":
		s.Write([]byte{0, 0x40})
		return
	}
	t, err := net.Dial("tcp", addr)
	if err != nil {
		s.Write(tcpResponse(false, err.Error()))
		return
	}
	defer t.Close()
	s.Write(tcpResponse(true, ""))
	done := make(chan struct{})
	go func() {
		io.Copy(t, s)
		if tc, ok := t.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		close(done)
	}()
	io.Copy(s, t)
	s.Close()
	<-done
}

func udpMessage(sid uint32, pid uint16, fid, fcount byte, addr string, data []byte) []byte {
	var b bytes.Buffer
	binary.Write(&b, binary.BigEndian, sid)
	binary.Write(&b, binary.BigEndian, pid)
	b.WriteByte(fid)
	b.WriteByte(fcount)
	quicvarint.Write(&b, uint64(len(addr)))
	b.WriteString(addr)
	b.Write(data)
	return b.Bytes()
}

// sendUDP sends a reply, split into fragments of at most 1100 bytes.
func (c *conn) sendUDP(sid uint32, addr string, data []byte) {
	c.mu.Lock()
	c.pktID++
	pid := c.pktID
	c.mu.Unlock()
	const room = 1100
	if len(data) <= room {
		c.q.SendMessage(udpMessage(sid, pid, 0, 1, addr, data))
		return
	}
	n := (len(data) + room - 1) / room
	for i := 0; i < n; i++ {
		end := (i + 1) * room
		if end > len(data) {
			end = len(data)
		}
		c.q.SendMessage(udpMessage(sid, pid, byte(i), byte(n), addr, data[i*room:end]))
	}
}

func (c *conn) loopUDP() {
	for {
		m, err := c.q.ReceiveMessage()
		if err != nil {
			return
		}
		if len(m) < 9 {
			continue
		}
		sid := binary.BigEndian.Uint32(m[0:4])
		pid := binary.BigEndian.Uint16(m[4:6])
		fid, fcount := m[6], m[7]
		r := bytes.NewReader(m[8:])
		addr, err := readVString(r)
		if err != nil {
			continue
		}
		data := m[len(m)-r.Len():]
		if fcount > 1 {
			log.Printf("udp fragment %d/%d of session %d packet %d: %d bytes", fid, fcount, sid, pid, len(data))
			key := uint64(sid)<<16 | uint64(pid)
			c.mu.Lock()
			parts := c.frags[key]
			if len(parts) != int(fcount) {
				parts = make([][]byte, fcount)
			}
			if int(fid) < len(parts) {
				parts[fid] = append([]byte{}, data...)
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
		log.Printf("udp packet of session %d to %s: %d bytes", sid, addr, len(data))
		c.mu.Lock()
		s := c.sessions[sid]
		if s == nil {
			sock, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
			if err != nil {
				c.mu.Unlock()
				continue
			}
			s = &session{id: sid, sock: sock}
			c.sessions[sid] = s
			go c.replies(s)
		}
		c.mu.Unlock()
		ua, err := net.ResolveUDPAddr("udp", addr)
		if err != nil {
			continue
		}
		s.sock.WriteTo(data, ua)
	}
}

func (c *conn) replies(s *session) {
	buf := make([]byte, 65536)
	for {
		n, from, err := s.sock.ReadFrom(buf)
		if err != nil {
			return
		}
		switch fault {
		case "endless-fragments":
			// More never-completed packets than a bounded reassembly
			// keeps, within what the client's datagram queue takes at once;
			// the pause lets it drain before the reply.
			for i := 0; i < 120; i++ {
				c.mu.Lock()
				c.pktID++
				pid := c.pktID
				c.mu.Unlock()
				c.q.SendMessage(udpMessage(s.id, pid, 0, 3, from.String(), make([]byte, 500)))
			}
			time.Sleep(100 * time.Millisecond)
		case "udp-addrlen":
			var b bytes.Buffer
			binary.Write(&b, binary.BigEndian, s.id)
			b.Write([]byte{0, 1, 0, 1})
			quicvarint.Write(&b, 2049)
			b.Write(make([]byte, 100))
			c.q.SendMessage(b.Bytes())
			continue
		}
		c.sendUDP(s.id, from.String(), append([]byte{}, buf[:n]...))
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "host:port, or host:port1,port2,... for port hopping")
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	flag.StringVar(&password, "password", "", "password")
	flag.StringVar(&rxText, "rx", "0", "the Hysteria-CC-RX answer (bytes per second, or auto)")
	flag.BoolVar(&udpOn, "udp", true, "answer Hysteria-UDP: true")
	obfs := flag.String("obfs", "", "salamander or gecko")
	obfsPassword := flag.String("obfs-password", "", "obfuscation key")
	geckoMin := flag.Int("gecko-min", 512, "")
	geckoMax := flag.Int("gecko-max", 1200, "")
	flag.StringVar(&fault, "fault", "", "fault mode")
	var rc rendezvousConfig
	flag.StringVar(&rc.realm, "realm-id", "", "meet the client through a rendezvous in this realm instead of listening")
	flag.StringVar(&rc.control, "realm-control", "", "rendezvous control server URL")
	flag.StringVar(&rc.ca, "realm-ca", "", "CA of the control server")
	flag.StringVar(&rc.stun, "realm-stun", "", "STUN server host:port")
	flag.StringVar(&rc.token, "realm-token", "", "control server token")
	flag.Parse()
	log.SetOutput(os.Stdout)
	log.SetFlags(log.Lmicroseconds)

	host, ports := listenList(*listen)
	var mc net.PacketConn
	var err error
	if rc.realm != "" {
		// The server behind its NAT: register, punch, then serve QUIC on
		// the punched socket (late punch packets are dropped).
		conn, from, err := rendezvous(rc)
		if err != nil {
			log.Fatal("rendezvous: ", err)
		}
		log.Printf("punched %s", from)
		mc = &punchFilter{conn}
	} else if mc, err = newMultiConn(host, ports); err != nil {
		log.Fatal(err)
	}
	var pc net.PacketConn = mc
	switch *obfs {
	case "salamander":
		pc = &salamander{PacketConn: mc, key: []byte(*obfsPassword)}
	case "gecko":
		pc = &gecko{PacketConn: &salamander{PacketConn: mc, key: []byte(*obfsPassword)}, min: *geckoMin,
			max: *geckoMax, parts: map[string][][]byte{}}
	}
	c, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{c}, NextProtos: []string{"h3"}}
	ql, err := quic.ListenEarly(pc, tlsConf, &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 1000})
	if err != nil {
		log.Fatal(err)
	}
	l := &listener{EarlyListener: ql, conns: map[string]*conn{}}
	srv := &http3.Server{
		Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			c := l.lookup(r.RemoteAddr)
			if r.Method != "POST" || r.Host != "hysteria" || r.URL.Path != "/auth" || c == nil {
				w.WriteHeader(404)
				return
			}
			if r.Header.Get("Hysteria-Auth") != password {
				log.Printf("authentication failed from %s", r.RemoteAddr)
				w.WriteHeader(401)
				return
			}
			padding := r.Header.Get("Hysteria-Padding")
			log.Printf("authenticated %s (rx %s, padding %d)", r.RemoteAddr, r.Header.Get("Hysteria-CC-RX"), len(padding))
			if fault == "garbage-rates" {
				w.Header().Set("Hysteria-UDP", "maybe")
				w.Header().Set("Hysteria-CC-RX", "lots\x7f")
			} else {
				w.Header().Set("Hysteria-UDP", strconv.FormatBool(udpOn))
				w.Header().Set("Hysteria-CC-RX", rxText)
			}
			c.mu.Lock()
			first := !c.authed
			c.authed = true
			c.mu.Unlock()
			if first && udpOn {
				go c.loopUDP()
			}
			w.WriteHeader(233)
		}),
		StreamHijacker: func(ft http3.FrameType, qc quic.Connection, s quic.Stream, err error) (bool, error) {
			if err != nil || ft != 0x401 {
				return false, nil
			}
			c := l.lookup(qc.RemoteAddr().String())
			if c == nil {
				return false, nil
			}
			c.mu.Lock()
			ok := c.authed
			c.mu.Unlock()
			if !ok {
				s.CancelRead(0)
				s.CancelWrite(0)
				return true, nil
			}
			go handleTCP(c, s)
			return true, nil
		},
	}
	fmt.Printf("listening on %s\n", *listen)
	log.Fatal(srv.ServeListener(l))
}

// punchFilter drops the rendezvous' late punch packets before QUIC sees
// them.
type punchFilter struct{ *net.UDPConn }

func (f *punchFilter) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, a, err := f.UDPConn.ReadFrom(p)
		if err != nil || !isPunch(p[:n]) {
			return n, a, err
		}
	}
}
