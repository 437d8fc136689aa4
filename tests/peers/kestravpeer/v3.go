// Kestrav wire version 3 (-version 3): one carrier per flow, TLS 1.3 over
// TCP (optionally under Morph version 3) or QUIC with the opening on the
// client's stream 0. The carrier is authenticated by a 16-byte tag over its
// own keying-material exporter, then one FlowStart kind and a target; the
// server answers one result byte and the carrier becomes the flow.
//
// Switches: -result N (answer N instead of dialling), -v3-silent (read the
// opening, never answer; log when the client closes the carrier),
// -v3-no-datagrams (the QUIC listener offers no DATAGRAM frames),
// -v3-end-stream0 (300 ms into a QUIC packet flow, end stream 0 while the
// connection and its datagrams go on). Packet flows run on the relay of
// packet.go with flow id 1 (-udp-echo applies).
package main

import (
	"context"
	"crypto/hmac"
	"crypto/sha256"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"golang.org/x/crypto/hkdf"
)

var (
	v3Silent      bool
	v3NoDatagrams bool
	v3EndStream0  bool
)

func deriveV3AuthKey(secret []byte) []byte {
	salt := sha256.Sum256(labels["v3-root-label"])
	out := make([]byte, 32)
	io.ReadFull(hkdf.New(sha256.New, secret, salt[:], labels["v3-expand-label"]), out)
	return out
}

func deriveV3MorphKeys(material []byte) map[string][]byte {
	prk := hkdf.Extract(sha256.New, material, labels["v3-morph-label"])
	keys := map[string][]byte{}
	for _, n := range []string{"c2s", "s2c", "udp-c2s", "udp-s2c"} {
		k := make([]byte, 32)
		io.ReadFull(hkdf.Expand(sha256.New, prk, labels["morph-"+n+"-label"]), k)
		keys[n] = k
	}
	return keys
}

// readV3Opening reads and checks the tag, then the kind and the target.
func readV3Opening(r io.Reader, ekm []byte, carrier byte) (byte, []byte, error) {
	var head [17]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return 0, nil, err
	}
	m := hmac.New(sha256.New, authKey)
	m.Write([]byte{carrier})
	m.Write(ekm)
	if !hmac.Equal(m.Sum(nil)[:16], head[:16]) {
		return 0, nil, errors.New("authentication tag does not match")
	}
	kind := head[16]
	if kind > 1 {
		return 0, nil, fmt.Errorf("FlowStart kind %d", kind)
	}
	var fam [1]byte
	if _, err := io.ReadFull(r, fam[:]); err != nil {
		return 0, nil, err
	}
	var rest []byte
	switch fam[0] {
	case 1:
		rest = make([]byte, 6)
	case 4:
		rest = make([]byte, 18)
	case 3:
		var n [1]byte
		if _, err := io.ReadFull(r, n[:]); err != nil {
			return 0, nil, err
		}
		if n[0] == 0 {
			return 0, nil, errors.New("empty domain")
		}
		rest = append([]byte{n[0]}, make([]byte, int(n[0])+2)...)
		if _, err := io.ReadFull(r, rest[1:]); err != nil {
			return 0, nil, err
		}
		return kind, append(fam[:], rest...), nil
	default:
		return 0, nil, fmt.Errorf("target family %d", fam[0])
	}
	if _, err := io.ReadFull(r, rest); err != nil {
		return 0, nil, err
	}
	return kind, append(fam[:], rest...), nil
}

// v3Carrier is what a flow runs on: the stream (TLS connection or QUIC
// stream 0), its half-close, and the whole carrier's close.
type v3Carrier struct {
	rw         io.ReadWriter
	closeWrite func()
	close      func()
	lane       *lane // for the packet relay: flow id 1
}

func serveV3Flow(c *v3Carrier, name string, ekm []byte, carrierByte byte) {
	kind, target, err := readV3Opening(c.rw, ekm, carrierByte)
	if err != nil {
		log.Printf("v3 %s opening: %v", name, err)
		c.close()
		return
	}
	log.Printf("v3 opening carrier=%s kind=%d target=%x", name, kind, target)
	if v3Silent {
		// Never answer: the client's time-out closes the carrier, which
		// ends this read.
		_, err := io.Copy(io.Discard, c.rw)
		log.Printf("v3 silent carrier ended: %v", err)
		c.close()
		return
	}
	if result != 0 {
		c.rw.Write([]byte{byte(result)})
		time.Sleep(200 * time.Millisecond)
		c.close()
		return
	}
	if kind == 1 {
		serveV3Packets(c, name, target)
		return
	}
	t, err := net.DialTimeout("tcp", targetAddr(target), 5*time.Second)
	if err != nil {
		log.Printf("v3 dial %s: %v", targetAddr(target), err)
		c.rw.Write([]byte{3})
		c.close()
		return
	}
	if _, err := c.rw.Write([]byte{0}); err != nil {
		t.Close()
		c.close()
		return
	}
	go func() {
		n, _ := io.Copy(t, c.rw)
		log.Printf("v3 up done %d", n)
		t.(*net.TCPConn).CloseWrite()
	}()
	n, _ := io.Copy(c.rw, t)
	log.Printf("v3 down done %d", n)
	t.Close()
	c.closeWrite()
	time.Sleep(100 * time.Millisecond)
	c.close()
}

