package main

// The packet layers under the server's QUIC listener: XPlus (16 salt bytes,
// then the datagram XOR SHA-256(key || salt)) and the 13-byte video-call
// header, each a net.PacketConn over the one below.

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"log"
	"net"
	"sync"
)

type xplus struct {
	net.PacketConn
	key []byte
	buf []byte // quic-go reads from one goroutine
}

func (x *xplus) mask(salt []byte) [32]byte {
	return sha256.Sum256(append(append([]byte{}, x.key...), salt...))
}

func (x *xplus) ReadFrom(p []byte) (int, net.Addr, error) {
	if x.buf == nil {
		x.buf = make([]byte, 65536)
	}
	buf := x.buf
	for {
		n, addr, err := x.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n <= 16 {
			continue
		}
		k := x.mask(buf[:16])
		for i := 16; i < n; i++ {
			p[i-16] = buf[i] ^ k[(i-16)%32]
		}
		return n - 16, addr, nil
	}
}

func (x *xplus) WriteTo(p []byte, addr net.Addr) (int, error) {
	out := make([]byte, 16+len(p))
	rand.Read(out[:16])
	k := x.mask(out[:16])
	for i, b := range p {
		out[16+i] = b ^ k[i%32]
	}
	if _, err := x.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

// rebind lets a client change its address mid-connection (a hopping
// client reads and writes through a new socket at every hop): quic-go
// answers the address a connection started from, so a datagram whose
// short-header connection id was first seen from address A but now comes
// from B is reported as from A, and what quic-go writes to A goes to B.
type rebind struct {
	net.PacketConn
	mu     sync.Mutex
	owner  map[string]string   // connection id -> first address
	latest map[string]net.Addr // first address -> newest address
}

// The server's connection ids are 4 bytes (quic-go's default length).
const serverCIDLen = 4

func (r *rebind) ReadFrom(p []byte) (int, net.Addr, error) {
	n, addr, err := r.PacketConn.ReadFrom(p)
	if err != nil || n < 1+serverCIDLen || p[0]&0x80 != 0 {
		return n, addr, err
	}
	cid := string(p[1 : 1+serverCIDLen])
	r.mu.Lock()
	defer r.mu.Unlock()
	first, ok := r.owner[cid]
	if !ok {
		r.owner[cid] = addr.String()
		return n, addr, nil
	}
	if first != addr.String() {
		if prev := r.latest[first]; prev == nil || prev.String() != addr.String() {
			log.Printf("client %s moved to %s", first, addr)
		}
		r.latest[first] = addr
		ua, _ := net.ResolveUDPAddr("udp", first)
		return n, ua, nil
	}
	delete(r.latest, first)
	return n, addr, nil
}

func (r *rebind) WriteTo(p []byte, addr net.Addr) (int, error) {
	r.mu.Lock()
	to := r.latest[addr.String()]
	r.mu.Unlock()
	if to == nil {
		to = addr
	}
	return r.PacketConn.WriteTo(p, to)
}

var wechatTail = []byte{0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}

type wechat struct {
	net.PacketConn
	mu     sync.Mutex
	sn     uint32
	lastSN map[string]uint32
	good   int
	buf    []byte // quic-go reads from one goroutine
}

func (w *wechat) ReadFrom(p []byte) (int, net.Addr, error) {
	if w.buf == nil {
		w.buf = make([]byte, 65536)
	}
	buf := w.buf
	for {
		n, addr, err := w.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n <= 13 {
			continue
		}
		// Count the datagrams whose header is the expected one with a
		// sequence number one above the previous.
		sn := binary.BigEndian.Uint32(buf[2:6])
		w.mu.Lock()
		prev, seen := w.lastSN[addr.String()]
		if buf[0] == 0xa1 && buf[1] == 0x08 && bytes.Equal(buf[6:13], wechatTail) && (!seen || sn == prev+1) {
			w.good++
			if w.good == 5 {
				log.Printf("wechat: 5 datagrams with good headers from %s", addr)
			}
		} else {
			log.Printf("wechat: bad header % x from %s", buf[:13], addr)
		}
		w.lastSN[addr.String()] = sn
		w.mu.Unlock()
		return copy(p, buf[13:n]), addr, nil
	}
}

func (w *wechat) WriteTo(p []byte, addr net.Addr) (int, error) {
	w.mu.Lock()
	sn := w.sn
	w.sn++
	w.mu.Unlock()
	out := make([]byte, 13+len(p))
	out[0], out[1] = 0xa1, 0x08
	binary.BigEndian.PutUint32(out[2:6], sn)
	copy(out[6:13], wechatTail)
	copy(out[13:], p)
	if _, err := w.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}
