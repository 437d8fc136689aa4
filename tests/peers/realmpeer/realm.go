// The peer side of a rendezvous, written from the protocol description:
// learn the socket's public address from a STUN server, register it with
// the control server, then punch towards the addresses it answers with.
// Kept in a file of its own so that another test server (one that then
// serves its protocol over the punched socket) can build it in.
package main

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"strings"
	"time"
)

var punchMagic = []byte("h2realmP")

const (
	punchProbe  = 1
	punchAnswer = 2
)

type punchWire struct {
	Addresses []string `json:"addresses"`
	Nonce     string   `json:"nonce"`
	Obfs      string   `json:"obfs"`
}

// stunBinding asks server for conn's public address (up to three tries).
func stunBinding(conn *net.UDPConn, server *net.UDPAddr) (*net.UDPAddr, error) {
	req := make([]byte, 20)
	binary.BigEndian.PutUint16(req[0:], 0x0001)
	binary.BigEndian.PutUint32(req[4:], 0x2112A442)
	rand.Read(req[8:20])
	buf := make([]byte, 1500)
	defer conn.SetReadDeadline(time.Time{})
	for try := 0; try < 10; try++ {
		if _, err := conn.WriteToUDP(req, server); err != nil {
			return nil, err
		}
		conn.SetReadDeadline(time.Now().Add(500 * time.Millisecond))
		for {
			n, _, err := conn.ReadFromUDP(buf)
			if err != nil {
				break
			}
			m := buf[:n]
			if n < 20 || !bytes.Equal(m[8:20], req[8:20]) {
				continue
			}
			attrs := m[20:]
			for len(attrs) >= 4 {
				t := binary.BigEndian.Uint16(attrs)
				l := int(binary.BigEndian.Uint16(attrs[2:]))
				if 4+l > len(attrs) {
					break
				}
				v := attrs[4 : 4+l]
				if t == 0x0020 && l >= 8 {
					port := binary.BigEndian.Uint16(v[2:]) ^ 0x2112
					mask := append([]byte{0x21, 0x12, 0xa4, 0x42}, req[8:20]...)
					ip := make(net.IP, l-4)
					for i := range ip {
						ip[i] = v[4+i] ^ mask[i]
					}
					return &net.UDPAddr{IP: ip, Port: int(port)}, nil
				}
				attrs = attrs[4+(l+3)/4*4:]
			}
			return nil, errors.New("no XOR-MAPPED-ADDRESS")
		}
	}
	return nil, errors.New("no STUN answer")
}

// register posts our addresses and metadata; the answer names the other
// side and the metadata both punch with.
func register(client *http.Client, base, realm, token string, addrs []string, nonce, key []byte) (*punchWire, error) {
	body, _ := json.Marshal(punchWire{Addresses: addrs, Nonce: hex.EncodeToString(nonce), Obfs: hex.EncodeToString(key)})
	req, err := http.NewRequest("POST", strings.TrimRight(base, "/")+"/v1/"+url.PathEscape(realm)+"/connect", bytes.NewReader(body))
	if err != nil {
		return nil, err
	}
	req.Header.Set("Content-Type", "application/json")
	if token != "" {
		req.Header.Set("Authorization", "Bearer "+token)
	}
	resp, err := client.Do(req)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(io.LimitReader(resp.Body, 1<<16))
	if resp.StatusCode/100 != 2 {
		return nil, fmt.Errorf("control answered %d: %s", resp.StatusCode, b)
	}
	var w punchWire
	if err := json.Unmarshal(b, &w); err != nil {
		return nil, err
	}
	return &w, nil
}

func punchPacket(typ byte, nonce, key []byte) []byte {
	var pl [2]byte
	rand.Read(pl[:])
	pad := int(binary.BigEndian.Uint16(pl[:])) % 1025
	p := make([]byte, 33+pad)
	rand.Read(p[:8])
	copy(p[8:], punchMagic)
	p[16] = typ
	copy(p[17:], nonce)
	rand.Read(p[33:])
	punchMask(p, key)
	return p
}

