// Sudoku grid tables for the test server, written from the protocol's
// description: the 288 grids, the catalogue of clue sets that pin a grid
// down, the byte layouts and the key-driven shuffle. The shuffle takes raw
// draws from Go's own math/rand source (the published lagged Fibonacci
// generator); the 32-bit and bounded draws are written here.
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"fmt"
	"math/rand"
	"sort"
	"strings"
)

type grid [16]byte

func allGrids() []grid {
	var out []grid
	var g grid
	ok := func(pos int, v byte) bool {
		r, c := pos/4, pos%4
		for i := 0; i < 4; i++ {
			if g[r*4+i] == v || g[i*4+c] == v {
				return false
			}
		}
		br, bc := r/2*2, c/2*2
		for y := br; y < br+2; y++ {
			for x := bc; x < bc+2; x++ {
				if g[y*4+x] == v {
					return false
				}
			}
		}
		return true
	}
	var fill func(int)
	fill = func(pos int) {
		if pos == 16 {
			out = append(out, g)
			return
		}
		for v := byte(1); v <= 4; v++ {
			if ok(pos, v) {
				g[pos] = v
				fill(pos + 1)
				g[pos] = 0
			}
		}
	}
	fill(0)
	return out
}

type clueSet [4]int

var grids = allGrids()
var unique = buildCatalogue()

func buildCatalogue() [][]clueSet {
	out := make([][]clueSet, len(grids))
	for a := 0; a < 13; a++ {
		for b := a + 1; b < 14; b++ {
			for c := b + 1; c < 15; c++ {
				for d := c + 1; d < 16; d++ {
					count := map[int]int{}
					pat := make([]int, len(grids))
					for i, g := range grids {
						pat[i] = int(g[a]-1)<<6 | int(g[b]-1)<<4 | int(g[c]-1)<<2 | int(g[d]-1)
						count[pat[i]]++
					}
					for i := range grids {
						if count[pat[i]] == 1 {
							out[i] = append(out[i], clueSet{a, b, c, d})
						}
					}
				}
			}
		}
	}
	return out
}

type layout struct {
	name        string
	isHint      [256]bool
	encodeGroup [64]byte
	decodeGroup [256]byte
	padPool     []byte
	padMarker   byte
}

func asciiLayout() *layout {
	l := &layout{name: "ascii", padMarker: 0x3F}
	for b := 0x20; b <= 0x3F; b++ {
		l.padPool = append(l.padPool, byte(b))
	}
	for g := 0; g < 64; g++ {
		b := byte(0x40 + g)
		if g == 63 {
			b = 0x0A
		}
		l.encodeGroup[g] = b
		l.isHint[b] = true
		l.decodeGroup[b] = byte(g)
	}
	for b := 0x40; b < 256; b++ {
		l.isHint[b] = true
		l.decodeGroup[b] = byte(b & 0x3F)
	}
	l.decodeGroup[0x0A] = 63
	return l
}

func entropyLayout() *layout {
	l := &layout{name: "entropy", padMarker: 0x80}
	for i := 0; i < 8; i++ {
		l.padPool = append(l.padPool, byte(0x80+i), byte(0x10+i))
	}
	for g := 0; g < 64; g++ {
		b := byte((g&0x30)<<1 | g&0x0F)
		l.encodeGroup[g] = b
	}
	for b := 0; b < 256; b++ {
		if b&0x90 == 0 {
			l.isHint[b] = true
			l.decodeGroup[b] = byte((b>>5)<<4&0x3F | b&0x0F)
		}
	}
	return l
}

func customLayout(pattern string) (*layout, error) {
	p := strings.ToLower(strings.ReplaceAll(strings.TrimSpace(pattern), " ", ""))
	if len(p) != 8 {
		return nil, fmt.Errorf("custom table must have 8 symbols, got %d", len(p))
	}
	var xs, ps, vs []uint
	for i, ch := range p {
		bit := uint(7 - i)
		switch ch {
		case 'x':
			xs = append(xs, bit)
		case 'p':
			ps = append(ps, bit)
		case 'v':
			vs = append(vs, bit)
		default:
			return nil, fmt.Errorf("invalid char %q in custom table", ch)
		}
	}
	if len(xs) != 2 || len(ps) != 2 || len(vs) != 4 {
		return nil, fmt.Errorf("custom table must contain exactly 2 x, 2 p, 4 v")
	}
	mask := byte(1<<xs[0] | 1<<xs[1])
	l := &layout{name: "custom(" + p + ")"}
	for g := 0; g < 64; g++ {
		b := mask
		if g&0x20 != 0 {
			b |= 1 << ps[0]
		}
		if g&0x10 != 0 {
			b |= 1 << ps[1]
		}
		for k := 0; k < 4; k++ {
			if g&(1<<(3-k)) != 0 {
				b |= 1 << vs[k]
			}
		}
		l.encodeGroup[g] = b
		l.decodeGroup[b] = byte(g)
	}
	for b := 0; b < 256; b++ {
		if byte(b)&mask == mask {
			l.isHint[b] = true
		}
		x0, x1 := b&(1<<xs[0]) != 0, b&(1<<xs[1]) != 0
		ones := 0
		for v := b; v != 0; v &= v - 1 {
			ones++
		}
		if x0 != x1 && ones >= 5 {
			l.padPool = append(l.padPool, byte(b))
		}
	}
	l.padMarker = l.padPool[0]
	return l, nil
}

