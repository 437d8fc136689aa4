// The HTTP tunnel side of the test server (-tunnel): a session is opened
// by GET <root>/session and named by its token; GET <root>/stream?token=
// carries the download (raw bytes, ended by the trailer
// X-Sudoku-Stream-EOF: 1 when the Sudoku side has finished), POST
// <root>/api/v1/upload?token=&seq=N carries numbered upload batches (taken
// in order, a repeated number ignored), &fin=1 ends the upload and
// &close=1 ends the session. Each session's bytes run through the same
// Sudoku server code as a TCP connection (serve), over an in-memory pipe.
// GET <root>/ws is the websocket mode (golang.org/x/net/websocket): the
// upgrade must carry the same time-stamped token in the Authorization
// header and the auth query parameter, checked against the key within 60 s
// ("tunnel ws auth ok" or "tunnel ws auth refused: <why>"); the session's
// bytes then travel in binary messages.
// Every request is logged ("tunnel <method> <host> <uri>"), and every new
// TCP connection ("tunnel tcp").
package main

import (
	"bytes"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"golang.org/x/net/websocket"
)

type tunnelSession struct {
	up      *io.PipeWriter // uploads, in order, to the Sudoku side
	conn    *sessionConn
	down    chan []byte // what the Sudoku side wrote; closed at its end
	poll    bool        // opened in poll mode: base64 lines both ways
	mu      sync.Mutex
	next    uint64
	pending map[uint64][]byte
	pullMu  sync.Mutex
	rest    []byte // of a chunk a poll answer did not take
}

// The Sudoku side's connection: reads the uploads, writes the download.
// Its two directions end apart, so a FIN reaches it as end of stream.
type sessionConn struct {
	up       *io.PipeReader
	down     chan []byte
	done     chan struct{} // closed by Close: frees a blocked Write
	doneOnce sync.Once
	wmu      sync.Mutex
	ended    bool // down is closed
}

func (c *sessionConn) Read(p []byte) (int, error) { return c.up.Read(p) }
func (c *sessionConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if c.ended {
		return 0, io.ErrClosedPipe
	}
	select {
	case c.down <- append([]byte(nil), p...):
		return len(p), nil
	case <-c.done:
		return 0, io.ErrClosedPipe
	}
}
func (c *sessionConn) CloseWrite() error {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if !c.ended {
		c.ended = true
		close(c.down)
	}
	return nil
}
func (c *sessionConn) Close() error {
	c.doneOnce.Do(func() { close(c.done) })
	c.up.Close()
	return c.CloseWrite()
}
func (c *sessionConn) LocalAddr() net.Addr                { return &net.TCPAddr{} }
func (c *sessionConn) RemoteAddr() net.Addr               { return &net.TCPAddr{} }
func (c *sessionConn) SetDeadline(t time.Time) error      { return nil }
func (c *sessionConn) SetReadDeadline(t time.Time) error  { return nil }
func (c *sessionConn) SetWriteDeadline(t time.Time) error { return nil }

var (
	sessMu   sync.Mutex
	sessions = map[string]*tunnelSession{}
	// Server switches (-tunnel-fault): "pull-nomarker" ends every pull
	// after 300 ms without the end marker; "pull503" answers the first
	// six pulls 503; "pull401" answers pulls 401; "upload500" answers the
	// first upload 500; "fin400" answers FIN 400; "stream-silent" keeps a
	// stream-mode session opening waiting 5 s; "badline" answers poll pulls
	// with a line that is not base64.
	// "early-none", "early-nonce" and "early-bad" act on the early
	// handshake (see early). Hostile answers: "authorize-huge" (a valid
	// authorize answer followed by 8 MiB), "authorize-flood" (8 MiB without
	// a token), "header-flood" (2 MiB of response header fields),
	// "endless-line" (a poll pull whose line never ends).
	tunnelFault string
	tunnelRelay string
	pulls503    int64
	uploads500  int64
)

// With -tunnel-relay the session's bytes go to a TCP connection to that
// address instead of the Sudoku server (the tests' far end of a tunnel).
func relayPipe(p *sessionConn) {
	c, err := net.Dial("tcp", tunnelRelay)
	if err != nil {
		logf("relay dial %v", err)
		return
	}
	done := make(chan struct{}, 2)
	go func() {
		io.Copy(c, p)
		c.(*net.TCPConn).CloseWrite()
		done <- struct{}{}
	}()
	go func() {
		io.Copy(p, c)
		p.CloseWrite()
		done <- struct{}{}
	}()
	<-done
	<-done
	c.Close()
}

