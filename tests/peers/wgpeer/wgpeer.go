// A WireGuard peer for the tests of the engine's own WireGuard device,
// built offline from Debian's golang-golang.zx2c4-wireguard-dev: an
// independent implementation of the protocol.
//
//	wgpeer serve -listen 127.0.0.1:PORT -key HEX -peer HEX [-psk HEX]
//	       [-allowed 10.0.0.2/32] [-cookie] [-keepalive N]
//	  runs a device on UDP whose packet device answers every IPv4 UDP
//	  packet with the same payload, addresses and ports swapped. With
//	  -cookie, an initiation without a valid mac2 gets a cookie reply
//	  (made by the library's CookieChecker) instead of an answer. It
//	  prints "ready" once listening; its verbose log goes to stderr.
//
//	wgpeer crypto
//	  reads lines "op hex..." on stdin and prints one hex result per
//	  line, from golang.org/x/crypto: "blake2s DATA", "mac KEY DATA"
//	  (keyed BLAKE2s-128), "hmac KEY DATA" (HMAC-BLAKE2s-256),
//	  "seal KEY NONCE12 PLAIN AD" (ChaCha20-Poly1305), "xseal KEY NONCE24
//	  PLAIN AD" (XChaCha20-Poly1305), "x25519 PRIV PUB", "pub PRIV".
package main

import (
	"bufio"
	"bytes"
	"crypto/hmac"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"hash"
	"log"
	"net"
	"os"
	"strings"
	"sync"

	"golang.org/x/crypto/blake2s"
	"golang.org/x/crypto/chacha20poly1305"
	"golang.org/x/crypto/curve25519"
	"golang.zx2c4.com/wireguard/conn"
	"golang.zx2c4.com/wireguard/device"
	"golang.zx2c4.com/wireguard/tun/tuntest"
)

func must(err error) {
	if err != nil {
		log.Fatal(err)
	}
}

func unhex(s string) []byte {
	b, err := hex.DecodeString(s)
	must(err)
	return b
}

// cookieBind answers initiations that carry no valid mac2 with a cookie
// reply, through the library's own cookie checker.
type cookieBind struct {
	conn.Bind
	checker device.CookieChecker
	mu      sync.Mutex
	denied  int
}

func (b *cookieBind) Open(port uint16) ([]conn.ReceiveFunc, uint16, error) {
	fns, p, err := b.Bind.Open(port)
	if err != nil {
		return nil, 0, err
	}
	out := make([]conn.ReceiveFunc, len(fns))
	for i, fn := range fns {
		fn := fn
		out[i] = func(buf []byte) (int, conn.Endpoint, error) {
			for {
				n, ep, err := fn(buf)
				if err != nil || n != device.MessageInitiationSize || binary.LittleEndian.Uint32(buf) != device.MessageInitiationType {
					return n, ep, err
				}
				msg := buf[:n]
				if b.checker.CheckMAC2(msg, ep.DstToBytes()) {
					fmt.Fprintln(os.Stderr, "wgpeer: initiation with a valid mac2")
					return n, ep, err
				}
				reply, err := b.checker.CreateReply(msg, binary.LittleEndian.Uint32(msg[4:8]), ep.DstToBytes())
				if err != nil {
					return 0, nil, err
				}
				var w bytes.Buffer
				binary.Write(&w, binary.LittleEndian, reply)
				b.Bind.Send(w.Bytes(), ep)
				b.mu.Lock()
				b.denied++
				b.mu.Unlock()
				fmt.Fprintln(os.Stderr, "wgpeer: sent a cookie reply")
			}
		}
	}
	return out, p, nil
}

