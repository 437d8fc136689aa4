// A CONNECT-IP (MASQUE) server for the tests, built offline from Debian's Go
// packages (net/http for HTTP/2 over TLS, quic-go 0.29 for QUIC and HTTP/3)
// and written from the protocol description alone. It accepts only clients
// whose certificate carries the allowed ECDSA key, and moves IP packets
// between the tunnel and a TUN device, so the far TCP/IP stack is the
// kernel's:
//   - HTTP/3: an extended CONNECT with the protocol "cf-connect-ip"; IP
//     packets travel in QUIC datagrams as the quarter stream id, context id
//     0 and the packet; capsules on the request stream are read and logged;
//   - HTTP/2: a CONNECT with "cf-connect-proto: cf-connect-ip"; the bodies
//     carry DATAGRAM capsules (type 0, length, packet).
// One tunnel at a time owns the TUN device (the newest). With -close-after
// every other tunnel is ended by the server after that long.
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"errors"
	"flag"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	"unsafe"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

var (
	allowed    []byte
	closeAfter time.Duration
	tun        *tunDevice
	mu         sync.Mutex
	current    func([]byte) // where packets from the TUN device go
)

func varint(b []byte, v uint64) []byte {
	var buf bytes.Buffer
	quicvarint.Write(&buf, v)
	return append(b, buf.Bytes()...)
}

// The TUN device through plain blocking system calls (Go's poller does
// not take the descriptor).
type tunDevice struct{ fd int }

func (t *tunDevice) Write(p []byte) (int, error) { return syscall.Write(t.fd, p) }

func openTun(name string) (*tunDevice, error) {
	fd, err := syscall.Open("/dev/net/tun", syscall.O_RDWR|syscall.O_CLOEXEC, 0)
	if err != nil {
		return nil, err
	}
	var req [40]byte
	copy(req[:15], name)
	*(*uint16)(unsafe.Pointer(&req[16])) = 0x0001 | 0x1000 // IFF_TUN | IFF_NO_PI
	if _, _, e := syscall.Syscall(syscall.SYS_IOCTL, uintptr(fd), 0x400454ca, uintptr(unsafe.Pointer(&req[0]))); e != 0 {
		syscall.Close(fd)
		return nil, e
	}
	return &tunDevice{fd}, nil
}

func tunReader() {
	buf := make([]byte, 65536)
	for {
		n, err := syscall.Read(tun.fd, buf)
		if err != nil || n <= 0 {
			// The device is not up yet.
			time.Sleep(10 * time.Millisecond)
			continue
		}
		mu.Lock()
		to := current
		mu.Unlock()
		if to != nil {
			to(append([]byte(nil), buf[:n]...))
		}
	}
}

func own(to func([]byte)) {
	mu.Lock()
	current = to
	mu.Unlock()
}

func checkClient(raw [][]byte, _ [][]*x509.Certificate) error {
	if len(raw) == 0 {
		return errors.New("no client certificate")
	}
	c, err := x509.ParseCertificate(raw[0])
	if err != nil {
		return err
	}
	der, err := x509.MarshalPKIXPublicKey(c.PublicKey)
	if err != nil || !bytes.Equal(der, allowed) {
		log.Printf("refused an unknown client key")
		return errors.New("unknown client key")
	}
	return nil
}

var tunnels int32

// With -close-after the server ends every other tunnel (the first, the
// third, ...) after that long; the ones between stay, so a client can
// show that it built a new tunnel and used it.
func limit(done chan struct{}, end func()) {
	if closeAfter > 0 && atomic.AddInt32(&tunnels, 1)%2 == 1 {
		go func() {
			select {
			case <-time.After(closeAfter):
				log.Printf("closing the tunnel")
				end()
			case <-done:
			}
		}()
	}
}

