// Packet flows of the Kestrav test server: after READY every lane of a
// packet flow carries UDP packets, as 2-byte length + packet frames on a
// TLS lane's stream, or as QUIC DATAGRAM frames on a QUIC lane (kind and
// flow id first: a kind byte in version 1, the two top bits of the flow-id
// word in version 2; packets above 1,200 bytes of datagram cut into
// fragments of 1,100 bytes).
//
// Switches: -udp-echo (answer every packet with itself instead of
// forwarding it to the target), -udp-fault NAME (how the down direction
// sends its fragmented packets: reorder, dup, conflict, flood, junk).
package main

import (
	"encoding/binary"
	"errors"
	"flag"
	"io"
	"log"
	"net"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	udpEcho  bool
	udpFault string
)

func init() {
	flag.BoolVar(&udpEcho, "udp-echo", false, "answer every UDP packet with itself")
	flag.StringVar(&udpFault, "udp-fault", "", "how fragmented down packets are sent: reorder, dup, conflict, flood, junk")
}

type packetIO interface {
	read() ([]byte, error)
	write(p []byte) error
}

// ---- stream direction ----

type streamIO struct {
	rw io.ReadWriter
	mu sync.Mutex
}

func (s *streamIO) read() ([]byte, error) {
	var h [2]byte
	if _, err := io.ReadFull(s.rw, h[:]); err != nil {
		return nil, err
	}
	p := make([]byte, binary.BigEndian.Uint16(h[:]))
	if _, err := io.ReadFull(s.rw, p); err != nil {
		return nil, err
	}
	return p, nil
}

func (s *streamIO) write(p []byte) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	b := make([]byte, 2+len(p))
	binary.BigEndian.PutUint16(b, uint16(len(p)))
	copy(b[2:], p)
	_, err := s.rw.Write(b)
	return err
}

// ---- datagram direction ----

const (
	kindSingle   = 0
	kindFragment = 1
	kindClose    = 2
)

type partial struct {
	count, got int
	total      int
	parts      [][]byte
}

type datagramIO struct {
	conn     quic.Connection
	flow     uint32
	nextID   uint32
	flooded  bool
	partials map[uint32]*partial
}

func headerLen() int {
	if version == 1 {
		return 5
	}
	return 4
}

func (d *datagramIO) head(kind byte) []byte {
	if version == 1 {
		b := make([]byte, 5)
		b[0] = kind
		binary.BigEndian.PutUint32(b[1:], d.flow)
		return b
	}
	b := make([]byte, 4)
	binary.BigEndian.PutUint32(b, d.flow&0x3FFFFFFF|uint32(kind)<<30)
	return b
}

func (d *datagramIO) fragment(id uint32, index, count int, total int, part []byte) []byte {
	b := d.head(kindFragment)
	var f [8]byte
	binary.BigEndian.PutUint32(f[:], id)
	f[4] = byte(index)
	f[5] = byte(count)
	binary.BigEndian.PutUint16(f[6:], uint16(total))
	b = append(b, f[:]...)
	return append(b, part...)
}

func (d *datagramIO) read() ([]byte, error) {
	h := headerLen()
	for {
		m, err := d.conn.ReceiveMessage()
		if err != nil {
			return nil, err
		}
		if len(m) < h {
			continue
		}
		var kind byte
		var flow uint32
		if version == 1 {
			kind, flow = m[0], binary.BigEndian.Uint32(m[1:])
		} else {
			w := binary.BigEndian.Uint32(m)
			kind, flow = byte(w>>30), w&0x3FFFFFFF
		}
		if flow != d.flow {
			log.Printf("udp datagram of flow %d on flow %d", flow, d.flow)
			continue
		}
		switch kind {
		case kindSingle:
			if version == 1 && len(m) == h {
				continue
			}
			return m[h:], nil
		case kindClose:
			if len(m) == h {
				log.Printf("udp close datagram")
				return nil, io.EOF
			}
		case kindFragment:
			if p := d.reassemble(m[h:]); p != nil {
				return p, nil
			}
		}
	}
}

// reassemble keeps fragments until their packet is whole; a fragment that
// disagrees with what is kept is logged and dropped.
func (d *datagramIO) reassemble(f []byte) []byte {
	if len(f) <= 8 {
		return nil
	}
	id := binary.BigEndian.Uint32(f)
	index, count, total := int(f[4]), int(f[5]), int(binary.BigEndian.Uint16(f[6:]))
	part := f[8:]
	if index >= count {
		log.Printf("udp fragment index %d of %d", index, count)
		return nil
	}
	p := d.partials[id]
	if p == nil {
		p = &partial{count: count, total: total, parts: make([][]byte, count)}
		d.partials[id] = p
	}
	if p.count != count || p.total != total {
		log.Printf("udp fragment disagrees on count or length")
		delete(d.partials, id)
		return nil
	}
	if p.parts[index] == nil {
		p.parts[index] = append([]byte(nil), part...)
		p.got++
	}
	if p.got < count {
		return nil
	}
	delete(d.partials, id)
	var out []byte
	for _, b := range p.parts {
		out = append(out, b...)
	}
	if len(out) != total {
		log.Printf("udp fragments hold %d bytes of %d", len(out), total)
		return nil
	}
	log.Printf("udp up packet %d bytes in %d fragments", total, count)
	return out
}

