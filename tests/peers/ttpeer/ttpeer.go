// A TrustTunnel server for the tests, built offline from Debian's Go
// packages (net/http for HTTP/2 over TLS, quic-go 0.29's http3 for HTTP/3)
// and written from the protocol description alone: every request is a
// CONNECT with Basic Proxy-Authorization; an authority "host:port" is
// relayed to TCP, "_udp2" carries UDP frames (client: length, source 16+2,
// destination 16+2, name length and name, payload; server: length, source
// 16+2, destination 16+2, payload), "_check" is answered 200.
//
// It logs one line per connection ("conn h2|h3 <remote>") and per request
// ("connect <authority> <remote> <user-agent>"), so tests count both.
//
// Fault modes (-fault): "udp-short" (the first UDP reply has length 35),
// "udp-beyond" (a reply announcing more bytes than follow, then the end),
// "empty-200" (200, then the response ends at once), "hang" (no answer).
package main

import (
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"flag"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sync"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

var (
	auth  string
	fault string
)

type flushWriter struct {
	w http.ResponseWriter
	f http.Flusher
}

func (fw flushWriter) Write(p []byte) (int, error) {
	n, err := fw.w.Write(p)
	fw.f.Flush()
	return n, err
}

func ip16(ip net.IP) []byte {
	b := make([]byte, 16)
	if v4 := ip.To4(); v4 != nil {
		copy(b[12:], v4)
	} else {
		copy(b, ip.To16())
	}
	return b
}

func parse16(b []byte) net.IP {
	zero := true
	for _, c := range b[:12] {
		if c != 0 {
			zero = false
		}
	}
	if zero && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) {
		return net.IPv4(b[12], b[13], b[14], b[15])
	}
	return net.IP(append([]byte(nil), b...))
}

func serveUDP(out io.Writer, body io.Reader) {
	sock, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return
	}
	defer sock.Close()
	var wmu sync.Mutex
	done := make(chan struct{})
	var once sync.Once
	end := func() { once.Do(func() { close(done) }) }
	go func() {
		defer end()
		buf := make([]byte, 65536)
		first := true
		for {
			n, from, err := sock.ReadFromUDP(buf)
			if err != nil {
				return
			}
			frame := make([]byte, 40+n)
			binary.BigEndian.PutUint32(frame, uint32(36+n))
			copy(frame[4:], ip16(from.IP))
			binary.BigEndian.PutUint16(frame[20:], uint16(from.Port))
			copy(frame[40:], buf[:n])
			wmu.Lock()
			if first && fault == "udp-short" {
				binary.BigEndian.PutUint32(frame, 35)
				out.Write(frame[:40])
			} else if first && fault == "udp-beyond" {
				binary.BigEndian.PutUint32(frame, uint32(36+n+1000))
				out.Write(frame)
				wmu.Unlock()
				return // the response ends inside the frame
			}
			out.Write(frame)
			wmu.Unlock()
			first = false
		}
	}()
	go func() {
		defer end()
		readFrames(body, sock)
	}()
	<-done
}

func readFrames(body io.Reader, sock *net.UDPConn) {
	for {
		var h [4]byte
		if _, err := io.ReadFull(body, h[:]); err != nil {
			return
		}
		n := binary.BigEndian.Uint32(h[:])
		if n < 37 || n > 70000 {
			log.Printf("bad client frame length %d", n)
			return
		}
		f := make([]byte, n)
		if _, err := io.ReadFull(body, f); err != nil {
			return
		}
		dst := &net.UDPAddr{IP: parse16(f[18:34]), Port: int(binary.BigEndian.Uint16(f[34:36]))}
		nameLen := int(f[36])
		if 37+nameLen > len(f) {
			return
		}
		log.Printf("udp to %s app %q %d bytes", dst, f[37:37+nameLen], len(f)-37-nameLen)
		sock.WriteToUDP(f[37+nameLen:], dst)
	}
}

func handler(w http.ResponseWriter, r *http.Request) {
	log.Printf("connect %s %s %q", r.Host, r.RemoteAddr, r.Header.Get("User-Agent"))
	if r.Method != http.MethodConnect {
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	if r.Header.Get("Proxy-Authorization") != auth {
		w.WriteHeader(http.StatusProxyAuthRequired)
		return
	}
	f := w.(http.Flusher)
	switch fault {
	case "hang":
		<-r.Context().Done()
		return
	case "empty-200":
		w.WriteHeader(http.StatusOK)
		return
	}
	switch r.Host {
	case "_check":
		w.WriteHeader(http.StatusOK)
		return
	case "_udp2":
		w.WriteHeader(http.StatusOK)
		f.Flush()
		serveUDP(flushWriter{w, f}, r.Body)
		return
	}
	c, err := net.Dial("tcp", r.Host)
	if err != nil {
		w.WriteHeader(http.StatusBadGateway)
		return
	}
	defer c.Close()
	w.WriteHeader(http.StatusOK)
	f.Flush()
	go func() {
		io.Copy(c, r.Body)
		if tc, ok := c.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
	}()
	// The response ends when the target does.
	io.Copy(flushWriter{w, f}, c)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "TCP (HTTP/2) and UDP (HTTP/3) address")
	cert := flag.String("cert", "", "certificate chain")
	key := flag.String("key", "", "key")
	user := flag.String("user", "user", "user name")
	pass := flag.String("pass", "pass", "password")
	flag.StringVar(&fault, "fault", "", "fault mode")
	flag.Parse()
	log.SetOutput(os.Stdout)
	auth = "Basic " + base64.StdEncoding.EncodeToString([]byte(*user+":"+*pass))
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	h3 := &http3.Server{
		Addr:       *listen,
		Handler:    http.HandlerFunc(handler),
		TLSConfig:  &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h3"}},
		QuicConfig: &quic.Config{},
	}
	udp, err := net.ListenPacket("udp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	go func() {
		log.Fatal(h3.Serve(udp))
	}()
	srv := &http.Server{
		Handler:   http.HandlerFunc(handler),
		TLSConfig: &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h2"}},
		ConnState: func(c net.Conn, s http.ConnState) {
			if s == http.StateNew {
				log.Printf("conn h2 %s", c.RemoteAddr())
			}
		},
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	log.Printf("listening on %s", ln.Addr())
	log.Fatal(srv.ServeTLS(ln, "", ""))
}
