// Client role of the Go peer, written from the protocol description: a
// SOCKS5 front (no authentication) on loopback whose every connection
// becomes one session on a TCP underlay of its own to a Mieru server. The
// SOCKS5 request rides in the open-session request; the server's answer
// and the data that follows are relayed back unchanged.
//
//	mierupeer client -server HOST:PORT -user NAME -password PW [-listen HOST:PORT] [-udp 1]
//	    prints "port N" once listening and serves until killed; -udp puts
//	    each connection's session on a UDP underlay of its own (udp.go)
//	mierupeer replay -server HOST:PORT -user NAME -password PW
//	    opens a session, then sends the same first segment again on a
//	    second connection and prints what the server did with each
package main

import (
	"crypto/rand"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"golang.org/x/crypto/chacha20poly1305"
)

type clientConfig struct {
	server, user, password, listen string
	udp                            bool
}

func parseClientArgs(args []string) *clientConfig {
	cfg := &clientConfig{listen: "127.0.0.1:0"}
	for i := 0; i+1 < len(args); i += 2 {
		switch args[i] {
		case "-server":
			cfg.server = args[i+1]
		case "-user":
			cfg.user = args[i+1]
		case "-password":
			cfg.password = args[i+1]
		case "-listen":
			cfg.listen = args[i+1]
		case "-udp":
			cfg.udp = args[i+1] == "1"
		}
	}
	return cfg
}

// dialUnderlay connects to the server with the current epoch's key and a
// fresh nonce carrying the user's hint.
func dialUnderlay(cfg *clientConfig) (*underlay, error) {
	c, err := net.Dial("tcp", cfg.server)
	if err != nil {
		return nil, err
	}
	key := epochKeys(hashedPassword(cfg.user, cfg.password), time.Now().UnixMilli())[1]
	u := &underlay{cfg: &serverConfig{}, c: c, sessions: map[uint32]*srvSession{}}
	u.sendAEAD, _ = chacha20poly1305.NewX(key)
	u.recvAEAD, _ = chacha20poly1305.NewX(key)
	u.sendN = make([]byte, 24)
	rand.Read(u.sendN)
	copy(u.sendN[20:], userHint(cfg.user, u.sendN))
	return u, nil
}

// sessionSegment builds an open or close request (types 2, 4, 5).
func (u *underlay) sessionSegment(typ byte, id, seq uint32, payload []byte) []byte {
	suffix := padding(smallLen())
	md := make([]byte, 32)
	md[0] = typ
	binary.BigEndian.PutUint32(md[2:], u.minute())
	binary.BigEndian.PutUint32(md[6:], id)
	binary.BigEndian.PutUint32(md[10:], seq)
	binary.BigEndian.PutUint16(md[15:], uint16(len(payload)))
	md[17] = byte(len(suffix))
	buf := u.seal(nil, md)
	if len(payload) > 0 {
		buf = u.seal(buf, payload)
	}
	return append(buf, suffix...)
}

func (u *underlay) writeClientSession(typ byte, id, seq uint32, payload []byte) error {
	u.wmu.Lock()
	defer u.wmu.Unlock()
	_, err := u.c.Write(u.sessionSegment(typ, id, seq, payload))
	return err
}

// writeClientData sends one data segment (type 6).
func (u *underlay) writeClientData(id, seq, unack uint32, payload []byte) error {
	u.wmu.Lock()
	defer u.wmu.Unlock()
	prefix, suffix := padding(smallLen()), padding(smallLen())
	md := make([]byte, 32)
	md[0] = 6
	binary.BigEndian.PutUint32(md[2:], u.minute())
	binary.BigEndian.PutUint32(md[6:], id)
	binary.BigEndian.PutUint32(md[10:], seq)
	binary.BigEndian.PutUint32(md[14:], unack)
	binary.BigEndian.PutUint16(md[18:], 256)
	md[21] = byte(len(prefix))
	binary.BigEndian.PutUint16(md[22:], uint16(len(payload)))
	md[24] = byte(len(suffix))
	buf := u.seal(nil, md)
	buf = append(buf, prefix...)
	if len(payload) > 0 {
		buf = u.seal(buf, payload)
	}
	buf = append(buf, suffix...)
	_, err := u.c.Write(buf)
	return err
}

// readSegment reads one server segment: its metadata and payload.
func (u *underlay) readSegment() ([]byte, []byte, error) {
	var md []byte
	if u.recvN == nil {
		first := make([]byte, 72)
		if _, err := io.ReadFull(u.c, first); err != nil {
			return nil, nil, err
		}
		u.recvN = append([]byte{}, first[:24]...)
		u.recvUsed = true
		var err error
		if md, err = u.recvAEAD.Open(nil, u.recvN, first[24:], nil); err != nil {
			return nil, nil, errors.New("server metadata does not open")
		}
	} else {
		sealed := make([]byte, 48)
		if _, err := io.ReadFull(u.c, sealed); err != nil {
			return nil, nil, err
		}
		var err error
		if md, err = u.open(sealed); err != nil {
			return nil, nil, errors.New("server metadata does not open")
		}
	}
	if _, err := decodeMetadata(md, time.Now().UnixMilli()); err != nil {
		return nil, nil, err
	}
	var prefix, payloadLen, suffix int
	if md[0] <= 5 {
		payloadLen, suffix = int(binary.BigEndian.Uint16(md[15:])), int(md[17])
	} else {
		prefix, payloadLen, suffix = int(md[21]), int(binary.BigEndian.Uint16(md[22:])), int(md[24])
	}
	if _, err := io.ReadFull(u.c, make([]byte, prefix)); err != nil {
		return nil, nil, err
	}
	payload, err := u.readPayload(payloadLen, md)
	if err != nil {
		return nil, nil, err
	}
	if _, err := io.ReadFull(u.c, make([]byte, suffix)); err != nil {
		return nil, nil, err
	}
	return md, payload, nil
}

