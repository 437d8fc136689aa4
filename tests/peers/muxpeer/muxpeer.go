// muxpeer: an smux / yamux peer for the interop tests and benchmarks, built
// from Debian's Go library packages (the independent implementations).
//
// Server role: accept TCP connections and run one session on each. The
// first byte of every stream the client opens picks what happens to it:
//   E  echo the rest of the stream, then close it
//   C  close the stream at once
//   G  yamux: send go away (code 0); smux: close the whole session
//   P  pause the carrier: the session neither reads nor writes any more
// Bench role: one session to -remote, -streams streams at once, each sends
// "E" and -bytes bytes and reads them back; prints the elapsed nanoseconds.
package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

// pauseConn blocks every Read and Write once paused.
type pauseConn struct {
	net.Conn
	mu     sync.Mutex
	paused chan struct{}
	once   sync.Once
}

func (c *pauseConn) pause() { c.once.Do(func() { close(c.paused) }) }
func (c *pauseConn) wait() {
	select {
	case <-c.paused:
		select {}
	default:
	}
}
func (c *pauseConn) Read(p []byte) (int, error) {
	c.wait()
	n, err := c.Conn.Read(p)
	c.wait()
	return n, err
}
func (c *pauseConn) Write(p []byte) (int, error) { c.wait(); return c.Conn.Write(p) }

type session interface {
	accept() (net.Conn, error)
	open() (net.Conn, error)
	goAway()
}

type smuxS struct{ s *smux.Session }

func (x smuxS) accept() (net.Conn, error) { return x.s.AcceptStream() }
func (x smuxS) open() (net.Conn, error)   { return x.s.OpenStream() }
func (x smuxS) goAway()                   { x.s.Close() }

type yamuxS struct{ s *yamux.Session }

func (x yamuxS) accept() (net.Conn, error) { return x.s.AcceptStream() }
func (x yamuxS) open() (net.Conn, error)   { return x.s.OpenStream() }
func (x yamuxS) goAway()                   { x.s.GoAway() }

var (
	mode      = flag.String("mode", "smux", "smux | yamux")
	ver       = flag.Int("smuxver", 1, "smux version 1 or 2")
	role      = flag.String("role", "server", "server | bench")
	listen    = flag.String("listen", "127.0.0.1:0", "server: listen address")
	remote    = flag.String("remote", "", "bench: the server")
	keepalive = flag.Duration("keepalive", 0, "keep-alive interval (0: the library's default)")
	noKA      = flag.Bool("nokeepalive", false, "disable keep-alive")
	streams   = flag.Int("streams", 1, "bench: concurrent streams")
	nbytes    = flag.Int("bytes", 1<<20, "bench: bytes per stream")
	recvBuf   = flag.Int("recvbuf", 0, "smux: session receive buffer (0: the library's default)")
)

func mk(c net.Conn, server bool) (session, error) {
	if *mode == "yamux" {
		cfg := yamux.DefaultConfig()
		// Its complaints (a failed keep-alive, a write that timed out) land
		// in the log the tests print when they fail.
		cfg.LogOutput = os.Stderr
		cfg.EnableKeepAlive = !*noKA
		if *keepalive > 0 {
			cfg.KeepAliveInterval = *keepalive
		}
		if server {
			s, err := yamux.Server(c, cfg)
			return yamuxS{s}, err
		}
		s, err := yamux.Client(c, cfg)
		return yamuxS{s}, err
	}
	cfg := smux.DefaultConfig()
	cfg.Version = *ver
	cfg.KeepAliveDisabled = *noKA
	if *recvBuf > 0 {
		cfg.MaxReceiveBuffer = *recvBuf
	}
	if *keepalive > 0 {
		cfg.KeepAliveInterval = *keepalive
		cfg.KeepAliveTimeout = 100 * *keepalive
	}
	if server {
		s, err := smux.Server(c, cfg)
		return smuxS{s}, err
	}
	s, err := smux.Client(c, cfg)
	return smuxS{s}, err
}

func serve(st net.Conn, s session, pc *pauseConn) {
	defer st.Close()
	cmd := make([]byte, 1)
	if _, err := io.ReadFull(st, cmd); err != nil {
		return
	}
	switch cmd[0] {
	case 'E':
		io.Copy(st, st)
	case 'C':
	case 'G':
		s.goAway()
	case 'P':
		pc.pause()
	}
}

func server() {
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	// The test reads the port from the first line.
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			pc := &pauseConn{Conn: c, paused: make(chan struct{})}
			s, err := mk(pc, true)
			if err != nil {
				c.Close()
				return
			}
			for {
				st, err := s.accept()
				if err != nil {
					return
				}
				go serve(st, s, pc)
			}
		}()
	}
}

func bench() {
	c, err := net.Dial("tcp", *remote)
	if err != nil {
		log.Fatal(err)
	}
	s, err := mk(c, false)
	if err != nil {
		log.Fatal(err)
	}
	data := make([]byte, *nbytes)
	for i := range data {
		data[i] = byte(i*31 + i>>10)
	}
	start := time.Now()
	var wg sync.WaitGroup
	failed := false
	var mu sync.Mutex
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			st, err := s.open()
			if err != nil {
				log.Fatal(err)
			}
			defer st.Close()
			go func() {
				st.Write([]byte("E"))
				st.Write(data)
			}()
			got := make([]byte, len(data))
			if _, err := io.ReadFull(st, got); err != nil || !bytes.Equal(got, data) {
				mu.Lock()
				failed = true
				mu.Unlock()
			}
		}()
	}
	wg.Wait()
	if failed {
		log.Fatal("echo mismatch")
	}
	fmt.Println(time.Since(start).Nanoseconds())
}

func main() {
	flag.Parse()
	if *role == "bench" {
		bench()
		return
	}
	server()
}
