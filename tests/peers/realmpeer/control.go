// A rendezvous control server for the tests, written from the protocol
// description: POST /v1/<realm>/connect with the caller's addresses, nonce
// and key. The first registration of a realm waits for the second; then
// each learns the other's addresses, and both get the first one's nonce
// and key to punch with. Two realm names script failures: "missing"
// answers 404 with an error record, "huge" answers 200 with a body of
// many MiB.
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"strings"
	"sync"
	"time"
)

type waiting struct {
	wire   punchWire
	answer chan punchWire
}

type controlServer struct {
	token   string
	mu      sync.Mutex
	waiting map[string]*waiting
}

func writeJSON(w http.ResponseWriter, status int, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(v)
}

func controlError(w http.ResponseWriter, status int, code, msg string) {
	writeJSON(w, status, map[string]string{"error": code, "message": msg})
}

func (s *controlServer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	// r.URL.Path is decoded: the escaped path keeps "/" inside the realm.
	path := r.URL.EscapedPath()
	if r.Method != "POST" || !strings.HasPrefix(path, "/v1/") || !strings.HasSuffix(path, "/connect") {
		controlError(w, 404, "not_found", "no such endpoint")
		return
	}
	realm := strings.TrimSuffix(strings.TrimPrefix(path, "/v1/"), "/connect")
	if strings.Contains(realm, "/") {
		controlError(w, 400, "bad_realm", "realm is not one segment")
		return
	}
	if s.token != "" && r.Header.Get("Authorization") != "Bearer "+s.token {
		controlError(w, 401, "unauthorized", "bad token")
		return
	}
	var in punchWire
	if err := json.NewDecoder(io.LimitReader(r.Body, 1<<16)).Decode(&in); err != nil {
		controlError(w, 400, "bad_request", err.Error())
		return
	}
	if n, err := hex.DecodeString(in.Nonce); err != nil || len(n) != 16 {
		controlError(w, 400, "bad_request", "bad nonce")
		return
	}
	if k, err := hex.DecodeString(in.Obfs); err != nil || len(k) != 32 {
		controlError(w, 400, "bad_request", "bad obfs")
		return
	}
	log.Printf("register realm=%s addresses=%v", realm, in.Addresses)
	switch realm {
	case "missing":
		controlError(w, 404, "not_found", "no such realm")
		return
	case "huge":
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(200)
		io.WriteString(w, `{"addresses":[`)
		chunk := strings.Repeat(" ", 1<<16)
		for i := 0; i < 16*16; i++ { // 16 MiB of white space
			if _, err := io.WriteString(w, chunk); err != nil {
				return
			}
		}
		io.WriteString(w, `]}`)
		return
	}
	s.mu.Lock()
	if other, ok := s.waiting[realm]; ok {
		delete(s.waiting, realm)
		s.mu.Unlock()
		other.answer <- punchWire{Addresses: in.Addresses, Nonce: other.wire.Nonce, Obfs: other.wire.Obfs}
		writeJSON(w, 200, punchWire{Addresses: other.wire.Addresses, Nonce: other.wire.Nonce, Obfs: other.wire.Obfs})
		log.Printf("paired realm=%s", realm)
		return
	}
	me := &waiting{wire: in, answer: make(chan punchWire, 1)}
	s.waiting[realm] = me
	s.mu.Unlock()
	select {
	case a := <-me.answer:
		writeJSON(w, 200, a)
	case <-r.Context().Done():
		s.drop(realm, me)
	case <-time.After(60 * time.Second):
		s.drop(realm, me)
		controlError(w, 408, "timeout", "no peer came")
	}
}

func (s *controlServer) drop(realm string, me *waiting) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.waiting[realm] == me {
		delete(s.waiting, realm)
	}
}

func serveControl(listen, cert, key, token string) error {
	s := &controlServer{token: token, waiting: map[string]*waiting{}}
	srv := &http.Server{Addr: listen, Handler: s}
	fmt.Println("control listening on", listen)
	return srv.ListenAndServeTLS(cert, key)
}
