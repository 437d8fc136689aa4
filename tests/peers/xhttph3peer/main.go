// An XHTTP server over HTTP/3 for the interop tests, on Debian's quic-go
// and its http3 package, written from the XHTTP description alone. It
// takes the byte stream a client carries over XHTTP requests and relays it
// to one backend TCP address (a VMess or VLESS server), so the proxy
// protocol is served by an independent implementation and the XHTTP layer
// by this one.
//
// Requests under the base path BASE:
//   POST BASE                 stream-one: the body is the upload, the
//                             answer's body the download
//   GET  BASE<session>        the session's download (stream-up, packet-up)
//   POST BASE<session>        a streamed body: the session's upload (stream-up)
//   POST BASE<session>/<seq>  one packet-up upload, put in order by seq
// Session and sequence may also come as query parameters x_session and
// x_seq, headers X-Session and X-Seq, or cookies x_session and x_seq; a
// packet's bytes may come in the body or in base64url data cookies or
// headers ("<key>_<i>", "<Key>-<i>", for -datakey).
//
// -log FILE gets one JSON line per request (protocol, method, path,
// headers).
package main

import (
	"crypto/tls"
	"encoding/base64"
	"encoding/json"
	"flag"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

var (
	base    = flag.String("base", "/xh/", "base path, with a slash at each end")
	backend = flag.String("backend", "", "TCP address the carried stream is relayed to")
	dataKey = flag.String("datakey", "x_data", "name of packet data cookies and headers")
	logMu   sync.Mutex
	logFile *os.File
)

func logRequest(r *http.Request) {
	if logFile == nil {
		return
	}
	hd := map[string]string{}
	for k, v := range r.Header {
		hd[k] = strings.Join(v, ", ")
	}
	line, _ := json.Marshal(map[string]interface{}{"proto": r.Proto, "method": r.Method, "path": r.URL.RequestURI(), "headers": hd})
	logMu.Lock()
	logFile.Write(append(line, '\n'))
	logMu.Unlock()
}

// session: one carried stream, its backend connection, and the packet-up
// uploads that arrived ahead of their turn.
type session struct {
	backend net.Conn
	mu      sync.Mutex
	next    int
	pending map[int][]byte
	failed  bool
}

var (
	sessionsMu sync.Mutex
	sessions   = map[string]*session{}
)

func dialBackend() (net.Conn, error) { return net.Dial("tcp", *backend) }

// sessionFor returns the session of id, made (and its backend dialled) by
// whichever request names it first.
func sessionFor(id string) (*session, error) {
	sessionsMu.Lock()
	defer sessionsMu.Unlock()
	if s, ok := sessions[id]; ok {
		return s, nil
	}
	c, err := dialBackend()
	if err != nil {
		return nil, err
	}
	s := &session{backend: c, pending: map[int][]byte{}}
	sessions[id] = s
	return s, nil
}

func dropSession(id string) {
	sessionsMu.Lock()
	s := sessions[id]
	delete(sessions, id)
	sessionsMu.Unlock()
	if s != nil {
		s.backend.Close()
	}
}

// packet writes the upload of sequence number seq once all before it are
// written.
func (s *session) packet(seq int, data []byte) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.pending[seq] = data
	for {
		d, ok := s.pending[s.next]
		if !ok {
			return
		}
		delete(s.pending, s.next)
		s.next++
		if !s.failed {
			if _, err := s.backend.Write(d); err != nil {
				s.failed = true
			}
		}
	}
}

func cookie(r *http.Request, name string) string {
	if c, err := r.Cookie(name); err == nil {
		return c.Value
	}
	return ""
}

// route gives the session id and sequence number a request carries.
func route(r *http.Request) (ok bool, sid string, seq string) {
	if !strings.HasPrefix(r.URL.Path, *base) {
		return false, "", ""
	}
	var parts []string
	for _, p := range strings.Split(r.URL.Path[len(*base):], "/") {
		if p != "" {
			parts = append(parts, p)
		}
	}
	q := r.URL.Query()
	pick := func(query, header, cookieName string) string {
		if v := q.Get(query); v != "" {
			return v
		}
		if v := r.Header.Get(header); v != "" {
			return v
		}
		return cookie(r, cookieName)
	}
	sid = pick("x_session", "X-Session", "x_session")
	seq = pick("x_seq", "X-Seq", "x_seq")
	if sid == "" && len(parts) > 0 {
		sid, parts = parts[0], parts[1:]
	}
	if seq == "" && len(parts) > 0 {
		seq = parts[0]
	}
	return true, sid, seq
}