func (d *datagramIO) write(p []byte) error {
	h := headerLen()
	if h+len(p) <= 1200 {
		if udpFault == "junk" {
			d.sendJunk()
		}
		return d.conn.SendMessage(append(d.head(kindSingle), p...))
	}
	d.nextID++
	if d.nextID == 0 {
		d.nextID = 1
	}
	count := (len(p) + 1099) / 1100
	var frags [][]byte
	for i := 0; i < count; i++ {
		end := (i + 1) * 1100
		if end > len(p) {
			end = len(p)
		}
		frags = append(frags, d.fragment(d.nextID, i, count, len(p), p[i*1100:end]))
	}
	log.Printf("udp down packet %d bytes in %d fragments (%s)", len(p), count, udpFault)
	switch udpFault {
	case "reorder":
		for i, j := 0, len(frags)-1; i < j; i, j = i+1, j-1 {
			frags[i], frags[j] = frags[j], frags[i]
		}
	case "dup":
		var twice [][]byte
		for _, f := range frags {
			twice = append(twice, f, f)
		}
		frags = append(twice, frags[0])
	case "conflict":
		// A first fragment with other bytes, then the right one (which
		// discards what the first began), the rest, and the first again.
		bad := append([]byte(nil), frags[0]...)
		bad[len(bad)-1] ^= 0xFF
		frags = append([][]byte{bad, frags[0]}, append(frags[1:], frags[0])...)
	case "flood":
		// Once: 64 packets left incomplete before the real one.
		if !d.flooded {
			d.flooded = true
			for i := 0; i < 64; i++ {
				if err := d.conn.SendMessage(d.fragment(0x70000000+uint32(i), 0, 2, 2000, make([]byte, 1000))); err != nil {
					return err
				}
			}
			log.Printf("udp flood sent")
		}
	}
	for _, f := range frags {
		if err := d.conn.SendMessage(f); err != nil {
			return err
		}
	}
	return nil
}

// sendJunk sends what a reader must ignore: another flow's packet, kind 3,
// a close of the wrong length, and (version 1) an empty single.
func (d *datagramIO) sendJunk() {
	other := &datagramIO{conn: d.conn, flow: d.flow ^ 1}
	d.conn.SendMessage(append(other.head(kindSingle), 'x'))
	d.conn.SendMessage(append(d.head(3), 'x'))
	d.conn.SendMessage(append(d.head(kindClose), 0))
	if version == 1 {
		d.conn.SendMessage(d.head(kindSingle))
	}
}

func newPacketIO(l *lane) packetIO {
	if q, ok := l.rw.(*quicLane); ok {
		return &datagramIO{conn: q.conn, flow: l.flowID, partials: map[uint32]*partial{}}
	}
	return &streamIO{rw: l.rw}
}

// packetRelay carries a packet flow after its opening: up lane to the
// target (or back, under -udp-echo), target to the down lane.
func packetRelay(up, down *lane) {
	var t net.Conn
	if !udpEcho {
		var err error
		t, err = net.Dial("udp", targetAddr(up.target))
		if err != nil {
			log.Printf("udp dial %s: %v", targetAddr(up.target), err)
			down.rw.Write([]byte{5})
			up.rw.Close()
			down.rw.Close()
			return
		}
	}
	if _, err := down.rw.Write([]byte{0}); err != nil {
		return
	}
	rd := newPacketIO(up)
	wr := rd
	if down != up {
		wr = newPacketIO(down)
	}
	log.Printf("udp flow ready up=%T down=%T", rd, wr)
	closeAll := func() {
		if t != nil {
			t.Close()
		}
		up.rw.Close()
		if down != up {
			down.rw.Close()
		}
	}
	if udpEcho {
		for {
			p, err := rd.read()
			if err != nil {
				log.Printf("udp up ended: %v", err)
				closeAll()
				return
			}
			if err := wr.write(p); err != nil {
				log.Printf("udp down: %v", err)
			}
		}
	}
	go func() {
		for {
			p, err := rd.read()
			if err != nil {
				log.Printf("udp up ended: %v", err)
				closeAll()
				return
			}
			log.Printf("udp up %d", len(p))
			if _, err := t.Write(p); err != nil {
				log.Printf("udp target write: %v", err)
			}
		}
	}()
	buf := make([]byte, 65535)
	for {
		t.SetReadDeadline(time.Now().Add(120 * time.Second))
		n, err := t.Read(buf)
		if err != nil {
			var ne net.Error
			if errors.Is(err, net.ErrClosed) || (errors.As(err, &ne) && ne.Timeout()) {
				closeAll()
				return
			}
			log.Printf("udp target read: %v", err)
			continue
		}
		if err := wr.write(append([]byte(nil), buf[:n]...)); err != nil {
			log.Printf("udp down: %v", err)
		}
	}
}
