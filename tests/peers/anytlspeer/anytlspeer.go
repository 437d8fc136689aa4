// anytlspeer: an AnyTLS server for the interop tests, written from the
// protocol's wire description alone (no AnyTLS server is packaged), on Go's
// crypto/tls.
//
// Wire. After TLS the client sends its preface: SHA-256 of the password (32
// bytes), a 16-bit big-endian padding length and that many bytes. Then
// frames both ways: command (1 byte), stream id (4, big-endian), payload
// length (2, big-endian), payload. Commands: 0 WASTE, 1 SYN, 2 PSH, 3 FIN,
// 4 SETTINGS, 5 ALERT, 6 UPDATE_PADDING_SCHEME, 7 SYNACK, 8 HEART_REQUEST,
// 9 HEART_RESPONSE, 10 SERVER_SETTINGS. Settings texts are key=value lines.
//
// Server side: SYN before the client's SETTINGS gets ALERT "client did not
// send its settings" and the session ends. On SETTINGS, a padding-md5 that
// differs from the MD5 of the server's scheme gets UPDATE_PADDING_SCHEME
// with the scheme's text; v >= 2 gets SERVER_SETTINGS "v=2". A stream's
// first data is its destination in the SOCKS address form (1 IPv4, 3 name,
// 4 IPv6, then a big-endian port); the server dials it and answers SYNACK
// (empty, or the dial's failure text) to version 2 clients, then relays PSH
// both ways and FIN on either end. The destination sp.v2.udp-over-tcp.arpa
// serves UDP over TCP version 2: a request header (connect flag, SOCKS
// destination), then packets of family (0 IPv4, 1 IPv6, 2 name), address,
// port, 16-bit length, payload, both ways.
//
// The log (-log) gets one line per event: "conn N read SIZE" for each of
// the first 12 TLS reads (one client write each), "conn N settings TEXT",
// "conn N stream ID dest HOST:PORT", "conn N uot dest HOST:PORT".
package main

