// mierupeer: an independent implementation of the Mieru wire pieces, used by
// the tests as an oracle. It is written from the protocol description alone
// (segment metadata, cipher and key schedule, low-entropy codec) and shares
// no code with the engine.
//
// Vector mode: one command per run, results on standard output.
//
//	mierupeer keys -password P -time MS
//	    the keys of the previous, current and next epoch, one hex line each
//	mierupeer seal -password P -time MS [-user U] [-nonce HEX] -plain HEX[,HEX...]
//	    implicit-nonce sealing: the first message is nonce | ciphertext | tag
//	    (the nonce random unless given, its last 4 bytes the user hint when a
//	    user is named), later ones ciphertext | tag under the nonce plus one
//	mierupeer open -password P -time MS [-user U] -msg HEX[,HEX...]
//	    the first message is tried under the three epochs; later ones follow
//	    in implicit mode. Prints "epoch=E hint=H" then one hex line per
//	    message, or "error: ..."
//	mierupeer le-encode -mode M -mask HEX32 -rotation R -bit B -data HEX
//	mierupeer le-decode -mode M -mask HEX32 -rotation R -n N -data HEX
//	mierupeer metadata -time MS -data HEX
//	    decodes a 32-byte metadata block received at that time
//
// Server mode: see server.go.
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"os"
	"strings"

	"golang.org/x/crypto/chacha20poly1305"
	"golang.org/x/crypto/pbkdf2"
)

const epochSeconds = 120

// roundedSeconds: the time (milliseconds since 1970) rounded to the nearest
// multiple of 120 s, a time exactly halfway going up.
func roundedSeconds(ms int64) int64 {
	period := int64(epochSeconds * 1000)
	q := (ms + period/2) / period
	if (ms+period/2)%period < 0 {
		q--
	}
	return q * epochSeconds
}

func epochKeys(password []byte, ms int64) [3][]byte {
	r := roundedSeconds(ms)
	var out [3][]byte
	for i, s := range []int64{r - epochSeconds, r, r + epochSeconds} {
		var b [8]byte
		binary.BigEndian.PutUint64(b[:], uint64(s))
		salt := sha256.Sum256(b[:])
		out[i] = pbkdf2.Key(password, salt[:], 64, 32, sha256.New)
	}
	return out
}

func userHint(user string, nonce []byte) []byte {
	h := sha256.New()
	h.Write([]byte(user))
	h.Write(nonce[:16])
	return h.Sum(nil)[:4]
}

func increment(n []byte) {
	for i := len(n) - 1; i >= 0; i-- {
		n[i]++
		if n[i] != 0 {
			return
		}
	}
}

func hexList(s string) [][]byte {
	var out [][]byte
	for _, part := range strings.Split(s, ",") {
		b, err := hex.DecodeString(part)
		if err != nil {
			fail(err)
		}
		out = append(out, b)
	}
	return out
}

func fail(err error) {
	fmt.Println("error:", err)
	os.Exit(0)
}

// ---- low-entropy codec

func modeParams(mode int) (int, int, error) {
	switch mode {
	case 1:
		return 4, 16, nil
	case 2:
		return 5, 20, nil
	case 3:
		return 6, 24, nil
	case 4:
		return 7, 28, nil
	}
	return 0, 0, fmt.Errorf("invalid low entropy mode %d", mode)
}

func pdep(src, mask uint64) uint64 {
	var out uint64
	for mask != 0 {
		low := mask & -mask
		if src&1 != 0 {
			out |= low
		}
		src >>= 1
		mask &= mask - 1
	}
	return out
}

func pext(src, mask uint64) uint64 {
	var out uint64
	var bit uint64 = 1
	for mask != 0 {
		low := mask & -mask
		if src&low != 0 {
			out |= bit
		}
		bit <<= 1
		mask &= mask - 1
	}
	return out
}

func rotl(x uint64, k uint) uint64 { k %= 64; return x<<k | x>>((64-k)%64) }
func rotr(x uint64, k uint) uint64 { k %= 64; return x>>k | x<<((64-k)%64) }

func wordMask(half uint32, rotation int, i int) uint64 {
	m := uint64(half) | uint64(half)<<32
	if rotation == 0 || i == 0 {
		return m
	}
	if rotation <= 15 {
		return rotr(m, uint(rotation*i%64))
	}
	return rotl(m, uint((rotation/16)*i%64))
}

func checkParams(mode int, half uint32, rotation int) (int, error) {
	k, b, err := modeParams(mode)
	if err != nil {
		return 0, err
	}
	ones := 0
	for x := half; x != 0; x &= x - 1 {
		ones++
	}
	if ones != b {
		return 0, fmt.Errorf("low entropy mask has %d one-bits, want %d", ones, b)
	}
	if !(rotation >= 0 && rotation <= 15) && !(rotation%16 == 0 && rotation >= 16 && rotation <= 240) {
		return 0, fmt.Errorf("invalid low entropy mask rotation %d", rotation)
	}
	return k, nil
}

