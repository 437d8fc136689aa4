package main

// multiConn: several UDP sockets seen as one packet connection, for port
// hopping (shared by the Hysteria and Hysteria2 test servers).

import (
	"log"
	"net"
	"strconv"
	"strings"
	"sync"
	"time"
)

type inPacket struct {
	b    []byte
	addr net.Addr
	sock *net.UDPConn
}

// multiConn reads from every socket of a port range and answers each
// client from the socket it last sent to. It logs the first datagram each
// port receives from each client.
type multiConn struct {
	socks []*net.UDPConn
	in    chan inPacket
	mu    sync.Mutex
	last  map[string]*net.UDPConn
	seen  map[string]bool
	done  chan struct{}
	once  sync.Once
	dl    time.Time
}

// listenList reads a listen address of one host and one port or more,
// "host:port,port,...", and ends the program when it cannot.
func listenList(listen string) (string, []int) {
	host, portList, err := net.SplitHostPort(listen)
	if err != nil {
		log.Fatal(err)
	}
	var ports []int
	for _, p := range strings.Split(portList, ",") {
		n, err := strconv.Atoi(p)
		if err != nil {
			log.Fatal(err)
		}
		ports = append(ports, n)
	}
	return host, ports
}

func newMultiConn(host string, ports []int) (*multiConn, error) {
	m := &multiConn{in: make(chan inPacket, 1024), last: map[string]*net.UDPConn{}, seen: map[string]bool{},
		done: make(chan struct{})}
	for _, p := range ports {
		a, err := net.ResolveUDPAddr("udp", net.JoinHostPort(host, strconv.Itoa(p)))
		if err != nil {
			return nil, err
		}
		s, err := net.ListenUDP("udp", a)
		if err != nil {
			return nil, err
		}
		m.socks = append(m.socks, s)
		go m.read(s)
	}
	return m, nil
}

func (m *multiConn) read(s *net.UDPConn) {
	// One buffer per socket; each datagram goes on in a copy of its own size.
	buf := make([]byte, 65536)
	for {
		n, addr, err := s.ReadFrom(buf)
		if err != nil {
			return
		}
		b := append([]byte(nil), buf[:n]...)
		m.mu.Lock()
		m.last[addr.String()] = s
		key := addr.String() + "@" + s.LocalAddr().String()
		if !m.seen[key] {
			m.seen[key] = true
			log.Printf("datagrams on port %d from %s", s.LocalAddr().(*net.UDPAddr).Port, addr)
		}
		m.mu.Unlock()
		select {
		case m.in <- inPacket{b, addr, s}:
		case <-m.done:
			return
		}
	}
}

func (m *multiConn) ReadFrom(p []byte) (int, net.Addr, error) {
	select {
	case pk := <-m.in:
		return copy(p, pk.b), pk.addr, nil
	case <-m.done:
		return 0, nil, net.ErrClosed
	}
}

func (m *multiConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	m.mu.Lock()
	s := m.last[addr.String()]
	m.mu.Unlock()
	if s == nil {
		s = m.socks[0]
	}
	return s.WriteTo(p, addr)
}

func (m *multiConn) Close() error {
	m.once.Do(func() {
		close(m.done)
		for _, s := range m.socks {
			s.Close()
		}
	})
	return nil
}
func (m *multiConn) LocalAddr() net.Addr                { return m.socks[0].LocalAddr() }
func (m *multiConn) SetDeadline(t time.Time) error      { return nil }
func (m *multiConn) SetReadDeadline(t time.Time) error  { return nil }
func (m *multiConn) SetWriteDeadline(t time.Time) error { return nil }

