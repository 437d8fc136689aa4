package main

// acceptEach: the accept loop of the TCP test servers (each peer that uses
// it has a link to this file: Go wants one directory).

import "net"

// acceptEach hands every connection ln accepts to handle, each on a
// goroutine of its own, and returns the error that ends the loop (ln
// closed, or the process out of descriptors).
func acceptEach(ln net.Listener, handle func(net.Conn)) error {
	for {
		c, err := ln.Accept()
		if err != nil {
			return err
		}
		go handle(c)
	}
}
