// A QUIC test peer built from Debian's quic-go: it serves the transport
// tests of our client. Every stream carries one command line:
//   "SIZE n\n"  the peer answers n bytes of a fixed pattern and ends the stream
//   "ECHO\n"    the peer echoes what follows until the client ends its side
//   "SUM\n"     the peer reads to the end and answers the byte count and a checksum
//   "RESET c\n" the peer resets its sending side with code c
//   "CLOSE c\n" the peer closes the connection with application code c
//   "PAIR t\n"  two streams naming the same token t are joined: what one
//               sends the other receives, an end or a reset is passed on
// DATAGRAM frames are echoed. With -retry every connection goes through a
// Retry first. With -h3 it serves HTTP/3 instead:
//   GET /size/n   n bytes of the pattern
//   POST /echo    the request body back, with the request's x-echo header
//   GET /status/c an empty answer with status c
//   POST /relay/p the request body goes to a TCP connection to 127.0.0.1:p
//                 and what comes back is the response body; an end passes on
//   GET /dns-query?dns=... DNS over HTTPS, relayed to the -doq name server
// With -doq host:port it answers DNS over QUIC (ALPN "doq") by relaying
// each query over UDP to that name server. With -tcp it also takes TLS 1.3
// over TCP on the same address (handshake, then reads to the end), so a
// QUIC handshake can be set beside a TCP and TLS one to the same host.
// With -get URL it is an HTTP/3 client instead: one GET, the body read and
// dropped, its size printed (a reference for our client's speed).
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"encoding/base64"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"strconv"
	"strings"
	"sync"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"net/http"
)

func pattern(off int64) byte { return byte(off*7 + 3) }

// writePattern writes the first n bytes of the pattern to w.
func writePattern(w io.Writer, n int64) error {
	buf := make([]byte, 32*1024)
	for off := int64(0); off < n; {
		k := int64(len(buf))
		if n-off < k {
			k = n - off
		}
		for i := int64(0); i < k; i++ {
			buf[i] = pattern(off + i)
		}
		if _, err := w.Write(buf[:k]); err != nil {
			return err
		}
		off += k
	}
	return nil
}

type half struct {
	s quic.Stream
	r *bufio.Reader
}

var pairsMu sync.Mutex
var pairs = map[string]chan half{}

// pipe copies one end's incoming bytes to the other's outgoing side and
// passes an end (FIN) or an error (reset) on.
func pipe(from half, to quic.Stream) {
	if _, err := io.Copy(to, from.r); err != nil {
		to.CancelWrite(0)
		from.s.CancelRead(0)
		return
	}
	to.Close()
}

func serveStream(conn quic.Connection, s quic.Stream) {
	r := bufio.NewReader(s)
	line, err := r.ReadString('\n')
	if err != nil {
		s.CancelWrite(1)
		return
	}
	f := strings.Fields(line)
	switch {
	case len(f) == 2 && f[0] == "SIZE":
		n, _ := strconv.ParseInt(f[1], 10, 64)
		if writePattern(s, n) != nil {
			return
		}
		s.Close()
	case len(f) == 1 && f[0] == "ECHO":
		io.Copy(s, r)
		s.Close()
	case len(f) == 1 && f[0] == "SUM":
		var n, sum int64
		buf := make([]byte, 32*1024)
		for {
			k, err := r.Read(buf)
			for i := 0; i < k; i++ {
				if buf[i] != pattern(n+int64(i)) {
					sum = -1
				}
			}
			n += int64(k)
			if err != nil {
				break
			}
		}
		fmt.Fprintf(s, "%d %d\n", n, sum)
		s.Close()
	case len(f) == 2 && f[0] == "RESET":
		c, _ := strconv.ParseUint(f[1], 10, 62)
		s.CancelWrite(quic.StreamErrorCode(c))
	case len(f) == 2 && f[0] == "PAIR":
		pairsMu.Lock()
		ch, waiting := pairs[f[1]]
		if waiting {
			delete(pairs, f[1])
			pairsMu.Unlock()
			ch <- half{s, r}
			return
		}
		ch = make(chan half, 1)
		pairs[f[1]] = ch
		pairsMu.Unlock()
		other := <-ch
		go pipe(other, s)
		pipe(half{s, r}, other.s)
	case len(f) == 2 && f[0] == "CLOSE":
		c, _ := strconv.ParseUint(f[1], 10, 62)
		conn.CloseWithError(quic.ApplicationErrorCode(c), "closed on request")
	default:
		s.CancelWrite(2)
	}
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	cert := flag.String("cert", "", "certificate file")
	key := flag.String("key", "", "key file")
	retry := flag.Bool("retry", false, "send a Retry to every new client")
	h3 := flag.Bool("h3", false, "serve HTTP/3")
	doq := flag.String("doq", "", "relay DNS over QUIC to this UDP name server")
	tcp := flag.Bool("tcp", false, "also take TLS 1.3 over TCP on the same address")
	get := flag.String("get", "", "HTTP/3 client: GET this URL and print the body size")
	flag.Parse()
	if *get != "" {
		rt := &http3.RoundTripper{TLSClientConfig: &tls.Config{InsecureSkipVerify: true}}
		defer rt.Close()
		resp, err := (&http.Client{Transport: rt}).Get(*get)
		if err != nil {
			log.Fatal(err)
		}
		n, err := io.Copy(io.Discard, resp.Body)
		if err != nil {
			log.Fatal(err)
		}
		fmt.Println(n)
		return
	}
	kp, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	if *tcp {
		tl, err := tls.Listen("tcp", *addr, &tls.Config{Certificates: []tls.Certificate{kp},
			NextProtos: []string{"qtest"}, MinVersion: tls.VersionTLS13})
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			for {
				c, err := tl.Accept()
				if err != nil {
					return
				}
				go func() {
					io.Copy(io.Discard, c)
					c.Close()
				}()
			}
		}()
	}
	if *h3 {
		serveH3(*addr, kp, *doq)
		return
	}
	if *doq != "" {
		serveDoQ(*addr, kp, *doq)
		return
	}
	tc := &tls.Config{Certificates: []tls.Certificate{kp}, NextProtos: []string{"qtest"}}
	qc := &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 1000}
	if *retry {
		qc.RequireAddressValidation = func(net.Addr) bool { return true }
	}
	ln, err := quic.ListenAddr(*addr, tc, qc)
	if err != nil {
		log.Fatal(err)
	}
	log.Printf("listening on %s", ln.Addr())
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			for {
				m, err := conn.ReceiveMessage()
				if err != nil {
					return
				}
				conn.SendMessage(m)
			}
		}()
		go func() {
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go serveStream(conn, s)
			}
		}()
	}
}