func h3Handler(w http.ResponseWriter, r *http.Request) {
	log.Printf("h3 %s %q %s%s capsule-protocol=%q", r.Method, r.Proto, r.Host, r.URL.Path, r.Header.Get("Capsule-Protocol"))
	if r.Method != http.MethodConnect || r.Proto != "cf-connect-ip" {
		w.WriteHeader(http.StatusBadRequest)
		return
	}
	conn := w.(http3.Hijacker).StreamCreator().(quic.Connection)
	w.WriteHeader(http.StatusOK)
	w.(http.Flusher).Flush()
	str := r.Body.(http3.HTTPStreamer).HTTPStream()
	qid := uint64(str.StreamID()) / 4
	prefix := varint(nil, qid)
	prefix = append(prefix, 0)
	var once sync.Once
	done := make(chan struct{})
	end := func() { once.Do(func() { close(done) }) }
	limit(done, end)
	own(func(p []byte) {
		if err := conn.SendMessage(append(append([]byte(nil), prefix...), p...)); err != nil {
			log.Printf("datagram of %d bytes not sent: %v", len(p), err)
		}
	})
	log.Printf("tunnel up (h3)")
	go func() {
		rd := quicvarint.NewReader(str)
		for {
			t, err := quicvarint.Read(rd)
			if err != nil {
				end()
				return
			}
			n, err := quicvarint.Read(rd)
			if err != nil || n > 65536 {
				end()
				return
			}
			if _, err := io.CopyN(io.Discard, rd, int64(n)); err != nil {
				end()
				return
			}
			log.Printf("capsule type %d length %d", t, n)
		}
	}()
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				end()
				return
			}
			rd := bytes.NewReader(m)
			q, err1 := quicvarint.Read(rd)
			c, err2 := quicvarint.Read(rd)
			if err1 != nil || err2 != nil || q != qid || c != 0 {
				continue
			}
			tun.Write(m[len(m)-rd.Len():])
		}
	}()
	<-done
	str.CancelRead(0x10c)
	str.CancelWrite(0x10c)
	str.Close()
	conn.CloseWithError(0x100, "tunnel closed")
	log.Printf("tunnel down (h3)")
}

func h2Handler(w http.ResponseWriter, r *http.Request) {
	log.Printf("h2 %s %s cf-connect-proto=%q pq-enabled=%q", r.Method, r.Host, r.Header.Get("Cf-Connect-Proto"), r.Header.Get("Pq-Enabled"))
	if r.Method != http.MethodConnect || r.Header.Get("Cf-Connect-Proto") != "cf-connect-ip" {
		w.WriteHeader(http.StatusBadRequest)
		return
	}
	w.WriteHeader(http.StatusOK)
	f := w.(http.Flusher)
	f.Flush()
	var wmu sync.Mutex
	var once sync.Once
	done := make(chan struct{})
	end := func() { once.Do(func() { close(done) }) }
	limit(done, end)
	finished := false
	own(func(p []byte) {
		c := varint(nil, 0)
		c = varint(c, uint64(len(p)))
		wmu.Lock()
		defer wmu.Unlock()
		if !finished { // the response writer dies with the handler
			w.Write(append(c, p...))
			f.Flush()
		}
	})
	defer func() {
		wmu.Lock()
		finished = true
		wmu.Unlock()
	}()
	log.Printf("tunnel up (h2)")
	go func() {
		rd := bufio.NewReader(r.Body)
		for {
			t, err := quicvarint.Read(rd)
			if err != nil {
				end()
				return
			}
			n, err := quicvarint.Read(rd)
			if err != nil || n > 65536 {
				end()
				return
			}
			p := make([]byte, n)
			if _, err := io.ReadFull(rd, p); err != nil {
				end()
				return
			}
			if t == 0 {
				tun.Write(p)
			}
		}
	}()
	select {
	case <-done:
	case <-r.Context().Done():
	}
	log.Printf("tunnel down (h2)")
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "TCP (HTTP/2) and UDP (HTTP/3) address")
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	client := flag.String("client-key", "", "the allowed client public key, base64 of its PKIX form")
	tunName := flag.String("tun", "", "TUN device to open")
	flag.DurationVar(&closeAfter, "close-after", 0, "end every other tunnel after this long")
	flag.Parse()
	log.SetOutput(os.Stdout)
	var err error
	if allowed, err = base64.StdEncoding.DecodeString(*client); err != nil {
		log.Fatal(err)
	}
	if tun, err = openTun(*tunName); err != nil {
		log.Fatalf("tun: %v", err)
	}
	go tunReader()
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	tlsConfig := func(proto string) *tls.Config {
		return &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{proto},
			ClientAuth: tls.RequireAnyClientCert, VerifyPeerCertificate: checkClient}
	}
	h3 := &http3.Server{
		Handler:            http.HandlerFunc(h3Handler),
		TLSConfig:          tlsConfig("h3"),
		QuicConfig:         &quic.Config{EnableDatagrams: true, MaxIdleTimeout: time.Minute},
		EnableDatagrams:    true,
		AdditionalSettings: map[uint64]uint64{0x276: 1, 0x8: 1},
	}
	udp, err := net.ListenPacket("udp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	go func() { log.Fatal(h3.Serve(udp)) }()
	srv := &http.Server{Handler: http.HandlerFunc(h2Handler), TLSConfig: tlsConfig("h2")}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	log.Printf("listening on %s", ln.Addr())
	log.Fatal(srv.ServeTLS(ln, "", ""))
}
