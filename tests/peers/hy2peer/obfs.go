package main

// The packet layers under QUIC: Salamander and Gecko (multiconn.go has the
// sockets of a hop range).

import (
	"crypto/rand"
	"encoding/binary"
	"log"
	mrand "math/rand"
	"net"
	"sync"

	"golang.org/x/crypto/blake2b"
)

// salamander: 8 salt bytes, then the datagram XOR BLAKE2b-256(key || salt).
type salamander struct {
	net.PacketConn
	key []byte
}

func (s *salamander) mask(salt []byte) [32]byte {
	return blake2b.Sum256(append(append([]byte{}, s.key...), salt...))
}

func (s *salamander) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		// Decoded in place: the caller's buffer holds the datagram.
		n, addr, err := s.PacketConn.ReadFrom(p)
		if err != nil {
			return 0, addr, err
		}
		if n <= 8 {
			continue
		}
		k := s.mask(p[:8])
		for i := 0; i < n-8; i++ {
			p[i] = p[8+i] ^ k[i%32]
		}
		return n - 8, addr, nil
	}
}

func (s *salamander) WriteTo(p []byte, addr net.Addr) (int, error) {
	out := make([]byte, 8+len(p))
	rand.Read(out[:8])
	k := s.mask(out[:8])
	for i, c := range p {
		out[8+i] = c ^ k[i%32]
	}
	if _, err := s.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

// gecko: long-header packets travel as 2..8 padded fragments
// (0x80, message id, index<<4|count, padding length, padding, chunk).
type gecko struct {
	net.PacketConn // a salamander
	min, max       int
	mu             sync.Mutex
	msg            byte
	parts          map[string][][]byte
	fragments      int
}

func (g *gecko) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		buf := make([]byte, 65536)
		n, addr, err := g.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		b := buf[:n]
		if n == 0 {
			continue
		}
		if b[0]&0x80 == 0 {
			return copy(p, b), addr, nil
		}
		if n < 5 {
			continue
		}
		id, idx, cnt := b[1], int(b[2]>>4), int(b[2]&0x0f)
		pad := int(binary.BigEndian.Uint16(b[3:5]))
		if cnt < 2 || cnt > 8 || idx >= cnt || n < 5+pad {
			continue
		}
		g.mu.Lock()
		g.fragments++
		key := addr.String() + "/" + itoa(int(id))
		parts := g.parts[key]
		if len(parts) != cnt {
			parts = make([][]byte, cnt)
		}
		parts[idx] = append([]byte{}, b[5+pad:]...)
		done := true
		for _, x := range parts {
			if x == nil {
				done = false
			}
		}
		if !done {
			g.parts[key] = parts
			g.mu.Unlock()
			continue
		}
		delete(g.parts, key)
		log.Printf("gecko: joined a packet of %d fragments (%d fragments so far)", cnt, g.fragments)
		g.mu.Unlock()
		var whole []byte
		for _, x := range parts {
			whole = append(whole, x...)
		}
		return copy(p, whole), addr, nil
	}
}

func (g *gecko) WriteTo(p []byte, addr net.Addr) (int, error) {
	if len(p) == 0 || p[0]&0x80 == 0 {
		return g.PacketConn.WriteTo(p, addr)
	}
	n := 2 + mrand.Intn(7)
	g.mu.Lock()
	g.msg++
	id := g.msg
	g.mu.Unlock()
	step := len(p) / n
	for i := 0; i < n; i++ {
		chunk := p[i*step : (i+1)*step]
		if i == n-1 {
			chunk = p[i*step:]
		}
		lo := len(chunk) + 13
		if g.min > lo {
			lo = g.min
		}
		pad := 0
		if g.max >= lo {
			pad = lo + mrand.Intn(g.max-lo+1) - len(chunk) - 13
		}
		f := make([]byte, 5+pad+len(chunk))
		f[0], f[1], f[2] = 0x80, id, byte(i<<4|n)
		binary.BigEndian.PutUint16(f[3:5], uint16(pad))
		rand.Read(f[5 : 5+pad])
		copy(f[5+pad:], chunk)
		if _, err := g.PacketConn.WriteTo(f, addr); err != nil {
			return 0, err
		}
	}
	return len(p), nil
}