// packetData: the bytes of a packet-up upload, from data cookies or headers
// when there are any, else the body.
func packetData(r *http.Request) ([]byte, error) {
	chunks := map[int]string{}
	for _, c := range r.Cookies() {
		if i := strings.LastIndex(c.Name, "_"); i >= 0 && c.Name[:i] == *dataKey {
			if n, err := strconv.Atoi(c.Name[i+1:]); err == nil {
				chunks[n] = c.Value
			}
		}
	}
	canonical := http.CanonicalHeaderKey(strings.ReplaceAll(*dataKey, "_", "-"))
	for k, v := range r.Header {
		if i := strings.LastIndex(k, "-"); i >= 0 && k[:i] == canonical {
			if n, err := strconv.Atoi(k[i+1:]); err == nil {
				chunks[n] = v[0]
			}
		}
	}
	if len(chunks) == 0 {
		return io.ReadAll(r.Body)
	}
	idx := make([]int, 0, len(chunks))
	for i := range chunks {
		idx = append(idx, i)
	}
	sort.Ints(idx)
	var text strings.Builder
	for _, i := range idx {
		text.WriteString(chunks[i])
	}
	return base64.RawURLEncoding.DecodeString(text.String())
}

// download answers 200 at once and streams what the backend sends.
func download(w http.ResponseWriter, from net.Conn) {
	w.Header().Set("Content-Type", "text/event-stream")
	w.Header().Set("Cache-Control", "no-store")
	w.WriteHeader(http.StatusOK)
	f := w.(http.Flusher)
	f.Flush()
	buf := make([]byte, 32*1024)
	for {
		n, err := from.Read(buf)
		if n > 0 {
			if _, werr := w.Write(buf[:n]); werr != nil {
				return
			}
			f.Flush()
		}
		if err != nil {
			return
		}
	}
}

// upload copies a streamed request body to the backend and then ends the
// backend's receiving side.
func upload(body io.Reader, to net.Conn) {
	io.Copy(to, body)
	if tc, ok := to.(*net.TCPConn); ok {
		tc.CloseWrite()
	}
}

func handle(w http.ResponseWriter, r *http.Request) {
	logRequest(r)
	ok, sid, seq := route(r)
	switch {
	case !ok:
		http.NotFound(w, r)
	case sid == "":
		// stream-one
		c, err := dialBackend()
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		defer c.Close()
		go upload(r.Body, c)
		download(w, c)
	case seq != "":
		n, err := strconv.Atoi(seq)
		if err != nil || n < 0 {
			http.Error(w, "bad seq", http.StatusBadRequest)
			return
		}
		data, err := packetData(r)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		s, err := sessionFor(sid)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		s.packet(n, data)
		w.WriteHeader(http.StatusOK)
	case r.Method == http.MethodGet:
		s, err := sessionFor(sid)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		defer dropSession(sid)
		download(w, s.backend)
	default:
		// stream-up upload
		s, err := sessionFor(sid)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		upload(r.Body, s.backend)
		w.WriteHeader(http.StatusOK)
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address")
	certFile := flag.String("cert", "", "certificate (PEM)")
	keyFile := flag.String("key", "", "private key (PEM)")
	logPath := flag.String("log", "", "request log")
	flag.Parse()
	if *logPath != "" {
		f, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			log.Fatal(err)
		}
		logFile = f
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	srv := &http3.Server{
		Addr:       *listen,
		Handler:    http.HandlerFunc(handle),
		TLSConfig:  &tls.Config{Certificates: []tls.Certificate{cert}},
		QuicConfig: &quic.Config{MaxIncomingStreams: 1000},
	}
	log.Printf("serving HTTP/3 on %s", *listen)
	log.Fatal(srv.ListenAndServe())
}
