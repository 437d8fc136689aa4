package main

// The server side of both Kestrav lane multiplexers: one flow per lane.
// Version 1: 8-byte header (kind, flags, length, flow id), STREAM kind 1
// with flags open 1 / FIN 2 / RST 4, WINDOW kind 2, credit in bytes with
// 512 KiB windows. Version 2: 7-byte header (kind, value, flow id), OPEN 1,
// DATA 2, WINDOW 3, FIN 4, RST 5, credit in 1 KiB units charged per frame
// and given back per whole frame read, windows of 4 MiB (flow) and 8 MiB
// (connection). Every frame the client sends is checked against these
// rules; a breach is logged and ends the lane.

import (
	"encoding/binary"
	"errors"
	"io"
	"log"
	"net"
	"sync"
	"time"
)

type segment struct {
	left   int
	charge int
}

type mux struct {
	c       net.Conn
	v2      bool
	flow    uint32
	wmu     sync.Mutex
	mu      sync.Mutex
	cond    *sync.Cond
	buf     []byte
	segs    []segment
	eof     bool
	err     error
	opened  bool
	finSent bool
	// What the client may still send, and what this side may.
	recvStream, recvConn int
	sendStream, sendConn int
}

func newV1Mux(c net.Conn) *mux { return newMux(c, false) }
func newV2Mux(c net.Conn) *mux { return newMux(c, true) }

func newMux(c net.Conn, v2 bool) *mux {
	m := &mux{c: c, v2: v2}
	m.cond = sync.NewCond(&m.mu)
	if v2 {
		m.recvStream, m.sendStream = 4096, 4096
		m.recvConn, m.sendConn = 8192, 8192
	} else {
		m.recvStream, m.recvConn, m.sendStream, m.sendConn = 524288, 524288, 524288, 524288
	}
	go m.readLoop()
	return m
}

func units(n int) int { return (n + 1023) / 1024 }

func (m *mux) frame(kind byte, flagsOrValue int, flow uint32, payload []byte) error {
	var h []byte
	if m.v2 {
		h = make([]byte, 7)
		h[0] = kind
		binary.BigEndian.PutUint16(h[1:], uint16(flagsOrValue))
		binary.BigEndian.PutUint32(h[3:], flow)
	} else {
		h = make([]byte, 8)
		h[0] = kind
		h[1] = byte(flagsOrValue)
		binary.BigEndian.PutUint16(h[2:], uint16(len(payload)))
		if kind == 2 {
			binary.BigEndian.PutUint16(h[2:], uint16(flagsOrValue))
			h[1] = 0
		}
		binary.BigEndian.PutUint32(h[4:], flow)
	}
	m.wmu.Lock()
	defer m.wmu.Unlock()
	_, err := m.c.Write(append(h, payload...))
	return err
}

func (m *mux) fail(err error) {
	m.mu.Lock()
	if m.err == nil {
		m.err = err
	}
	m.mu.Unlock()
	m.cond.Broadcast()
}

func (m *mux) readLoop() {
	hl := 8
	if m.v2 {
		hl = 7
	}
	h := make([]byte, hl)
	for {
		if _, err := io.ReadFull(m.c, h); err != nil {
			m.fail(err)
			return
		}
		if err := m.handle(h); err != nil {
			log.Printf("mux violation: %v", err)
			m.fail(err)
			m.c.Close()
			return
		}
	}
}

