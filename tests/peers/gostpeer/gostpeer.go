// gostpeer: the server side of the gost relay protocol and of the gost
// websocket plug-in, for the interop tests and benchmarks. No packaged
// server speaks either; the multiplexed side runs on Debian's smux library
// (golang-github-xtaci-smux-dev) and the websocket side on golang.org/x/net
// (golang-golang-x-net-dev), so those layers are checked against
// independent implementations.
//
// Relay mode (-mode relay): every connection (or, with -mux, every smux
// stream) carries one relay request: version 1, command (0x01, 0x80 flags
// UDP), 16-bit feature length, features (1 user, 2 target address,
// 4 network). With -user/-pass the user feature must match, else status
// 0x02. With -forward the target is that address and the request must name
// none. A TCP answer carries the outgoing connection's local address as a
// feature, so clients must skip answer features; UDP datagrams travel as a
// 16-bit length and the payload.
//
// Websocket mode (-mode ws): a websocket upgrade on -path, then (with -mux)
// an smux session whose streams, or the websocket itself, are piped to
// -target (a Shadowsocks server).
package main

import (
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/xtaci/smux"
	"golang.org/x/net/websocket"
)

var (
	mode    = flag.String("mode", "relay", "relay | ws")
	listen  = flag.String("listen", "127.0.0.1:0", "listen address")
	cert    = flag.String("cert", "", "TLS certificate (with -key: serve TLS)")
	key     = flag.String("key", "", "TLS key")
	useMux  = flag.Bool("mux", false, "run an smux session on every connection")
	user    = flag.String("user", "", "relay: required user name")
	pass    = flag.String("pass", "", "relay: required password")
	forward = flag.String("forward", "", "relay: forward every request here")
	path    = flag.String("path", "/", "ws: websocket path")
	target  = flag.String("target", "", "ws: where websockets (or their streams) go")
)

const (
	stOK           = 0x00
	stBadRequest   = 0x01
	stUnauthorized = 0x02
	stUnreachable  = 0x06
)

func pipe(a, b net.Conn) {
	go func() { io.Copy(a, b); a.Close() }()
	io.Copy(b, a)
	b.Close()
}

type request struct {
	udp        bool
	hasUser    bool
	user, pass string
	addr       string
	network    int
}

func readRequest(r io.Reader) (*request, byte, error) {
	var h [4]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return nil, 0, err
	}
	if h[0] != 1 {
		return nil, stBadRequest, fmt.Errorf("version %d", h[0])
	}
	feats := make([]byte, binary.BigEndian.Uint16(h[2:]))
	if _, err := io.ReadFull(r, feats); err != nil {
		return nil, 0, err
	}
	req := &request{udp: h[1]&0x80 != 0, network: -1}
	if h[1]&0x7f != 1 {
		return nil, stBadRequest, fmt.Errorf("command %#x", h[1])
	}
	for len(feats) > 0 {
		if len(feats) < 3 {
			return nil, stBadRequest, errors.New("short feature")
		}
		t, n := feats[0], int(binary.BigEndian.Uint16(feats[1:3]))
		if len(feats) < 3+n {
			return nil, stBadRequest, errors.New("feature overruns the list")
		}
		d := feats[3 : 3+n]
		feats = feats[3+n:]
		switch t {
		case 1:
			if len(d) < 1 || len(d) < 2+int(d[0]) || len(d) != 2+int(d[0])+int(d[1+int(d[0])]) {
				return nil, stBadRequest, errors.New("bad user feature")
			}
			req.hasUser = true
			req.user = string(d[1 : 1+d[0]])
			req.pass = string(d[2+d[0]:])
		case 2:
			a, err := parseAddr(d)
			if err != nil {
				return nil, stBadRequest, err
			}
			req.addr = a
		case 4:
			if len(d) != 2 {
				return nil, stBadRequest, errors.New("bad network feature")
			}
			req.network = int(binary.BigEndian.Uint16(d))
		}
	}
	return req, stOK, nil
}

func parseAddr(d []byte) (string, error) {
	if len(d) < 1 {
		return "", errors.New("empty address")
	}
	var host string
	var rest []byte
	switch d[0] {
	case 1:
		if len(d) != 1+4+2 {
			return "", errors.New("bad IPv4 address")
		}
		host, rest = net.IP(d[1:5]).String(), d[5:]
	case 4:
		if len(d) != 1+16+2 {
			return "", errors.New("bad IPv6 address")
		}
		host, rest = net.IP(d[1:17]).String(), d[17:]
	case 3:
		if len(d) < 2 || len(d) != 2+int(d[1])+2 {
			return "", errors.New("bad domain address")
		}
		host, rest = string(d[2:2+d[1]]), d[2+d[1]:]
	default:
		return "", fmt.Errorf("address type %d", d[0])
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(rest)))), nil
}

