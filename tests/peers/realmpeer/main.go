// realmpeer: the test side of a Hysteria2 rendezvous.
//
//	realmpeer control -listen 127.0.0.1:P -cert C -key K [-token T]
//	realmpeer peer -control https://127.0.0.1:P -ca CA -realm R -stun 127.0.0.1:S [-token T]
//
// control serves the rendezvous control protocol over HTTPS; peer
// registers in a realm, punches, prints "punched <address>" and then
// answers every datagram on the punched socket with "echo:" and its bytes.
package main

import (
	"flag"
	"fmt"
	"log"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		log.Fatal("usage: realmpeer control|peer ...")
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "control: listen address")
	cert := fs.String("cert", "", "control: certificate")
	key := fs.String("key", "", "control: key")
	token := fs.String("token", "", "bearer token")
	control := fs.String("control", "", "peer: control server URL")
	ca := fs.String("ca", "", "peer: CA of the control server")
	realm := fs.String("realm", "", "peer: realm id")
	stun := fs.String("stun", "", "peer: STUN server host:port")
	fs.Parse(os.Args[2:])
	log.SetOutput(os.Stdout)
	switch os.Args[1] {
	case "control":
		log.Fatal(serveControl(*listen, *cert, *key, *token))
	case "peer":
		conn, from, err := rendezvous(rendezvousConfig{control: *control, ca: *ca, realm: *realm, token: *token, stun: *stun})
		if err != nil {
			log.Fatal("rendezvous: ", err)
		}
		fmt.Println("punched", from)
		buf := make([]byte, 65536)
		for {
			n, src, err := conn.ReadFromUDP(buf)
			if err != nil {
				log.Fatal(err)
			}
			if isPunch(buf[:n]) {
				continue
			}
			conn.WriteToUDP(append([]byte("echo:"), buf[:n]...), src)
		}
	default:
		log.Fatal("unknown mode ", os.Args[1])
	}
}