func encodedLen(n, k int) (int, error) {
	if n <= 0 {
		return 0, fmt.Errorf("invalid extracted payload length %d", n)
	}
	words := (n + k - 1) / k
	if words > 8191 {
		return 0, fmt.Errorf("encoded payload length for %d bytes exceeds %d", n, 65535)
	}
	return 8 * words, nil
}

func leEncode(data []byte, mode int, half uint32, rotation int, bit int) ([]byte, error) {
	k, err := checkParams(mode, half, rotation)
	if err != nil {
		return nil, err
	}
	size, err := encodedLen(len(data), k)
	if err != nil {
		return nil, err
	}
	out := make([]byte, size)
	for i := 0; i*k < len(data); i++ {
		chunk := data[i*k:]
		if len(chunk) > k {
			chunk = chunk[:k]
		}
		var x uint64
		for _, c := range chunk {
			x = x<<8 | uint64(c)
		}
		w := wordMask(half, rotation, i)
		used := pdep((uint64(1)<<(8*uint(len(chunk))))-1, w)
		v := pdep(x, w)
		if bit == 1 {
			v |= ^used
		}
		binary.BigEndian.PutUint64(out[8*i:], v)
	}
	return out, nil
}

func leDecode(enc []byte, n int, mode int, half uint32, rotation int) ([]byte, error) {
	k, err := checkParams(mode, half, rotation)
	if err != nil {
		return nil, err
	}
	size, err := encodedLen(n, k)
	if err != nil {
		return nil, err
	}
	if len(enc) != size {
		return nil, fmt.Errorf("encoded payload length is %d, want %d", len(enc), size)
	}
	out := make([]byte, 0, n)
	bit := -1
	for i := 0; i*k < n; i++ {
		f := n - i*k
		if f > k {
			f = k
		}
		word := binary.BigEndian.Uint64(enc[8*i:])
		w := wordMask(half, rotation, i)
		used := pdep((uint64(1)<<(8*uint(f)))-1, w)
		pad := word &^ used
		switch {
		case i == 0 && pad == 0:
			bit = 0
		case i == 0 && pad == ^used:
			bit = 1
		case i == 0:
			return nil, fmt.Errorf("low entropy chunk %d has mixed padding bits", i)
		case (bit == 0 && pad != 0) || (bit == 1 && pad != ^used):
			return nil, fmt.Errorf("low entropy chunk %d has non-uniform padding bits", i)
		}
		x := pext(word, w)
		for j := f - 1; j >= 0; j-- {
			out = append(out, byte(x>>(8*uint(j))))
		}
	}
	return out, nil
}

// ---- metadata

// median of three, in 32-bit unsigned arithmetic as the clock check wants.
func median(a, b, c uint32) uint32 {
	if (a <= b && b <= c) || (c <= b && b <= a) {
		return b
	}
	if (b <= a && a <= c) || (c <= a && a <= b) {
		return a
	}
	return c
}