func punchMask(p, key []byte) {
	ks := sha256.Sum256(append(append([]byte{}, key...), p[:8]...))
	for i := range p[8:] {
		p[8+i] ^= ks[i%32]
	}
}

// punchType is the type of a genuine packet of this rendezvous, else 0.
func punchType(p, nonce, key []byte) byte {
	if len(p) < 33 || len(p) > 1057 {
		return 0
	}
	q := append([]byte{}, p[:33]...)
	punchMask(q, key)
	if !bytes.Equal(q[8:16], punchMagic) || !bytes.Equal(q[17:33], nonce) || (q[16] != punchProbe && q[16] != punchAnswer) {
		return 0
	}
	return q[16]
}

// punch probes every peer address each 100 ms until a genuine packet
// comes; a probe is answered. The sender is the punched address.
func punch(conn *net.UDPConn, peers []*net.UDPAddr, nonce, key []byte, timeout time.Duration) (*net.UDPAddr, error) {
	defer conn.SetReadDeadline(time.Time{})
	end := time.Now().Add(timeout)
	buf := make([]byte, 2048)
	for time.Now().Before(end) {
		for _, p := range peers {
			conn.WriteToUDP(punchPacket(punchProbe, nonce, key), p)
		}
		conn.SetReadDeadline(time.Now().Add(100 * time.Millisecond))
		for {
			n, from, err := conn.ReadFromUDP(buf)
			if err != nil {
				break
			}
			switch punchType(buf[:n], nonce, key) {
			case punchProbe:
				conn.WriteToUDP(punchPacket(punchAnswer, nonce, key), from)
				return from, nil
			case punchAnswer:
				return from, nil
			}
		}
	}
	return nil, errors.New("punch timeout")
}

type rendezvousConfig struct {
	control, ca, realm, token, stun string
	timeout                         time.Duration // of the punching; 0: 10 s
}

// rendezvous runs the whole peer side on a fresh socket on 127.0.0.1 and
// returns it with the punched peer address.
func rendezvous(c rendezvousConfig) (*net.UDPConn, *net.UDPAddr, error) {
	conn, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return nil, nil, err
	}
	fail := func(err error) (*net.UDPConn, *net.UDPAddr, error) {
		conn.Close()
		return nil, nil, err
	}
	stunAddr, err := net.ResolveUDPAddr("udp4", c.stun)
	if err != nil {
		return fail(err)
	}
	public, err := stunBinding(conn, stunAddr)
	if err != nil {
		return fail(fmt.Errorf("stun: %w", err))
	}
	pool := x509.NewCertPool()
	if pem, err := os.ReadFile(c.ca); err == nil {
		pool.AppendCertsFromPEM(pem)
	}
	client := &http.Client{Timeout: 60 * time.Second, Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool}}}
	nonce, key := make([]byte, 16), make([]byte, 32)
	rand.Read(nonce)
	rand.Read(key)
	w, err := register(client, c.control, c.realm, c.token, []string{public.String()}, nonce, key)
	if err != nil {
		return fail(fmt.Errorf("register: %w", err))
	}
	if nonce, err = hex.DecodeString(w.Nonce); err != nil || len(nonce) != 16 {
		return fail(errors.New("bad nonce in answer"))
	}
	if key, err = hex.DecodeString(w.Obfs); err != nil || len(key) != 32 {
		return fail(errors.New("bad key in answer"))
	}
	var peers []*net.UDPAddr
	for _, a := range w.Addresses {
		if ua, err := net.ResolveUDPAddr("udp", a); err == nil {
			peers = append(peers, ua)
		}
	}
	timeout := c.timeout
	if timeout == 0 {
		timeout = 10 * time.Second
	}
	from, err := punch(conn, peers, nonce, key, timeout)
	if err != nil {
		return fail(err)
	}
	// Late probes of the other side may still arrive: the caller's loop
	// tells them from data with isPunch.
	lastNonce, lastKey = nonce, key
	return conn, from, nil
}

var lastNonce, lastKey []byte

// isPunch tells a late punch packet of the last rendezvous from data.
func isPunch(p []byte) bool {
	return lastNonce != nil && punchType(p, lastNonce, lastKey) != 0
}