// echo answers IPv4 UDP packets with their payload, addresses and ports
// swapped; everything else is dropped.
func echo(t *tuntest.ChannelTUN) {
	for p := range t.Inbound {
		if len(p) < 28 || p[0]>>4 != 4 || p[9] != 17 {
			continue
		}
		ihl := int(p[0]&0xf) * 4
		r := append([]byte(nil), p...)
		copy(r[12:16], p[16:20])
		copy(r[16:20], p[12:16])
		copy(r[ihl:ihl+2], p[ihl+2:ihl+4])
		copy(r[ihl+2:ihl+4], p[ihl:ihl+2])
		r[ihl+6], r[ihl+7] = 0, 0
		r[10], r[11] = 0, 0
		var sum uint32
		for i := 0; i < ihl; i += 2 {
			sum += uint32(r[i])<<8 | uint32(r[i+1])
		}
		for sum>>16 != 0 {
			sum = sum&0xffff + sum>>16
		}
		binary.BigEndian.PutUint16(r[10:12], ^uint16(sum))
		t.Outbound <- r
	}
}

func serve(args []string) {
	fs := flag.NewFlagSet("serve", flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "UDP address")
	key := fs.String("key", "", "own private key, hex")
	peer := fs.String("peer", "", "peer public key, hex")
	psk := fs.String("psk", "", "preshared key, hex")
	allowed := fs.String("allowed", "10.0.0.2/32", "the peer's allowed IPs, comma-separated")
	cookie := fs.Bool("cookie", false, "demand a cookie (mac2) on initiations")
	keepalive := fs.Int("keepalive", 0, "persistent keepalive towards the peer, seconds")
	fs.Parse(args)

	addr, err := net.ResolveUDPAddr("udp4", *listen)
	must(err)
	t := tuntest.NewChannelTUN()
	go echo(t)
	var bind conn.Bind = conn.NewStdNetBind()
	if *cookie {
		cb := &cookieBind{Bind: bind}
		var pub device.NoisePublicKey
		p, err := curve25519.X25519(unhex(*key), curve25519.Basepoint)
		must(err)
		copy(pub[:], p)
		cb.checker.Init(pub)
		bind = cb
	}
	logger := device.NewLogger(device.LogLevelVerbose, "")
	d := device.NewDevice(t.TUN(), bind, logger)
	conf := fmt.Sprintf("private_key=%s\nlisten_port=%d\npublic_key=%s\n", *key, addr.Port, *peer)
	if *psk != "" {
		conf += "preshared_key=" + *psk + "\n"
	}
	for _, a := range strings.Split(*allowed, ",") {
		conf += "allowed_ip=" + a + "\n"
	}
	if *keepalive > 0 {
		conf += fmt.Sprintf("persistent_keepalive_interval=%d\n", *keepalive)
	}
	must(d.IpcSet(conf))
	must(d.Up())
	fmt.Println("ready")
	select {}
}

func crypto() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.Fields(in.Text())
		if len(f) == 0 {
			continue
		}
		arg := func(i int) []byte {
			if i >= len(f) || f[i] == "-" {
				return nil
			}
			return unhex(f[i])
		}
		var out []byte
		switch f[0] {
		case "blake2s":
			s := blake2s.Sum256(arg(1))
			out = s[:]
		case "mac":
			h, err := blake2s.New128(arg(1))
			must(err)
			h.Write(arg(2))
			out = h.Sum(nil)
		case "hmac":
			h := hmac.New(func() hash.Hash { h, _ := blake2s.New256(nil); return h }, arg(1))
			h.Write(arg(2))
			out = h.Sum(nil)
		case "seal":
			a, err := chacha20poly1305.New(arg(1))
			must(err)
			out = a.Seal(nil, arg(2), arg(3), arg(4))
		case "xseal":
			a, err := chacha20poly1305.NewX(arg(1))
			must(err)
			out = a.Seal(nil, arg(2), arg(3), arg(4))
		case "x25519":
			r, err := curve25519.X25519(arg(1), arg(2))
			must(err)
			out = r
		case "pub":
			r, err := curve25519.X25519(arg(1), curve25519.Basepoint)
			must(err)
			out = r
		default:
			log.Fatalf("unknown op %q", f[0])
		}
		fmt.Println(hex.EncodeToString(out))
	}
}

func main() {
	log.SetFlags(0)
	if len(os.Args) < 2 {
		log.Fatal("usage: wgpeer serve|crypto ...")
	}
	switch os.Args[1] {
	case "serve":
		serve(os.Args[2:])
	case "crypto":
		crypto()
	default:
		log.Fatalf("unknown mode %q", os.Args[1])
	}
}