func decodeMetadata(b []byte, ms int64) (string, error) {
	if len(b) != 32 {
		return "", fmt.Errorf("input bytes: %d, want %d", len(b), 32)
	}
	typ := int(b[0])
	if typ < 2 || typ > 11 {
		return "", fmt.Errorf("invalid protocol %d", typ)
	}
	ts := binary.BigEndian.Uint32(b[2:])
	now := uint32(ms / 1000 / 60)
	if median(now, ts-1, ts+1) != now {
		return "", fmt.Errorf("invalid timestamp %d", ts*60)
	}
	if typ <= 5 {
		payload := binary.BigEndian.Uint16(b[15:])
		if payload > 1024 {
			return "", fmt.Errorf("payload size %d exceed maximum value %d", payload, 1024)
		}
		return fmt.Sprintf("session protocol=%d ts=%d id=%d seq=%d status=%d payload=%d suffix=%d", typ, ts,
			binary.BigEndian.Uint32(b[6:]), binary.BigEndian.Uint32(b[10:]), b[14], payload, b[17]), nil
	}
	mode, mask, extracted, rot := 0, uint32(0), 0, 0
	payload := int(binary.BigEndian.Uint16(b[22:]))
	if typ >= 10 {
		mode, mask, extracted, rot = int(b[1]), binary.BigEndian.Uint32(b[25:]), int(binary.BigEndian.Uint16(b[29:])), int(b[31])
		if extracted > 32768 {
			return "", fmt.Errorf("invalid extracted payload length %d", extracted)
		}
		if payload%8 != 0 {
			return "", fmt.Errorf("invalid low entropy payload length %d", payload)
		}
		k, err := checkParams(mode, mask, rot)
		if err != nil {
			return "", err
		}
		if extracted != 0 {
			want, err := encodedLen(extracted, k)
			if err != nil {
				return "", err
			}
			if payload != want {
				return "", fmt.Errorf("low entropy payload length is %d, want %d", payload, want)
			}
		} else if payload != 0 {
			return "", fmt.Errorf("low entropy payload length is %d, want 0", payload)
		}
	}
	return fmt.Sprintf("dataack protocol=%d ts=%d id=%d seq=%d unack=%d window=%d fragment=%d prefix=%d payload=%d suffix=%d mode=%d mask=%08x extracted=%d rotation=%d",
		typ, ts, binary.BigEndian.Uint32(b[6:]), binary.BigEndian.Uint32(b[10:]), binary.BigEndian.Uint32(b[14:]),
		binary.BigEndian.Uint16(b[18:]), b[20], b[21], payload, b[24], mode, mask, extracted, rot), nil
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: mierupeer keys|seal|open|le-encode|le-decode|metadata ...")
		os.Exit(2)
	}
	cmd := os.Args[1]
	switch cmd {
	case "serve":
		serve(os.Args[2:])
		return
	case "client":
		clientMain(os.Args[2:])
		return
	case "replay":
		replayMain(os.Args[2:])
		return
	}
	fs := flag.NewFlagSet(cmd, flag.ExitOnError)
	password := fs.String("password", "", "password")
	ms := fs.Int64("time", 0, "wall time, ms since 1970")
	user := fs.String("user", "", "user name for the hint")
	nonceHex := fs.String("nonce", "", "first nonce (hex)")
	plain := fs.String("plain", "", "plaintexts (hex, comma separated)")
	msg := fs.String("msg", "", "messages (hex, comma separated)")
	mode := fs.Int("mode", 1, "low-entropy mode")
	maskHex := fs.String("mask", "0000ffff", "half mask (hex)")
	rotation := fs.Int("rotation", 0, "mask rotation")
	bit := fs.Int("bit", 0, "padding bit")
	n := fs.Int("n", 0, "decoded length")
	data := fs.String("data", "", "data (hex)")
	fs.Parse(os.Args[2:])
	var mask uint32
	fmt.Sscanf(*maskHex, "%x", &mask)

	switch cmd {
	case "keys":
		for _, k := range epochKeys([]byte(*password), *ms) {
			fmt.Println(hex.EncodeToString(k))
		}
	case "seal":
		key := epochKeys([]byte(*password), *ms)[1]
		aead, err := chacha20poly1305.NewX(key)
		if err != nil {
			fail(err)
		}
		nonce := make([]byte, 24)
		if *nonceHex != "" {
			nonce, _ = hex.DecodeString(*nonceHex)
		} else {
			copy(nonce, sha256.New().Sum([]byte(*password))) // any bytes; the hint covers them
		}
		if *user != "" {
			copy(nonce[20:], userHint(*user, nonce))
		}
		for i, p := range hexList(*plain) {
			if i == 0 {
				fmt.Println(hex.EncodeToString(aead.Seal(append([]byte{}, nonce...), nonce, p, nil)))
				continue
			}
			increment(nonce)
			fmt.Println(hex.EncodeToString(aead.Seal(nil, nonce, p, nil)))
		}
	case "open":
		msgs := hexList(*msg)
		if len(msgs[0]) < 24 {
			fail(errors.New("ciphertext is smaller than nonce size"))
		}
		nonce := append([]byte{}, msgs[0][:24]...)
		for i, key := range epochKeys([]byte(*password), *ms) {
			aead, _ := chacha20poly1305.NewX(key)
			first, err := aead.Open(nil, nonce, msgs[0][24:], nil)
			if err != nil {
				continue
			}
			hint := *user != "" && string(userHint(*user, nonce)) == string(nonce[20:])
			fmt.Printf("epoch=%d hint=%v\n", i-1, hint)
			fmt.Println(hex.EncodeToString(first))
			for _, m := range msgs[1:] {
				increment(nonce)
				p, err := aead.Open(nil, nonce, m, nil)
				if err != nil {
					fail(err)
				}
				fmt.Println(hex.EncodeToString(p))
			}
			return
		}
		fail(errors.New("unable to decrypt"))
	case "le-encode":
		in, _ := hex.DecodeString(*data)
		out, err := leEncode(in, *mode, mask, *rotation, *bit)
		if err != nil {
			fail(err)
		}
		fmt.Println(hex.EncodeToString(out))
	case "le-decode":
		in, _ := hex.DecodeString(*data)
		out, err := leDecode(in, *n, *mode, mask, *rotation)
		if err != nil {
			fail(err)
		}
		fmt.Println(hex.EncodeToString(out))
	case "metadata":
		in, _ := hex.DecodeString(*data)
		s, err := decodeMetadata(in, *ms)
		if err != nil {
			fail(err)
		}
		fmt.Println(s)
	default:
		fmt.Fprintln(os.Stderr, "unknown command", cmd)
		os.Exit(2)
	}
}