func serveH3(addr string, kp tls.Certificate, upstream string) {
	mux := http.NewServeMux()
	mux.HandleFunc("/dns-query", func(w http.ResponseWriter, r *http.Request) {
		q, err := base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
		if err != nil || upstream == "" || r.Header.Get("accept") != "application/dns-message" {
			w.WriteHeader(400)
			return
		}
		a, err := relay(upstream, q)
		if err != nil {
			w.WriteHeader(502)
			return
		}
		w.Header().Set("content-type", "application/dns-message")
		w.Write(a)
	})
	mux.HandleFunc("/size/", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.ParseInt(strings.TrimPrefix(r.URL.Path, "/size/"), 10, 64)
		w.Header().Set("content-length", strconv.FormatInt(n, 10))
		writePattern(w, n)
	})
	mux.HandleFunc("/echo", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("x-echo", r.Header.Get("x-echo"))
		w.Header().Set("x-proto", r.Proto)
		io.Copy(w, r.Body)
	})
	mux.HandleFunc("/relay/", relayH3)
	mux.HandleFunc("/status/", func(w http.ResponseWriter, r *http.Request) {
		c, _ := strconv.Atoi(strings.TrimPrefix(r.URL.Path, "/status/"))
		w.WriteHeader(c)
	})
	s := http3.Server{Addr: addr, Handler: mux, EnableDatagrams: true,
		TLSConfig:  &tls.Config{Certificates: []tls.Certificate{kp}},
		QuicConfig: &quic.Config{EnableDatagrams: true}}
	log.Fatal(s.ListenAndServe())
}

// relayH3 joins a request stream to a TCP connection: the request body goes
// out on it (its end as the connection's write end), the connection's bytes
// come back as the response body, flushed as they come, and the response
// ends when the connection's read side does. The handler returns only when
// both directions are done, so the request body stays readable throughout.
func relayH3(w http.ResponseWriter, r *http.Request) {
	c, err := net.Dial("tcp", "127.0.0.1:"+strings.TrimPrefix(r.URL.Path, "/relay/"))
	if err != nil {
		w.WriteHeader(502)
		return
	}
	defer c.Close()
	w.WriteHeader(200)
	w.(http.Flusher).Flush()
	up := make(chan struct{})
	go func() {
		io.Copy(c, r.Body)
		c.(*net.TCPConn).CloseWrite()
		close(up)
	}()
	buf := make([]byte, 32*1024)
	for {
		n, err := c.Read(buf)
		if n > 0 {
			if _, werr := w.Write(buf[:n]); werr != nil {
				break
			}
			w.(http.Flusher).Flush()
		}
		if err != nil {
			break
		}
	}
	<-up
}

func relay(upstream string, q []byte) ([]byte, error) {
	c, err := net.Dial("udp", upstream)
	if err != nil {
		return nil, err
	}
	defer c.Close()
	if _, err := c.Write(q); err != nil {
		return nil, err
	}
	buf := make([]byte, 65535)
	n, err := c.Read(buf)
	if err != nil {
		return nil, err
	}
	return buf[:n], nil
}

func serveDoQ(addr string, kp tls.Certificate, upstream string) {
	tc := &tls.Config{Certificates: []tls.Certificate{kp}, NextProtos: []string{"doq"}}
	ln, err := quic.ListenAddr(addr, tc, &quic.Config{})
	if err != nil {
		log.Fatal(err)
	}
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go func() {
					var l [2]byte
					if _, err := io.ReadFull(s, l[:]); err != nil {
						return
					}
					q := make([]byte, int(l[0])<<8|int(l[1]))
					if _, err := io.ReadFull(s, q); err != nil {
						return
					}
					// RFC 9250: the query id is 0 on the wire.
					if q[0] != 0 || q[1] != 0 {
						conn.CloseWithError(0x2, "query id not zero")
						return
					}
					a, err := relay(upstream, q)
					if err != nil {
						s.CancelWrite(0x1)
						return
					}
					s.Write(append([]byte{byte(len(a) >> 8), byte(len(a))}, a...))
					s.Close()
				}()
			}
		}()
	}
}
