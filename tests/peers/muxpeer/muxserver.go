// muxserver: a multiplex-session server for the interop tests, reached the
// way a Shadowsocks server with the none method passes streams on: each TCP
// connection starts with a SOCKS address. The placeholder destination
// means a multiplex session follows (session request, optional padding
// frames, then smux, yamux or HTTP/2 from Debian's Go library packages);
// any other destination is relayed like a plain Shadowsocks stream. Each stream starts with a stream
// request: TCP streams are relayed, UDP streams relayed datagram by
// datagram, and the Brutal exchange answered.
//
// Usage: muxserver -listen 127.0.0.1:PORT -placeholder NAME
//   [-brutal-refuse TEXT] [-brutal-log FILE] [-h2-silent]
package main

import (
	"bufio"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
	"golang.org/x/net/http2"
)

var (
	listen       = flag.String("listen", "127.0.0.1:0", "address")
	placeholder  = flag.String("placeholder", "", "placeholder domain of sessions")
	brutalRefuse = flag.String("brutal-refuse", "", "refuse the Brutal exchange with this text")
	brutalLog    = flag.String("brutal-log", "", "file that receives the announced Brutal rate")
	h2Silent     = flag.Bool("h2-silent", false, "never answer HTTP/2 CONNECT requests")
)

func readAddr(r io.Reader) (string, uint16, error) {
	var fam [1]byte
	if _, err := io.ReadFull(r, fam[:]); err != nil {
		return "", 0, err
	}
	var host string
	switch fam[0] {
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", 0, err
		}
		host = net.IP(b).String()
	case 4:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", 0, err
		}
		host = net.IP(b).String()
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", 0, err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", 0, err
		}
		host = string(b)
	default:
		return "", 0, fmt.Errorf("address family %d", fam[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", 0, err
	}
	return host, binary.BigEndian.Uint16(p[:]), nil
}

func encodeAddr(ip net.IP, port int) []byte {
	var out []byte
	if v4 := ip.To4(); v4 != nil {
		out = append([]byte{1}, v4...)
	} else {
		out = append([]byte{4}, ip.To16()...)
	}
	return binary.BigEndian.AppendUint16(out, uint16(port))
}

func randPadding() int {
	n, _ := rand.Int(rand.Reader, big.NewInt(512))
	return 256 + int(n.Int64())
}

// paddingConn frames the first 16 reads and writes.
type paddingConn struct {
	net.Conn
	r                           *bufio.Reader
	readFrames, writeFrames     int
	readRemaining, padRemaining int
}

func (c *paddingConn) Read(p []byte) (int, error) {
	for {
		if c.readRemaining > 0 {
			if len(p) > c.readRemaining {
				p = p[:c.readRemaining]
			}
			n, err := c.r.Read(p)
			c.readRemaining -= n
			return n, err
		}
		if c.padRemaining > 0 {
			if _, err := c.r.Discard(c.padRemaining); err != nil {
				return 0, err
			}
			c.padRemaining = 0
		}
		if c.readFrames >= 16 {
			return c.r.Read(p)
		}
		var h [4]byte
		if _, err := io.ReadFull(c.r, h[:]); err != nil {
			return 0, err
		}
		c.readFrames++
		c.readRemaining = int(binary.BigEndian.Uint16(h[:2]))
		c.padRemaining = int(binary.BigEndian.Uint16(h[2:]))
	}
}

func (c *paddingConn) Write(p []byte) (int, error) {
	total := 0
	for len(p) > 0 {
		piece := p
		if len(piece) > 65535 {
			piece = piece[:65535]
		}
		if c.writeFrames >= 16 {
			n, err := c.Conn.Write(p)
			return total + n, err
		}
		pad := randPadding()
		buf := make([]byte, 4, 4+len(piece)+pad)
		binary.BigEndian.PutUint16(buf[:2], uint16(len(piece)))
		binary.BigEndian.PutUint16(buf[2:], uint16(pad))
		buf = append(buf, piece...)
		buf = append(buf, make([]byte, pad)...)
		c.writeFrames++
		if _, err := c.Conn.Write(buf); err != nil {
			return total, err
		}
		total += len(piece)
		p = p[len(piece):]
	}
	return total, nil
}

// readConn reads through a buffered reader that already holds bytes.
type readConn struct {
	net.Conn
	r io.Reader
}

func (c *readConn) Read(p []byte) (int, error) { return c.r.Read(p) }

func writeStatus(w io.Writer, err error) error {
	if err == nil {
		_, e := w.Write([]byte{0})
		return e
	}
	msg := []byte(err.Error())
	out := append([]byte{1}, binary.AppendUvarint(nil, uint64(len(msg)))...)
	_, e := w.Write(append(out, msg...))
	return e
}

