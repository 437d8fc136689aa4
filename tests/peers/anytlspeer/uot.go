package main

import (
	"bytes"
	"encoding/binary"
	"io"
	"net"
	"strconv"
	"sync"
)

// uotState serves UDP over TCP version 2 on one stream: the bytes of the
// stream's PSH frames are parsed as the request header, then packets.
type uotState struct {
	s       *session
	st      *stream
	pc      net.PacketConn
	mu      sync.Mutex
	buf     bytes.Buffer
	header  bool
	connect bool
	dest    string
}

func newUoT(s *session, st *stream) (*uotState, error) {
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		return nil, err
	}
	u := &uotState{s: s, st: st, pc: pc}
	go u.replies()
	return u, nil
}

// feed takes stream bytes and sends every whole packet in them.
func (u *uotState) feed(b []byte) {
	u.mu.Lock()
	defer u.mu.Unlock()
	u.buf.Write(b)
	for {
		data := u.buf.Bytes()
		r := bytes.NewReader(data)
		if !u.header {
			var flag [1]byte
			if _, err := io.ReadFull(r, flag[:]); err != nil {
				return
			}
			dest, err := readAddr(r, 1, 3, 4)
			if err != nil {
				return
			}
			u.header, u.connect, u.dest = true, flag[0] == 1, dest
			logf("conn %d uot dest %s", u.s.id, dest)
			u.buf.Next(len(data) - r.Len())
			continue
		}
		to := u.dest
		if !u.connect {
			d, err := readAddr(r, 0, 2, 1)
			if err != nil {
				return
			}
			to = d
		}
		var l [2]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return
		}
		n := int(binary.BigEndian.Uint16(l[:]))
		if r.Len() < n {
			return
		}
		payload := make([]byte, n)
		io.ReadFull(r, payload)
		u.buf.Next(len(data) - r.Len())
		if addr, err := net.ResolveUDPAddr("udp", to); err == nil {
			u.pc.WriteTo(payload, addr)
		}
	}
}

// replies carries each datagram back with its source address.
func (u *uotState) replies() {
	b := make([]byte, 65535)
	for {
		n, from, err := u.pc.ReadFrom(b)
		if err != nil {
			return
		}
		ua := from.(*net.UDPAddr)
		var out []byte
		if !u.connect {
			if ip4 := ua.IP.To4(); ip4 != nil {
				out = append([]byte{0}, ip4...)
			} else {
				out = append([]byte{1}, ua.IP.To16()...)
			}
			out = binary.BigEndian.AppendUint16(out, uint16(ua.Port))
		}
		out = binary.BigEndian.AppendUint16(out, uint16(n))
		out = append(out, b[:n]...)
		if u.s.writeFrame(cmdPSH, u.st.id, out) != nil {
			return
		}
	}
}

var _ = strconv.Itoa