func (m *mux) handle(h []byte) error {
	if m.v2 {
		kind := h[0]
		value := int(binary.BigEndian.Uint16(h[1:]))
		flow := binary.BigEndian.Uint32(h[3:])
		switch kind {
		case 1:
			if value != 0 || flow == 0 || flow > 0x3FFFFFFF {
				return errors.New("bad OPEN")
			}
			m.mu.Lock()
			m.flow, m.opened = flow, true
			m.mu.Unlock()
			log.Printf("mux open flow=%d", flow)
			return nil
		case 2:
			if flow != m.flow || value == 0 || value > 32768 {
				return errors.New("bad DATA")
			}
			u := units(value)
			m.mu.Lock()
			if m.recvStream < u || m.recvConn < u {
				m.mu.Unlock()
				return errors.New("client exceeded its window")
			}
			m.recvStream -= u
			m.recvConn -= u
			m.logWindowUsedUp()
			m.mu.Unlock()
			p := make([]byte, value)
			if _, err := io.ReadFull(m.c, p); err != nil {
				return err
			}
			m.mu.Lock()
			m.buf = append(m.buf, p...)
			m.segs = append(m.segs, segment{value, u})
			m.mu.Unlock()
			m.cond.Broadcast()
			return nil
		case 3:
			if value == 0 || (flow != 0 && flow != m.flow) {
				return errors.New("bad WINDOW")
			}
			m.mu.Lock()
			if flow == 0 {
				m.sendConn += value
			} else {
				m.sendStream += value
			}
			m.mu.Unlock()
			m.cond.Broadcast()
			return nil
		case 4:
			if value != 0 || flow != m.flow {
				return errors.New("bad FIN")
			}
			log.Printf("mux client FIN")
			m.mu.Lock()
			m.eof = true
			m.mu.Unlock()
			m.cond.Broadcast()
			return nil
		}
		return errors.New("unexpected kind from the client")
	}
	kind, flags := h[0], h[1]
	length := int(binary.BigEndian.Uint16(h[2:]))
	flow := binary.BigEndian.Uint32(h[4:])
	switch kind {
	case 1:
		if flags&4 != 0 || length > 32768 {
			return errors.New("bad STREAM")
		}
		m.mu.Lock()
		if !m.opened {
			if flags&1 == 0 {
				m.mu.Unlock()
				return errors.New("first STREAM frame is not an open")
			}
			m.flow, m.opened = flow, true
			log.Printf("mux open flow=%d", flow)
		}
		if flow != m.flow {
			m.mu.Unlock()
			return errors.New("STREAM for another flow")
		}
		if m.recvStream < length || m.recvConn < length {
			m.mu.Unlock()
			return errors.New("client exceeded its window")
		}
		m.recvStream -= length
		m.recvConn -= length
		m.logWindowUsedUp()
		m.mu.Unlock()
		p := make([]byte, length)
		if _, err := io.ReadFull(m.c, p); err != nil {
			return err
		}
		m.mu.Lock()
		m.buf = append(m.buf, p...)
		if length > 0 {
			m.segs = append(m.segs, segment{length, length})
		}
		if flags&2 != 0 {
			log.Printf("mux client FIN")
			m.eof = true
		}
		m.mu.Unlock()
		m.cond.Broadcast()
		return nil
	case 2:
		if flags != 0 || length == 0 || (flow != 0 && flow != m.flow) {
			return errors.New("bad WINDOW")
		}
		m.mu.Lock()
		if flow == 0 {
			m.sendConn += length
		} else {
			m.sendStream += length
		}
		over := m.sendConn > 524288 || m.sendStream > 524288
		m.mu.Unlock()
		if over {
			return errors.New("client WINDOW past 512 KiB")
		}
		m.cond.Broadcast()
		return nil
	}
	return errors.New("unknown kind from the client")
}

// With -stall no credit goes back (and none is counted back here), so a
// client that writes past its window blocks once this is logged: the event
// the tests wait for before they end such a write. Called with mu held.
func (m *mux) logWindowUsedUp() {
	if stall && (m.recvStream == 0 || m.recvConn == 0) {
		log.Printf("mux receive window used up")
	}
}

func (m *mux) Read(p []byte) (int, error) {
	m.mu.Lock()
	for len(m.buf) == 0 && !m.eof && m.err == nil {
		m.cond.Wait()
	}
	if len(m.buf) == 0 {
		defer m.mu.Unlock()
		if m.eof {
			return 0, io.EOF
		}
		return 0, m.err
	}
	n := copy(p, m.buf)
	m.buf = m.buf[n:]
	credit, left := 0, n
	for left > 0 && len(m.segs) > 0 {
		if m.segs[0].left <= left {
			left -= m.segs[0].left
			credit += m.segs[0].charge
			m.segs = m.segs[1:]
		} else {
			m.segs[0].left -= left
			left = 0
		}
	}
	if !stall {
		m.recvStream += credit
		m.recvConn += credit
	}
	flow := m.flow
	m.mu.Unlock()
	if !stall {
		for credit > 0 {
			c := credit
			if c > 65535 {
				c = 65535
			}
			kind := byte(2)
			if m.v2 {
				kind = 3
			}
			m.frame(kind, c, flow, nil)
			m.frame(kind, c, 0, nil)
			credit -= c
		}
	}
	return n, nil
}