// The 32-bit draw and the bounded draw over raw 63-bit draws.
type shuffleRand struct{ src rand.Source }

func (r shuffleRand) uint32() uint32 { return uint32(r.src.Int63() >> 31) }

func (r shuffleRand) bounded(n uint32) uint32 {
	v := r.uint32()
	prod := uint64(v) * uint64(n)
	low := uint32(prod)
	if low < n {
		t := -n % n
		for low < t {
			v = r.uint32()
			prod = uint64(v) * uint64(n)
			low = uint32(prod)
		}
	}
	return uint32(prod >> 32)
}

func shuffleOrder(seed int64) []int {
	r := shuffleRand{rand.NewSource(seed)}
	order := make([]int, len(grids))
	for i := range order {
		order[i] = i
	}
	for i := len(order) - 1; i > 0; i-- {
		j := r.bounded(uint32(i + 1))
		order[i], order[j] = order[j], order[i]
	}
	return order
}

type table struct {
	lay    *layout
	encode [256][][4]byte
	decode map[uint32]byte
}

func hintKey(h [4]byte) uint32 {
	s := h[:]
	c := []byte{s[0], s[1], s[2], s[3]}
	sort.Slice(c, func(i, j int) bool { return c[i] < c[j] })
	return binary.BigEndian.Uint32(c)
}

func newTable(seed int64, lay *layout) *table {
	t := &table{lay: lay, decode: map[uint32]byte{}}
	order := shuffleOrder(seed)
	for i := 0; i < 256; i++ {
		g := grids[order[i]]
		for _, cs := range unique[order[i]] {
			var h [4]byte
			for k, p := range cs {
				h[k] = lay.encodeGroup[16*int(g[p]-1)+p]
			}
			t.encode[i] = append(t.encode[i], h)
			t.decode[hintKey(h)] = byte(i)
		}
	}
	return t
}

// A direction pair for one custom pattern: uplink (client to server) and
// downlink, with the fingerprint the client may send.
type tablePair struct {
	up, down *table
	hint     uint32
}

func tokenOf(t string) (string, error) {
	switch strings.ToLower(strings.TrimSpace(t)) {
	case "ascii", "prefer_ascii":
		return "ascii", nil
	case "", "entropy", "prefer_entropy":
		return "entropy", nil
	}
	return "", fmt.Errorf("bad token %q", t)
}

func parseMode(mode string) (string, string, error) {
	m := strings.ToLower(strings.TrimSpace(mode))
	if tok, err := tokenOf(m); err == nil {
		return tok, tok, nil
	}
	if !strings.HasPrefix(m, "up_") {
		return "", "", fmt.Errorf("invalid ascii mode: %s", mode)
	}
	parts := strings.SplitN(m[3:], "_down_", 2)
	if len(parts) != 2 {
		return "", "", fmt.Errorf("invalid ascii mode: %s", mode)
	}
	up, err1 := tokenOf(parts[0])
	down, err2 := tokenOf(parts[1])
	if err1 != nil || err2 != nil {
		return "", "", fmt.Errorf("invalid ascii mode: %s", mode)
	}
	return up, down, nil
}

func newTablePair(key, mode, pattern string) (*tablePair, error) {
	up, down, err := parseMode(mode)
	if err != nil {
		return nil, err
	}
	canonical := "up_" + up + "_down_" + down
	if up == down {
		canonical = "prefer_" + up
	}
	upPat, downPat := "", ""
	if up == "entropy" {
		upPat = pattern
	}
	if down == "entropy" {
		downPat = pattern
	}
	sum := sha256.Sum256([]byte(key))
	seed := int64(binary.BigEndian.Uint64(sum[:8]))
	mk := func(tok, pat string) (*table, error) {
		if tok == "ascii" {
			return newTable(seed, asciiLayout()), nil
		}
		if strings.TrimSpace(pat) != "" {
			l, err := customLayout(pat)
			if err != nil {
				return nil, err
			}
			return newTable(seed, l), nil
		}
		return newTable(seed, entropyLayout()), nil
	}
	p := &tablePair{}
	if p.up, err = mk(up, upPat); err != nil {
		return nil, err
	}
	if up == down {
		p.down = p.up
	} else if p.down, err = mk(down, downPat); err != nil {
		return nil, err
	}
	fp := sha256.Sum256([]byte(strings.Join([]string{"sudoku-table-hint", key, canonical,
		strings.ToLower(strings.TrimSpace(upPat)), strings.ToLower(strings.TrimSpace(downPat))}, "\x00")))
	p.hint = binary.BigEndian.Uint32(fp[:4])
	return p, nil
}