import (
	"bufio"
	"crypto/md5"
	"crypto/sha256"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

const (
	cmdWaste = iota
	cmdSYN
	cmdPSH
	cmdFIN
	cmdSettings
	cmdAlert
	cmdUpdatePaddingScheme
	cmdSYNACK
	cmdHeartRequest
	cmdHeartResponse
	cmdServerSettings
)

var (
	password  = flag.String("password", "", "shared password")
	scheme    = flag.String("scheme", "", "the server's padding scheme (\\n for line feeds); empty: never sent")
	noSynAck  = flag.Bool("no-synack", false, "never acknowledge a stream")
	synAckErr = flag.String("synack-fail", "", "fail every stream with this SYNACK text")
	alertText = flag.String("alert", "", "send this ALERT after the settings")
	serverSyn = flag.Bool("server-syn", false, "open a stream (id 77) after the settings and log the client's answer")
	heart     = flag.Bool("heart", false, "send HEART_REQUEST id 9 after the settings and log the answer")
	cmd11     = flag.Bool("cmd11", false, "send command 11 with length 4 (no payload) after the settings")
	logPath   = flag.String("log", "", "event log file")
)

var (
	logMu   sync.Mutex
	logFile *os.File
	connSeq int64
)

func logf(format string, a ...interface{}) {
	if logFile == nil {
		return
	}
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintf(logFile, format+"\n", a...)
}

// countingConn logs the size of each of the first reads; until the
// connection has its number (after the password) it keeps them.
type countingConn struct {
	net.Conn
	mu    sync.Mutex
	id    int64
	kept  []int
	reads int
}

func (c *countingConn) Read(p []byte) (int, error) {
	n, err := c.Conn.Read(p)
	c.mu.Lock()
	defer c.mu.Unlock()
	if n > 0 && c.reads < 12 {
		c.reads++
		if c.id == 0 {
			c.kept = append(c.kept, n)
		} else {
			logf("conn %d read %d", c.id, n)
		}
	}
	return n, err
}

// number gives the connection its number and logs the kept sizes.
func (c *countingConn) number() int64 {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.id = atomic.AddInt64(&connSeq, 1)
	for _, n := range c.kept {
		logf("conn %d read %d", c.id, n)
	}
	return c.id
}

type session struct {
	id       int64
	r        *bufio.Reader
	wmu      sync.Mutex
	w        net.Conn
	version  int
	settings bool
	mu       sync.Mutex
	streams  map[uint32]*stream
}

type stream struct {
	id     uint32
	first  bool
	target net.Conn
	uot    *uotState
	ready  chan struct{}
	closed bool
}

func (s *session) writeFrame(cmd byte, sid uint32, payload []byte) error {
	b := make([]byte, 7+len(payload))
	b[0] = cmd
	binary.BigEndian.PutUint32(b[1:], sid)
	binary.BigEndian.PutUint16(b[5:], uint16(len(payload)))
	copy(b[7:], payload)
	s.wmu.Lock()
	defer s.wmu.Unlock()
	_, err := s.w.Write(b)
	return err
}

func parseMap(b []byte) map[string]string {
	m := map[string]string{}
	for _, line := range strings.Split(string(b), "\n") {
		if i := strings.Index(line, "="); i >= 0 {
			m[line[:i]] = line[i+1:]
		}
	}
	return m
}

// readAddr reads a SOCKS-form address (family numbers given) and its port.
func readAddr(r io.Reader, v4, name, v6 byte) (string, error) {
	var fam [1]byte
	if _, err := io.ReadFull(r, fam[:]); err != nil {
		return "", err
	}
	var host string
	switch fam[0] {
	case v4:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case v6:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case name:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("bad address family %d", fam[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(p[:])))), nil
}

func serve(raw net.Conn) {
	c := &countingConn{Conn: raw}
	defer c.Close()
	r := bufio.NewReaderSize(c, 70000)
	var hash [32]byte
	if _, err := io.ReadFull(r, hash[:]); err != nil {
		return
	}
	want := sha256.Sum256([]byte(*password))
	if hash != want {
		logf("bad password")
		return
	}
	id := c.number()
	var l [2]byte
	if _, err := io.ReadFull(r, l[:]); err != nil {
		return
	}
	if _, err := io.CopyN(io.Discard, r, int64(binary.BigEndian.Uint16(l[:]))); err != nil {
		return
	}
	logf("conn %d preface padding %d", id, binary.BigEndian.Uint16(l[:]))
	s := &session{id: id, r: r, w: c, streams: map[uint32]*stream{}}
	s.recv()
	s.mu.Lock()
	for _, st := range s.streams {
		if st.target != nil {
			st.target.Close()
		}
	}
	s.mu.Unlock()
}

func (s *session) recv() {
	hdr := make([]byte, 7)
	for {
		if _, err := io.ReadFull(s.r, hdr); err != nil {
			return
		}
		cmd, sid, n := hdr[0], binary.BigEndian.Uint32(hdr[1:]), int(binary.BigEndian.Uint16(hdr[5:]))
		payload := make([]byte, n)
		if _, err := io.ReadFull(s.r, payload); err != nil {
			return
		}
		switch cmd {
		case cmdSettings:
			s.settings = true
			logf("conn %d settings %s", s.id, strings.ReplaceAll(string(payload), "\n", ","))
			m := parseMap(payload)
			if *scheme != "" {
				text := strings.ReplaceAll(*scheme, `\n`, "\n")
				sum := md5.Sum([]byte(text))
				if m["padding-md5"] != hex.EncodeToString(sum[:]) {
					s.writeFrame(cmdUpdatePaddingScheme, 0, []byte(text))
				}
			}
			if v, err := strconv.Atoi(m["v"]); err == nil && v >= 2 {
				s.version = v
				s.writeFrame(cmdServerSettings, 0, []byte("v=2"))
			}
			if *alertText != "" {
				s.writeFrame(cmdAlert, 0, []byte(*alertText))
				return
			}
			if *serverSyn {
				s.writeFrame(cmdSYN, 77, nil)
			}
			if *heart {
				s.writeFrame(cmdHeartRequest, 9, nil)
			}
			if *cmd11 {
				// command 11 claims 4 bytes of payload it does not carry
				s.wmu.Lock()
				s.w.Write([]byte{11, 0, 0, 0, 0, 0, 4})
				s.wmu.Unlock()
			}
		case cmdSYN:
			if !s.settings {
				s.writeFrame(cmdAlert, 0, []byte("client did not send its settings"))
				return
			}
			s.mu.Lock()
			s.streams[sid] = &stream{id: sid, first: true, ready: make(chan struct{})}
			s.mu.Unlock()
		case cmdPSH:
			s.mu.Lock()
			st := s.streams[sid]
			s.mu.Unlock()
			if st == nil {
				continue
			}
			if st.first {
				st.first = false
				s.open(st, payload)
				continue
			}
			<-st.ready
			if st.uot != nil {
				st.uot.feed(payload)
			} else if st.target != nil {
				st.target.Write(payload)
			}
		case cmdFIN:
			s.mu.Lock()
			st := s.streams[sid]
			delete(s.streams, sid)
			s.mu.Unlock()
			if sid == 77 {
				logf("conn %d fin 77", s.id)
			}
			if st != nil {
				st.closed = true
				if st.target != nil {
					st.target.Close()
				}
				if st.uot != nil {
					st.uot.pc.Close()
				}
			}
		case cmdHeartResponse:
			logf("conn %d heart response %d", s.id, sid)
		case cmdWaste, cmdHeartRequest, cmdSYNACK, cmdAlert:
		}
	}
}

// open reads the destination from a stream's first data and connects it.
func (s *session) open(st *stream, first []byte) {
	br := bufio.NewReader(strings.NewReader(string(first)))
	dest, err := readAddr(br, 1, 3, 4)
	if err != nil {
		s.fail(st, err.Error())
		return
	}
	rest, _ := io.ReadAll(br)
	logf("conn %d stream %d dest %s", s.id, st.id, dest)
	if strings.HasPrefix(dest, "sp.v2.udp-over-tcp.arpa:") {
		u, err := newUoT(s, st)
		if err != nil {
			s.fail(st, err.Error())
			return
		}
		st.uot = u
		s.ack(st)
		close(st.ready)
		if len(rest) > 0 {
			u.feed(rest)
		}
		return
	}
	t, err := net.DialTimeout("tcp", dest, 5*time.Second)
	if err != nil {
		s.fail(st, err.Error())
		return
	}
	st.target = t
	s.ack(st)
	close(st.ready)
	if len(rest) > 0 {
		t.Write(rest)
	}
	go func() {
		buf := make([]byte, 16384)
		for {
			n, err := t.Read(buf)
			if n > 0 {
				if s.writeFrame(cmdPSH, st.id, buf[:n]) != nil {
					break
				}
			}
			if err != nil {
				break
			}
		}
		s.writeFrame(cmdFIN, st.id, nil)
	}()
}

func (s *session) ack(st *stream) {
	if s.version < 2 || *noSynAck {
		return
	}
	if *synAckErr != "" {
		s.writeFrame(cmdSYNACK, st.id, []byte(*synAckErr))
		return
	}
	s.writeFrame(cmdSYNACK, st.id, nil)
}

func (s *session) fail(st *stream, text string) {
	logf("conn %d stream %d failed %s", s.id, st.id, text)
	if s.version >= 2 {
		s.writeFrame(cmdSYNACK, st.id, []byte(text))
	} else {
		s.writeFrame(cmdFIN, st.id, nil)
	}
	close(st.ready)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "TLS listen address")
	plain := flag.String("plain", "", "plain (no TLS) listen address, for tunnels that bring their own")
	cert := flag.String("cert", "", "certificate file")
	key := flag.String("key", "", "key file")
	flag.Parse()
	if *logPath != "" {
		f, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		logFile = f
	}
	kp, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := tls.Listen("tcp", *listen, &tls.Config{Certificates: []tls.Certificate{kp}})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *plain != "" {
		pl, err := net.Listen("tcp", *plain)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		go acceptEach(pl, serve)
	}
	acceptEach(ln, serve)
}