func handleV3TLS(c net.Conn, cfg *tls.Config) {
	if morphOn {
		m, err := acceptMorph(c)
		if err != nil {
			log.Printf("v3 morph: %v", err)
			c.Close()
			return
		}
		c = m
	}
	tc := tls.Server(c, cfg)
	tc.SetDeadline(time.Now().Add(10 * time.Second))
	if err := tc.Handshake(); err != nil {
		log.Printf("v3 tls handshake: %v", err)
		c.Close()
		return
	}
	tc.SetDeadline(time.Time{})
	st := tc.ConnectionState()
	ekm, err := st.ExportKeyingMaterial(string(labels["v3-exporter-label"]), nil, 32)
	if err != nil {
		tc.Close()
		return
	}
	log.Printf("v3 tls carrier alpn=%q resumed=%v", st.NegotiatedProtocol, st.DidResume)
	serveV3Flow(&v3Carrier{rw: tc, closeWrite: func() { tc.CloseWrite() }, close: func() { tc.Close() },
		lane: &lane{rw: tc, carrier: 1, flowID: 1}}, "tls", ekm, 1)
}

func handleV3QUIC(conn quic.Connection) {
	st, err := conn.AcceptStream(context.Background())
	if err != nil {
		return
	}
	if st.StreamID() != 0 {
		log.Printf("v3 quic first stream is %d", st.StreamID())
		conn.CloseWithError(0, "")
		return
	}
	cs := conn.ConnectionState()
	ekm, err := cs.TLS.ExportKeyingMaterial(string(labels["v3-exporter-label"]), nil, 32)
	if err != nil {
		conn.CloseWithError(0, "")
		return
	}
	log.Printf("v3 quic carrier alpn=%q datagrams=%v", cs.TLS.NegotiatedProtocol, cs.SupportsDatagrams)
	ql := &quicLane{st, conn}
	c := &v3Carrier{rw: st, closeWrite: func() { st.Close() }, close: func() { ql.Close() },
		lane: &lane{rw: ql, carrier: 2, flowID: 1}}
	serveV3Flow(c, "quic", ekm, 2)
}

func serveV3(listen string, kp tls.Certificate, secret string, morphMaterial string) {
	authKey = deriveV3AuthKey([]byte(secret))
	if morphMaterial != "" {
		morphOn = true
		morphVersion = 3
		morphKeys = deriveV3MorphKeys([]byte(morphMaterial))
	}
	cfg := &tls.Config{Certificates: []tls.Certificate{kp}, MinVersion: tls.VersionTLS13, NextProtos: []string{alpn}}
	ln, err := net.Listen("tcp", listen)
	if err != nil {
		log.Fatal(err)
	}
	pc, err := net.ListenPacket("udp", ln.Addr().String())
	if err != nil {
		log.Fatal(err)
	}
	var qpc net.PacketConn = pc
	if morphOn {
		qpc = &morphUDP{pc, morphKeys["udp-c2s"], morphKeys["udp-s2c"]}
	}
	qcfg := &quic.Config{EnableDatagrams: !v3NoDatagrams, MaxIdleTimeout: 60 * time.Second,
		MaxStreamReceiveWindow: 16 << 20, MaxConnectionReceiveWindow: 32 << 20}
	ql, err := quic.Listen(qpc, cfg.Clone(), qcfg)
	if err != nil {
		log.Fatal(err)
	}
	go func() {
		for {
			c, err := ql.Accept(context.Background())
			if err != nil {
				return
			}
			go handleV3QUIC(c)
		}
	}()
	log.Printf("listening on %s (version 3)", ln.Addr())
	acceptEach(ln, func(c net.Conn) { handleV3TLS(c, cfg) })
}

// serveV3Packets relays a packet flow; stream 0 of a QUIC carrier stays
// silent unless -v3-end-stream0 ends it.
func serveV3Packets(c *v3Carrier, name string, target []byte) {
	c.lane.target = target
	if q, ok := c.lane.rw.(*quicLane); ok && v3EndStream0 {
		go func() {
			time.Sleep(300 * time.Millisecond)
			log.Printf("v3 ending stream 0")
			q.Stream.Close()
		}()
	}
	packetRelay(c.lane, c.lane)
}