func encodeAddr(a net.Addr) []byte {
	ta, ok := a.(*net.TCPAddr)
	if !ok || ta.IP.To4() == nil {
		return nil
	}
	d := append([]byte{1}, ta.IP.To4()...)
	return binary.BigEndian.AppendUint16(d, uint16(ta.Port))
}

func answer(w io.Writer, status byte, feats ...[]byte) error {
	var body []byte
	for _, f := range feats {
		if f == nil {
			continue
		}
		body = append(body, 2)
		body = binary.BigEndian.AppendUint16(body, uint16(len(f)))
		body = append(body, f...)
	}
	h := []byte{1, status}
	h = binary.BigEndian.AppendUint16(h, uint16(len(body)))
	_, err := w.Write(append(h, body...))
	return err
}

func serveRelay(c net.Conn) {
	defer c.Close()
	req, status, err := readRequest(c)
	if err != nil {
		if status != stOK {
			answer(c, status)
		}
		log.Printf("request: %v", err)
		return
	}
	if *user != "" || *pass != "" {
		if !req.hasUser || req.user != *user || req.pass != *pass {
			answer(c, stUnauthorized)
			return
		}
	}
	dest := req.addr
	if *forward != "" {
		if dest != "" {
			answer(c, stBadRequest)
			return
		}
		dest = *forward
	}
	if dest == "" || (req.udp != (req.network == 1)) {
		answer(c, stBadRequest)
		return
	}
	if req.udp {
		serveUDP(c, dest)
		return
	}
	out, err := net.DialTimeout("tcp", dest, 5*time.Second)
	if err != nil {
		answer(c, stUnreachable)
		return
	}
	if answer(c, stOK, encodeAddr(out.LocalAddr())) != nil {
		out.Close()
		return
	}
	pipe(c, out)
}

func serveUDP(c net.Conn, dest string) {
	out, err := net.Dial("udp", dest)
	if err != nil {
		answer(c, stUnreachable)
		return
	}
	defer out.Close()
	if answer(c, stOK) != nil {
		return
	}
	var wmu sync.Mutex
	go func() {
		buf := make([]byte, 65535)
		for {
			n, err := out.Read(buf)
			if err != nil {
				c.Close()
				return
			}
			wmu.Lock()
			_, err = c.Write(append(binary.BigEndian.AppendUint16(nil, uint16(n)), buf[:n]...))
			wmu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	var l [2]byte
	for {
		if _, err := io.ReadFull(c, l[:]); err != nil {
			return
		}
		p := make([]byte, binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(c, p); err != nil {
			return
		}
		out.Write(p)
	}
}

// Every stream of the session runs handle.
func serveMux(c net.Conn, handle func(net.Conn)) {
	s, err := smux.Server(c, smux.DefaultConfig())
	if err != nil {
		c.Close()
		return
	}
	defer s.Close()
	for {
		st, err := s.AcceptStream()
		if err != nil {
			return
		}
		go handle(st)
	}
}

func toTarget(c net.Conn) {
	out, err := net.DialTimeout("tcp", *target, 5*time.Second)
	if err != nil {
		c.Close()
		return
	}
	pipe(c, out)
}

func main() {
	flag.Parse()
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	if *cert != "" {
		pair, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			log.Fatal(err)
		}
		ln = tls.NewListener(ln, &tls.Config{Certificates: []tls.Certificate{pair}})
	}
	handle := serveRelay
	if *mode == "ws" {
		handle = toTarget
		ws := websocket.Server{
			// No Origin check: the plug-in's client sends none.
			Handshake: func(*websocket.Config, *http.Request) error { return nil },
			Handler: func(c *websocket.Conn) {
				c.PayloadType = websocket.BinaryFrame
				if *useMux {
					serveMux(c, handle)
				} else {
					handle(c)
				}
			},
		}
		mux := http.NewServeMux()
		mux.Handle(*path, ws)
		log.Fatal(http.Serve(ln, mux))
	}
	if *useMux {
		log.Fatal(acceptEach(ln, func(c net.Conn) { serveMux(c, handle) }))
	}
	log.Fatal(acceptEach(ln, handle))
}