func handleStream(s io.ReadWriteCloser) {
	defer s.Close()
	var f [2]byte
	if _, err := io.ReadFull(s, f[:]); err != nil {
		return
	}
	flags := binary.BigEndian.Uint16(f[:])
	host, port, err := readAddr(s)
	if err != nil {
		return
	}
	if host == "_BrutalBwExchange" {
		var rate [8]byte
		if _, err := io.ReadFull(s, rate[:]); err != nil {
			return
		}
		if *brutalLog != "" {
			os.WriteFile(*brutalLog, []byte(strconv.FormatUint(binary.BigEndian.Uint64(rate[:]), 10)), 0o644)
		}
		if *brutalRefuse != "" {
			msg := []byte(*brutalRefuse)
			out := append([]byte{0, 0}, binary.AppendUvarint(nil, uint64(len(msg)))...)
			s.Write(append(out, msg...))
			return
		}
		s.Write(append([]byte{0, 1}, rate[:]...))
		return
	}
	dest := net.JoinHostPort(host, strconv.Itoa(int(port)))
	if flags&1 == 0 {
		up, err := net.Dial("tcp", dest)
		if writeStatus(s, err) != nil || err != nil {
			return
		}
		defer up.Close()
		go func() { io.Copy(up, s); up.(*net.TCPConn).CloseWrite() }()
		io.Copy(s, up)
		return
	}
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if writeStatus(s, err) != nil || err != nil {
		return
	}
	defer pc.Close()
	packetAddr := flags&2 != 0
	var wmu sync.Mutex
	go func() {
		buf := make([]byte, 65535)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				s.Close()
				return
			}
			var out []byte
			if packetAddr {
				ua := from.(*net.UDPAddr)
				out = encodeAddr(ua.IP, ua.Port)
			}
			out = binary.BigEndian.AppendUint16(out, uint16(n))
			out = append(out, buf[:n]...)
			wmu.Lock()
			_, err = s.Write(out)
			wmu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	buf := make([]byte, 65535)
	for {
		to := dest
		if packetAddr {
			h, p, err := readAddr(s)
			if err != nil {
				return
			}
			to = net.JoinHostPort(h, strconv.Itoa(int(p)))
		}
		var l [2]byte
		if _, err := io.ReadFull(s, l[:]); err != nil {
			return
		}
		n := int(binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(s, buf[:n]); err != nil {
			return
		}
		ua, err := net.ResolveUDPAddr("udp", to)
		if err != nil {
			continue
		}
		pc.WriteTo(buf[:n], ua)
	}
}

// h2Stream joins a CONNECT request's body and its response writer.
type h2Stream struct {
	io.Reader
	w  http.ResponseWriter
	fl http.Flusher
}

func (s *h2Stream) Write(p []byte) (int, error) {
	n, err := s.w.Write(p)
	s.fl.Flush()
	return n, err
}
func (s *h2Stream) Close() error { return nil }

func serveSession(c net.Conn) {
	defer c.Close()
	r := bufio.NewReader(c)
	host, port, err := readAddr(r)
	if err != nil {
		return
	}
	if host != *placeholder || port != 444 {
		// A plain Shadowsocks (none) stream: relay it, as the server would.
		up, err := net.Dial("tcp", net.JoinHostPort(host, strconv.Itoa(int(port))))
		if err != nil {
			return
		}
		defer up.Close()
		go func() { io.Copy(up, r); up.(*net.TCPConn).CloseWrite() }()
		io.Copy(c, up)
		return
	}
	var head [2]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return
	}
	var conn net.Conn = &readConn{c, r}
	if head[0] == 1 {
		flag, err := r.ReadByte()
		if err != nil {
			return
		}
		if flag == 1 {
			var l [2]byte
			if _, err := io.ReadFull(r, l[:]); err != nil {
				return
			}
			if _, err := r.Discard(int(binary.BigEndian.Uint16(l[:]))); err != nil {
				return
			}
			conn = &paddingConn{Conn: c, r: r}
		}
	}
	switch head[1] {
	case 0:
		cfg := smux.DefaultConfig()
		cfg.Version = 1
		cfg.KeepAliveDisabled = true
		s, err := smux.Server(conn, cfg)
		if err != nil {
			return
		}
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			go handleStream(st)
		}
	case 1:
		cfg := yamux.DefaultConfig()
		cfg.LogOutput = io.Discard
		s, err := yamux.Server(conn, cfg)
		if err != nil {
			return
		}
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			go handleStream(st)
		}
	case 2:
		srv := &http2.Server{}
		srv.ServeConn(conn, &http2.ServeConnOpts{Handler: http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
			if req.Method != http.MethodConnect {
				w.WriteHeader(http.StatusMethodNotAllowed)
				return
			}
			if *h2Silent {
				<-req.Context().Done()
				return
			}
			w.WriteHeader(http.StatusOK)
			fl := w.(http.Flusher)
			fl.Flush()
			handleStream(&h2Stream{Reader: req.Body, w: w, fl: fl})
		})})
	}
}

func main() {
	flag.Parse()
	if *placeholder == "" {
		log.Fatal(errors.New("-placeholder is required"))
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	log.Fatal(acceptEach(ln, serveSession))
}