func newToken() string {
	b := make([]byte, 16)
	rand.Read(b)
	return base64.RawURLEncoding.EncodeToString(b)
}

func lookup(r *http.Request) *tunnelSession {
	sessMu.Lock()
	defer sessMu.Unlock()
	return sessions[r.URL.Query().Get("token")]
}

// checkToken verifies the websocket upgrade's token: 8 bytes of Unix time,
// then the first 16 bytes of HMAC-SHA-256 (key: SHA-256 of the label and
// the trimmed key) over "ws", "GET", "/ws" and the time, each followed by a
// zero byte but the last; base64url without padding.
func checkToken(r *http.Request) error {
	h := strings.TrimSpace(r.Header.Get("Authorization"))
	if !strings.HasPrefix(h, "Bearer ") {
		return errors.New("no bearer token")
	}
	tok := strings.TrimPrefix(h, "Bearer ")
	if q := r.URL.Query().Get("auth"); q != tok {
		return fmt.Errorf("query token %q differs from the header's", q)
	}
	raw, err := base64.RawURLEncoding.DecodeString(tok)
	if err != nil || len(raw) != 24 {
		return fmt.Errorf("bad token encoding (%d bytes)", len(raw))
	}
	ts := int64(binary.BigEndian.Uint64(raw[:8]))
	if d := time.Now().Unix() - ts; d > 60 || d < -60 {
		return fmt.Errorf("token time off by %d s", d)
	}
	key := sha256.Sum256([]byte("sudoku-httpmask-auth-v1:" + strings.TrimSpace(*seed)))
	mac := hmac.New(sha256.New, key[:])
	mac.Write([]byte("ws\x00GET\x00/ws\x00"))
	mac.Write(raw[:8])
	if !hmac.Equal(mac.Sum(nil)[:16], raw[8:]) {
		return errors.New("bad token signature")
	}
	return nil
}

// early answers the client hello a tunnel's opening request carries in
// its ed parameter (base64url): the encoded server hello, and what the
// session needs. Switches: "early-none" leaves it unanswered (the client
// runs the full handshake on the tunnel), "early-nonce" answers another
// nonce, "early-bad" answers with text that is no base64url.
func early(r *http.Request, n int64) (string, *earlyState, error) {
	ed := r.URL.Query().Get("ed")
	if ed == "" || tunnelFault == "early-none" {
		return "", nil, nil
	}
	if tunnelFault == "early-bad" {
		return "not*base64!", nil, nil
	}
	raw, err := base64.RawURLEncoding.DecodeString(ed)
	if err != nil {
		return "", nil, err
	}
	answer, st, err := earlyAnswer(raw, n, tunnelFault)
	if err != nil {
		return "", nil, err
	}
	if tunnelFault == "early-nonce" {
		st = nil
	}
	return base64.RawURLEncoding.EncodeToString(answer), st, nil
}

func serveTunnelConn(c net.Conn, n int64, st *earlyState) error {
	if st != nil {
		return serveEarly(c, n, st)
	}
	return serve(c, n)
}

// The early state of each websocket between its upgrade and its handler.
var wsEarly sync.Map // *websocket.Config -> wsOpening

type wsOpening struct {
	n  int64
	st *earlyState
}

func serveWS(ws *websocket.Conn) {
	ws.PayloadType = websocket.BinaryFrame
	v, _ := wsEarly.LoadAndDelete(ws.Config())
	o, _ := v.(wsOpening)
	n := o.n
	defer ws.Close()
	if tunnelRelay != "" {
		c, err := net.Dial("tcp", tunnelRelay)
		if err != nil {
			logf("relay dial %v", err)
			return
		}
		defer c.Close()
		go func() {
			io.Copy(c, ws)
			c.(*net.TCPConn).CloseWrite()
		}()
		io.Copy(ws, c)
		return
	}
	if err := serveTunnelConn(ws, n, o.st); err != nil {
		logf("conn %d error %v", n, err)
	}
}