// readSocksRequest: the greeting (answered "no authentication") and the
// request, returned whole.
func readSocksRequest(c net.Conn) ([]byte, error) {
	head := make([]byte, 2)
	if _, err := io.ReadFull(c, head); err != nil || head[0] != 5 {
		return nil, errors.New("not a SOCKS5 greeting")
	}
	if _, err := io.ReadFull(c, make([]byte, head[1])); err != nil {
		return nil, err
	}
	if _, err := c.Write([]byte{5, 0}); err != nil {
		return nil, err
	}
	req := make([]byte, 5)
	if _, err := io.ReadFull(c, req); err != nil {
		return nil, err
	}
	var rest int
	switch req[3] {
	case 1:
		rest = 4 - 1 + 2
	case 4:
		rest = 16 - 1 + 2
	case 3:
		rest = int(req[4]) + 2
	default:
		return nil, errors.New("unknown address type")
	}
	tail := make([]byte, rest)
	if _, err := io.ReadFull(c, tail); err != nil {
		return nil, err
	}
	return append(req, tail...), nil
}

func randomID() uint32 {
	for {
		var b [4]byte
		rand.Read(b[:])
		if id := binary.BigEndian.Uint32(b[:]); id != 0 {
			return id
		}
	}
}

func clientSession(cfg *clientConfig, sc net.Conn) {
	defer sc.Close()
	req, err := readSocksRequest(sc)
	if err != nil {
		return
	}
	u, err := dialUnderlay(cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "mierupeer:", err)
		return
	}
	defer u.c.Close()
	id := randomID()
	var mu sync.Mutex
	nextSend, nextRecv := uint32(0), uint32(0)
	seq := func() uint32 {
		mu.Lock()
		defer mu.Unlock()
		v := nextSend
		nextSend++
		return v
	}
	if err := u.writeClientSession(2, id, seq(), req); err != nil {
		return
	}
	done := make(chan struct{})
	go func() {
		defer close(done)
		for {
			md, payload, err := u.readSegment()
			if err != nil {
				return
			}
			mu.Lock()
			nextRecv = binary.BigEndian.Uint32(md[10:]) + 1
			mu.Unlock()
			switch md[0] {
			case 7:
				if _, err := sc.Write(payload); err != nil {
					return
				}
			case 4:
				u.writeClientSession(5, id, seq(), nil)
				sc.(*net.TCPConn).CloseWrite()
				return
			case 5:
				return
			}
		}
	}()
	buf := make([]byte, 16384)
	for {
		n, err := sc.Read(buf)
		if n > 0 {
			mu.Lock()
			unack := nextRecv
			mu.Unlock()
			if u.writeClientData(id, seq(), unack, buf[:n]) != nil {
				break
			}
		}
		if err != nil {
			break
		}
	}
	u.writeClientSession(4, id, seq(), nil)
	select {
	case <-done:
	case <-time.After(5 * time.Second):
	}
}

func clientMain(args []string) {
	cfg := parseClientArgs(args)
	l, err := net.Listen("tcp", cfg.listen)
	if err != nil {
		fail(err)
	}
	fmt.Printf("port %d\n", l.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	for {
		c, err := l.Accept()
		if err != nil {
			return
		}
		if cfg.udp {
			go udpClientSession(cfg, c)
		} else {
			go clientSession(cfg, c)
		}
	}
}

// replayMain: a first connection opens a session; a second one sends the
// same first segment, then enough bytes for any drain, and reads until the
// server ends it.
func replayMain(args []string) {
	cfg := parseClientArgs(args)
	u, err := dialUnderlay(cfg)
	if err != nil {
		fail(err)
	}
	first := u.sessionSegment(2, randomID(), 0, nil)
	if _, err := u.c.Write(first); err != nil {
		fail(err)
	}
	u.c.SetReadDeadline(time.Now().Add(10 * time.Second))
	md, _, err := u.readSegment()
	if err != nil || md[0] != 3 {
		fmt.Println("first: refused")
		os.Exit(1)
	}
	fmt.Println("first: accepted")
	c, err := net.Dial("tcp", cfg.server)
	if err != nil {
		fail(err)
	}
	start := time.Now()
	c.Write(first)
	c.Write(make([]byte, 40000))
	c.SetReadDeadline(time.Now().Add(90 * time.Second))
	n, err := io.Copy(io.Discard, c)
	how := "closed"
	if ne, ok := err.(net.Error); ok && ne.Timeout() {
		how = "still open"
	}
	fmt.Printf("replay: %s after %d ms, %d bytes back\n", how, time.Since(start).Milliseconds(), n)
	u.c.Close()
}