func (m *mux) Write(p []byte) (int, error) {
	total := 0
	for len(p) > 0 {
		m.mu.Lock()
		var grant, cost int
		for {
			if m.err != nil {
				err := m.err
				m.mu.Unlock()
				return total, err
			}
			if m.v2 {
				u := min(m.sendStream, m.sendConn)
				if u > 0 {
					grant = min(u*1024, min(len(p), 32768))
					cost = units(grant)
					break
				}
			} else {
				grant = min(min(m.sendStream, m.sendConn), min(len(p), 32768))
				if grant > 0 {
					cost = grant
					break
				}
			}
			m.cond.Wait()
		}
		m.sendStream -= cost
		m.sendConn -= cost
		flow := m.flow
		m.mu.Unlock()
		var err error
		if m.v2 {
			err = m.frame(2, grant, flow, p[:grant])
		} else {
			err = m.frame(1, 0, flow, p[:grant])
		}
		if err != nil {
			return total, err
		}
		total += grant
		p = p[grant:]
	}
	return total, nil
}

// Close sends FIN and lets the client answer before the lane goes.
func (m *mux) Close() error {
	m.mu.Lock()
	sent := m.finSent
	m.finSent = true
	flow := m.flow
	m.mu.Unlock()
	if !sent {
		if m.v2 {
			m.frame(4, 0, flow, nil)
		} else {
			m.frame(1, 2, flow, nil)
		}
	}
	go func() {
		time.Sleep(2 * time.Second)
		m.c.Close()
	}()
	return nil
}

func (m *mux) sendEdge(name string) {
	m.mu.Lock()
	flow := m.flow
	m.mu.Unlock()
	if m.v2 {
		switch name {
		case "other-flow":
			m.frame(2, 1, flow+1, []byte{0})
		case "overflow":
			// The client's flow credit starts at 4096 units, the cap is 16384.
			m.frame(3, 16384-4096+1, flow, nil)
		case "data-after-fin":
			m.frame(4, 0, flow, nil)
			m.frame(2, 1, flow, []byte{0})
			// The client fails the flow on the DATA and drops the lane.
			// A read of the client's between the two frames may see the
			// end of the stream; one after this line must see the
			// failure, so the test waits for it before reading.
			m.mu.Lock()
			for m.err == nil {
				m.cond.Wait()
			}
			err := m.err
			m.mu.Unlock()
			log.Printf("edge data-after-fin: the client dropped the lane: %v", err)
		case "rst":
			m.frame(5, 0, flow, nil)
		case "rst-fin":
			m.frame(5, 1, flow, nil)
		case "truncated":
			m.wmu.Lock()
			m.c.Write([]byte{2, 0, 100, byte(flow >> 24), byte(flow >> 16), byte(flow >> 8), byte(flow), 1, 2, 3})
			m.wmu.Unlock()
			m.c.Close()
		case "unknown-kind":
			m.frame(9, 0, flow, nil)
		}
		return
	}
	switch name {
	case "other-flow":
		m.frame(1, 0, flow+1, []byte{0})
	case "overflow":
		m.frame(2, 1, flow, nil)
	case "rst":
		m.frame(1, 4, flow, nil)
	case "rst-fin":
		m.frame(1, 6, flow, nil)
	case "truncated":
		m.wmu.Lock()
		m.c.Write([]byte{1, 0, 0, 100, byte(flow >> 24), byte(flow >> 16), byte(flow >> 8), byte(flow), 1, 2, 3})
		m.wmu.Unlock()
		m.c.Close()
	case "unknown-kind":
		m.frame(9, 0, flow, nil)
	}
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}
