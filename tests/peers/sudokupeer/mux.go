// The serving side of the Sudoku multiplex session: 9-byte frame headers
// (type, stream id, length), open frames carrying the target address,
// data, FIN, reset with a reason, ping answered by pong.
package main

import (
	"bytes"
	"encoding/binary"
	"io"
	"net"
	"sync"
)

type muxServer struct {
	rec     *record
	wmu     sync.Mutex
	mu      sync.Mutex
	streams map[uint32]net.Conn
	n       int64
}

func (m *muxServer) send(t byte, id uint32, p []byte) error {
	h := make([]byte, 9, 9+len(p))
	h[0] = t
	binary.BigEndian.PutUint32(h[1:], id)
	binary.BigEndian.PutUint32(h[5:], uint32(len(p)))
	m.wmu.Lock()
	defer m.wmu.Unlock()
	_, err := m.rec.Write(append(h, p...))
	return err
}

func serveMux(rec *record, n int64) error {
	m := &muxServer{rec: rec, streams: map[uint32]net.Conn{}, n: n}
	for {
		var h [9]byte
		if _, err := io.ReadFull(rec, h[:]); err != nil {
			return err
		}
		t, id, l := h[0], binary.BigEndian.Uint32(h[1:]), binary.BigEndian.Uint32(h[5:])
		p := make([]byte, l)
		if _, err := io.ReadFull(rec, p); err != nil {
			return err
		}
		switch t {
		case 1:
			dst, err := decodeAddr(bytes.NewReader(p))
			if err != nil {
				m.send(4, id, []byte("bad address"))
				continue
			}
			logf("conn %d stream %d open %s", n, id, dst)
			if *fault == "muxflood" {
				for i := 0; i < 17; i++ {
					m.send(2, id, make([]byte, 0x40000))
				}
				logf("conn %d stream %d flood sent", n, id)
				continue
			}
			out, err := dialTarget(dst)
			if err != nil {
				m.send(4, id, []byte(err.Error()))
				continue
			}
			m.mu.Lock()
			m.streams[id] = out
			m.mu.Unlock()
			go func(id uint32, out net.Conn) {
				buf := make([]byte, 0x20000)
				for {
					k, err := out.Read(buf)
					if k > 0 && m.send(2, id, buf[:k]) != nil {
						return
					}
					if err != nil {
						m.send(3, id, nil)
						return
					}
				}
			}(id, out)
		case 2:
			m.mu.Lock()
			out := m.streams[id]
			m.mu.Unlock()
			if out != nil && len(p) > 0 {
				out.Write(p)
			}
		case 3:
			m.mu.Lock()
			out := m.streams[id]
			m.mu.Unlock()
			if tc, ok := out.(*net.TCPConn); ok {
				tc.CloseWrite()
			}
		case 4:
			m.mu.Lock()
			if out := m.streams[id]; out != nil {
				out.Close()
			}
			delete(m.streams, id)
			m.mu.Unlock()
			logf("conn %d stream %d reset %q", n, id, string(p))
		case 5:
			m.send(6, 0, nil)
		}
	}
}