func serveTunnel(ln net.Listener, root, cert, key string) error {
	mux := http.NewServeMux()
	mux.Handle(root+"/ws", websocket.Server{
		Handshake: func(cfg *websocket.Config, r *http.Request) error {
			if err := checkToken(r); err != nil {
				logf("tunnel ws auth refused: %v", err)
				return err
			}
			logf("tunnel ws auth ok")
			n := atomic.AddInt64(&conns, 1)
			answer, st, err := early(r, n)
			if err != nil {
				logf("conn %d early error %v", n, err)
				return err
			}
			if answer != "" {
				cfg.Header = http.Header{"X-Sudoku-Early": {answer}}
			}
			wsEarly.Store(cfg, wsOpening{n: n, st: st})
			return nil
		},
		Handler: serveWS,
	})
	mux.HandleFunc(root+"/session", func(w http.ResponseWriter, r *http.Request) {
		if tunnelFault == "stream-silent" && r.Header.Get("X-Sudoku-Tunnel") == "stream" {
			time.Sleep(5 * time.Second)
			http.Error(w, "late", http.StatusServiceUnavailable)
			return
		}
		switch tunnelFault {
		case "authorize-flood":
			// 8 MiB without a token.
			w.Write(bytes.Repeat([]byte("flood "), 8<<20/6))
			return
		case "header-flood":
			for i := 0; i < 2048; i++ {
				w.Header().Set(fmt.Sprintf("X-Flood-%d", i), strings.Repeat("f", 1024))
			}
			w.WriteHeader(200)
			return
		}
		n := atomic.AddInt64(&conns, 1)
		answer, st, err := early(r, n)
		if err != nil {
			logf("conn %d early error %v", n, err)
			http.Error(w, "bad early data", http.StatusBadRequest)
			return
		}
		upR, upW := io.Pipe()
		b := &sessionConn{up: upR, down: make(chan []byte, 16), done: make(chan struct{})}
		tok := newToken()
		s := &tunnelSession{up: upW, conn: b, down: b.down, next: 1, pending: map[uint64][]byte{},
			poll: r.Header.Get("X-Sudoku-Tunnel") == "poll"}
		sessMu.Lock()
		sessions[tok] = s
		sessMu.Unlock()
		go func() {
			defer b.Close()
			if tunnelRelay != "" {
				relayPipe(b)
				return
			}
			if err := serveTunnelConn(b, n, st); err != nil {
				logf("conn %d error %v", n, err)
			}
		}()
		fmt.Fprintf(w, "token=%s\ncap=upload-seq\n", tok)
		if answer != "" {
			fmt.Fprintf(w, "ed=%s\n", answer)
		}
		if tunnelFault == "authorize-huge" {
			// A valid answer, then 8 MiB more.
			w.Write(bytes.Repeat([]byte("padding\n"), 1<<20))
		}
	})
	// For the benchmarks' direct comparison: GET <root>/blob?n=N sends N
	// bytes, POST <root>/sink reads the body and answers its length.
	mux.HandleFunc(root+"/blob", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.Atoi(r.URL.Query().Get("n"))
		chunk := make([]byte, 64<<10)
		for n > 0 {
			k := len(chunk)
			if n < k {
				k = n
			}
			if _, err := w.Write(chunk[:k]); err != nil {
				return
			}
			n -= k
		}
	})
	mux.HandleFunc(root+"/sink", func(w http.ResponseWriter, r *http.Request) {
		n, _ := io.Copy(io.Discard, r.Body)
		fmt.Fprintf(w, "%d\n", n)
	})
	mux.HandleFunc(root+"/stream", func(w http.ResponseWriter, r *http.Request) {
		s := lookup(r)
		if s == nil {
			http.Error(w, "no session", http.StatusNotFound)
			return
		}
		switch {
		case tunnelFault == "pull401":
			http.Error(w, "no", http.StatusUnauthorized)
			return
		case tunnelFault == "pull503" && atomic.AddInt64(&pulls503, 1) <= 6:
			http.Error(w, "busy", http.StatusServiceUnavailable)
			return
		}
		if tunnelFault == "badline" && s.poll {
			w.Write([]byte("not*base64\n"))
			return
		}
		if tunnelFault == "endless-line" && s.poll {
			// Base64 without a line end, until the client gives up.
			chunk := bytes.Repeat([]byte("QUFB"), 4096)
			for {
				if _, err := w.Write(chunk); err != nil {
					return
				}
			}
		}
		s.pullMu.Lock()
		defer s.pullMu.Unlock()
		w.Header().Set("Trailer", "X-Sudoku-Stream-EOF")
		w.Header().Set("Content-Type", "application/octet-stream")
		w.WriteHeader(200)
		w.(http.Flusher).Flush()
		start := time.Now()
		tick := time.NewTicker(100 * time.Millisecond)
		defer tick.Stop()
		for {
			if tunnelFault == "pull-nomarker" && time.Since(start) > 300*time.Millisecond {
				return
			}
			var b []byte
			ok := true
			if len(s.rest) > 0 {
				b, s.rest = s.rest, nil
			} else {
				select {
				case b, ok = <-s.down:
				case <-tick.C:
					if r.Context().Err() != nil {
						return
					}
					continue
				case <-r.Context().Done():
					return
				}
			}
			if !ok {
				w.Header().Set("X-Sudoku-Stream-EOF", "1")
				return
			}
			out := b
			if s.poll {
				if len(b) > 16384 {
					b, s.rest = b[:16384], b[16384:]
				}
				out = []byte(base64.StdEncoding.EncodeToString(b) + "\n")
			}
			if _, werr := w.Write(out); werr != nil {
				return
			}
			w.(http.Flusher).Flush()
			if s.poll {
				// A poll answer carries one chunk and ends.
				return
			}
		}
	})
	mux.HandleFunc(root+"/api/v1/upload", func(w http.ResponseWriter, r *http.Request) {
		s := lookup(r)
		if s == nil {
			http.Error(w, "no session", http.StatusGone)
			return
		}
		q := r.URL.Query()
		if q.Get("close") == "1" {
			sessMu.Lock()
			delete(sessions, q.Get("token"))
			sessMu.Unlock()
			s.conn.Close()
			return
		}
		if q.Get("fin") == "1" {
			if tunnelFault == "fin400" {
				http.Error(w, "no", http.StatusBadRequest)
				return
			}
			s.mu.Lock()
			s.up.Close()
			s.mu.Unlock()
			return
		}
		if tunnelFault == "upload500" && atomic.AddInt64(&uploads500, 1) == 1 {
			io.Copy(io.Discard, r.Body)
			http.Error(w, "later", http.StatusInternalServerError)
			return
		}
		seq, err := strconv.ParseUint(q.Get("seq"), 10, 64)
		body, rerr := io.ReadAll(io.LimitReader(r.Body, 1<<20))
		if err != nil || rerr != nil {
			http.Error(w, "bad upload", http.StatusBadRequest)
			return
		}
		if s.poll {
			var raw []byte
			for _, line := range strings.Split(string(body), "\n") {
				if line == "" {
					continue
				}
				d, derr := base64.StdEncoding.DecodeString(line)
				if derr != nil || len(d) > 16384 {
					http.Error(w, "bad line", http.StatusBadRequest)
					return
				}
				raw = append(raw, d...)
			}
			body = raw
		}
		s.mu.Lock()
		defer s.mu.Unlock()
		if seq >= s.next {
			s.pending[seq] = body
		}
		for {
			b, ok := s.pending[s.next]
			if !ok {
				break
			}
			delete(s.pending, s.next)
			s.next++
			if _, err := s.up.Write(b); err != nil {
				http.Error(w, "session gone", http.StatusGone)
				return
			}
		}
	})
	srv := &http.Server{
		Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			logf("tunnel %s %s %s %s", r.Method, r.Host, r.URL.RequestURI(), r.Header.Get("X-Sudoku-Tunnel"))
			logf("tunnel proto %s", r.Proto)
			if !strings.HasPrefix(r.URL.Path, root+"/") {
				http.NotFound(w, r)
				return
			}
			mux.ServeHTTP(w, r)
		}),
		ConnState: func(c net.Conn, st http.ConnState) {
			if st == http.StateNew {
				logf("tunnel tcp")
			}
		},
	}
	if cert != "" {
		if *http1Only {
			// No "h2" in the server's ALPN list: HTTP/1.1 over TLS.
			srv.TLSNextProto = map[string]func(*http.Server, *tls.Conn, http.Handler){}
		}
		return srv.ServeTLS(ln, cert, key)
	}
	return srv.Serve(ln)
}
