// Version 6's shaping profile, cover-byte placement, mixing and salt block,
// written from the protocol's description alone. Only the fixed constants
// (v6consts.go, generated from the client's header) are shared with the
// client; every formula here is this file's own reading.
package main

import (
	"encoding/binary"
	"fmt"
	"math/bits"
	"strings"

	"golang.org/x/crypto/blake2b"
)

const gamma uint64 = 0x9E3779B97F4A7C15

// splitmixFinal is SplitMix64's output function.
func splitmixFinal(z uint64) uint64 {
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
	z = (z ^ (z >> 27)) * 0x94D049BB133111EB
	return z ^ (z >> 31)
}

func fold32(z uint64) uint32 { return uint32(z ^ (z >> 32)) }

const (
	nsProfile = iota
	nsPrefix
	nsMotif
	nsSalt
	nsMix
	nsChunk
	nsWrite
)

type profile struct {
	ns                                                          [7]uint64
	generator                                                   uint32
	padMin, padMax                                              int
	padCount, padInterval                                       uint32
	smallLimit                                                  int
	bitMin, bitMax                                              uint32
	prefixMinRecord, prefixMaxRecord                            int
	mixMode, mixRounds                                          uint32
	mixStride, mixOffsetBase, mixBlock                          int
	chunkPolicy                                                 uint32
	chunkInitial, firstRecordCap, chunkMax, chunkStep, chunkJit int
	idleResetSec                                                int
	writePolicy, writeFirst                                     uint32
	chunkBuckets, writeBuckets, writeSeq                        [8]int
	writeJitter, writeJitterPct                                 int
	g1, g2, g3, g4, g5, g6                                      int
	saltBlockLen, mixStrideHandshake                            int
	mixRoundsHandshake                                          uint32
	recordPrefixMax, padMaxHeadroom                             int
}

// Variables, so that the products below wrap at run time as the wire
// wants (constant arithmetic in Go would refuse to overflow).
var (
	c1, c2, c3, c4, c5 uint64 = kC1, kC2, kC3, kC4, kC5
	c6, c7, c8, c9, c10 uint64 = kC6, kC7, kC8, kC9, kC10
	c11, c12, qOff      uint64 = kC11, kC12, kQ
)

func (p *profile) prf32(ns int, kind uint32, index, extra uint64) uint32 {
	return fold32(splitmixFinal(p.ns[ns] ^ (extra*c1 + c2) ^ (uint64(kind) * gamma) ^ (index*c3 - c4)))
}

func (p *profile) prfStatic(ns int, kind uint32, index uint64) uint32 {
	return fold32(splitmixFinal(p.ns[ns] ^ (index*c1 + c2) ^ (uint64(kind) * gamma) ^ c5))
}

func (p *profile) prfBytes(ns int, kind uint32, index uint64, n int) []byte {
	state := p.ns[ns] ^ (index*c6 - c7) ^ (uint64(kind) * c8) ^ (uint64(n)*c9 + c10)
	out := make([]byte, 0, n+8)
	for len(out) < n {
		state += gamma
		out = binary.LittleEndian.AppendUint64(out, splitmixFinal(state))
	}
	return out[:n]
}

func minInt(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func maxInt(a, b int) int {
	if a > b {
		return a
	}
	return b
}

func newProfile(psk []byte) *profile {
	d := blake2b.Sum256(append([]byte(kProfileSeed), psk...))
	w := [4]uint64{}
	for i := range w {
		w[i] = binary.LittleEndian.Uint64(d[8*i:])
	}
	labels := []uint64{kLabelProfile, kLabelPrefix, kLabelMotif, kLabelSalt, kLabelMix, kLabelChunk, kLabelWrite}
	words := []uint64{kWordProfile, kWordPrefix, kWordMotif, kWordSalt, kWordMix, kWordChunk, kWordWrite}
	var m, a uint64 = kM, kA
	p := &profile{}
	for n := range p.ns {
		p.ns[n] = splitmixFinal((labels[n] * m) ^ (words[n] - a) ^ w[0] ^ (w[1] + gamma) ^
			bits.RotateLeft64(w[2], kRho1) ^ bits.RotateLeft64(w[3], kRho2))
	}
	d32 := func(ns int, kind uint32) uint32 { return p.prfStatic(ns, kind, 0) }
	// Each parameter is one 32-bit draw reduced as an unsigned remainder.
	p.generator = d32(nsProfile, kKindGenerator) & 3
	d2 := d32(nsProfile, kKindPadMin)
	p.padMin = 24 + int(d2%137)
	p.padMax = minInt(int(d2%137)+int(d32(nsProfile, kKindPadMax)%801)+184, 730)
	p.padMaxHeadroom = p.padMax + 730
	p.padCount = 2 + d32(nsProfile, kKindPadCount)%7
	p.padInterval = 2 + d32(nsProfile, kKindPadInterval)%10
	p.smallLimit = 96 + int(d32(nsProfile, kKindSmallLimit)%673)
	p.bitMin = 24 + d32(nsProfile, kKindBitMin)%18
	p.bitMax = 58 + d32(nsProfile, kKindBitMax)%19
	x := int(d32(nsPrefix, kKindPrefixBase) % 73)
	p.prefixMaxRecord = minInt(x+int(d32(nsPrefix, kKindPrefixSpan)%145)+24, 128)
	p.prefixMinRecord = minInt(x+8, p.prefixMaxRecord)
	p.recordPrefixMax = p.prefixMaxRecord
	p.mixMode = d32(nsMix, kKindMixMode) % 3
	p.mixRounds = 1 + d32(nsMix, kKindMixRounds)%3
	p.mixStride = 2 + int(d32(nsMix, kKindMixStride)%12)
	p.mixOffsetBase = int(d32(nsMix, kKindMixOffsetBase) & 15)
	p.mixBlock = 8 + int(d32(nsMix, kKindMixBlock)%57)
	p.chunkPolicy = d32(nsChunk, kKindChunkPolicy) % 3
	p.chunkInitial = 512 + int(d32(nsChunk, kKindChunkInitial)%949)
	p.firstRecordCap = maxInt(minInt(minInt(p.chunkInitial, 768), 256+int(d32(nsChunk, kKindFirstRecordCap)%513)), 256)
	p.chunkMax = 8192 + int(d32(nsChunk, kKindChunkMax)&0x1FFF)
	p.chunkStep = minInt(1024+int(d32(nsChunk, kKindChunkStep)%3073), 2920)
	p.chunkJit = minInt(16+int(d32(nsChunk, kKindChunkJitter)%177), 182)
	p.idleResetSec = 12 + int(d32(nsProfile, kKindIdleReset)%79)
	p.writePolicy = d32(nsWrite, kKindWritePolicy) % 3
	p.writeFirst = 4 + d32(nsWrite, kKindWriteFirst)%5
	p.writeJitter = 8 + int(d32(nsWrite, kKindWriteJitter)%89)
	p.writeJitterPct = 8 + int(d32(nsWrite, kKindWriteJitterPct)%41)
	p.g1 = 24 + int(d32(nsProfile, kKindG1)%105)
	p.g2 = 16 + int(d32(nsProfile, kKindG2)%81)
	p.g3 = 16 + int(d32(nsProfile, kKindG3)%81)
	p.g4 = int(d32(nsProfile, kKindG4) % 10)
	p.g5 = 1 + int(d32(nsProfile, kKindG5)&7)
	p.g6 = 7 + int(d32(nsProfile, kKindG6)%17)
	y := int(d32(nsPrefix, kKindSaltBase) % 81)
	lo, hi := 16+y, minInt(32+y+int(d32(nsPrefix, kKindSaltSpan)%145), 128)
	if lo > hi {
		lo = hi
	}
	p.saltBlockLen = 16 + lo + int(uint64(d32(nsPrefix, kKindSaltPick))%uint64(hi-lo+1))
	p.mixRoundsHandshake = 1 + d32(nsMix, kKindMixRoundsHandshake)&3
	p.mixStrideHandshake = 17 + int(d32(nsMix, kKindMixStrideHandshake)%235)
	for i := 0; i < 8; i++ {
		p.chunkBuckets[i] = 4096 + int(p.prfStatic(nsChunk, kKindChunkBuckets, uint64(i))%uint32(p.chunkMax-4095))
		p.writeBuckets[i] = 320 + int(p.prfStatic(nsWrite, kKindWriteBuckets, uint64(i))%1141)
		p.writeSeq[i] = 360 + int(p.prfStatic(nsWrite, kKindWriteSeq, uint64(i))%1101)
	}
	return p
}

func (p *profile) prefixLen(s uint32) int {
	return p.prefixMinRecord + int(p.prf32(nsPrefix, kKindPrefixLen, uint64(s), 0)%uint32(p.prefixMaxRecord-p.prefixMinRecord+1))
}

func (p *profile) chunkLimit(s uint32, size int) int {
	if size == 0 {
		size = p.chunkInitial
	}
	switch p.chunkPolicy {
	case 1:
		size = p.chunkBuckets[p.prf32(nsChunk, kKindChunkBucket, uint64(s), uint64(size))&7]
	case 2:
		size = size + int(p.prf32(nsChunk, kKindChunkJitterDraw, uint64(s), uint64(size))%uint32(2*p.chunkJit+1)) - p.chunkJit
	}
	return maxInt(minInt(size, p.chunkMax), 64)
}

func (p *profile) writeTarget(s uint32, size int) int {
	if size >= 1460 {
		return minInt(size, 65535)
	}
	var b int
	if s < p.writeFirst {
		b = p.writeSeq[s]
	} else {
		b = p.writeBuckets[p.prf32(nsWrite, kKindWriteBucket, uint64(s), uint64(size))&7]
	}
	if p.writePolicy == 2 {
		b += int(p.prf32(nsWrite, kKindWriteJitterDraw, uint64(s), 0)%uint32(2*p.writeJitter+1)) - p.writeJitter
		if b < 1 {
			b = 1
		}
	}
	j := minInt(size*p.writeJitterPct/100, 730)
	var t int
	if p.prf32(nsWrite, kKindWriteBucket, uint64(s), uint64(j))&1 == 1 {
		t = b
		if b > j/2 {
			t = b - j/2
		}
	} else {
		t = minInt(b+j, 65535)
	}
	for t >= 0 && t < size {
		c := p.writeBuckets[p.prf32(nsWrite, kKindWriteSearch, uint64(s), uint64(t))&7]
		if t < c {
			t = c
			continue
		}
		t += p.padMax
		if t > 65535 {
			return 65535
		}
	}
	return t
}

// paddingLen: n payload bytes, pfx prefix bytes, and in a direction's
// first record the salt block's length k and its filler f = k - 16.
func (p *profile) paddingLen(s uint32, n, pfx, f, k int) int {
	pad := 0
	if s < p.padCount || (n >= 1 && n <= p.smallLimit) || s%p.padInterval == 0 {
		pad = p.padMin + int(p.prf32(nsPrefix, kKindPadding, uint64(s), uint64(n))%uint32(p.padMax-p.padMin+1))
	}
	size := n + pfx + k + pad + 23
	if n > 0 {
		size += 16
	}
	if t := p.writeTarget(s, size); t > size {
		pad += minInt(t-size, 730)
	}
	if k > 0 {
		base := 39
		if n > 0 {
			base = n + 55
		}
		need := maxInt(192, (base+2)/3)
		if need > pad+f+pfx {
			if c := minInt(need-f-pfx, p.padMax+730); c <= 65534 {
				pad = c
			}
		}
	}
	return minInt(pad, 65535)
}

// mix exchanges bytes between padding a and sealed payload b; running it
// again undoes it.
func (p *profile) mix(s uint32, a, b []byte) {
	n := minInt(len(a), len(b))
	if n == 0 {
		return
	}
	for r := uint32(0); r < p.mixRounds; r++ {
		t := maxInt(p.mixStride+int(r%3), 1)
		switch p.mixMode {
		case 0, 2:
			start := uint64(p.mixOffsetBase) % uint64(t)
			if p.mixMode == 2 {
				start = (uint64(p.mixOffsetBase) + uint64(p.prf32(nsMix, kKindMixStart, uint64(s), uint64(r)))) % uint64(t)
			}
			if t == 1 {
				start = 0
			}
			for x := int(start); x < n; x += t {
				a[x], b[x] = b[x], a[x]
			}
		case 1:
			k := p.mixBlock
			first := 0
			if r%2 == 1 {
				first = k
			}
			for blk := first; blk+k <= n; blk += 2 * k {
				for x := blk; x < blk+k; x++ {
					a[x], b[x] = b[x], a[x]
				}
			}
		}
	}
}

// saltPlaces gives the block positions and masks of the 16 salt bytes.
func (p *profile) saltPlaces() ([16]int, [16]byte) {
	S, L := p.ns[nsSalt], p.saltBlockLen
	perm := make([]int, L)
	for i := range perm {
		perm[i] = i
	}
	rounds := p.mixRoundsHandshake
	if rounds == 0 {
		rounds = 1
	}
	for r := uint64(0); r < uint64(rounds); r++ {
		for j := 0; j < L; j++ {
			v := fold32(splitmixFinal((S ^ (uint64(j)*c1 + c2) ^ ((r+qOff)*c3 - c4)) ^ c11))
			k := j + int(v%uint32(L-j))
			perm[j], perm[k] = perm[k], perm[j]
		}
	}
	var pos [16]int
	var mask [16]byte
	for x := 0; x < 16; x++ {
		pos[x] = perm[x]
		mask[x] = byte(fold32(splitmixFinal(S^(uint64(x)*c1+c2)^c12))) ^ byte(x*p.mixStrideHandshake)
	}
	return pos, mask
}

func (p *profile) hideSalt(salt, block []byte) {
	pos, mask := p.saltPlaces()
	for x := 0; x < 16; x++ {
		block[pos[x]] = salt[x] ^ mask[x]
	}
}

func (p *profile) findSalt(block []byte) []byte {
	pos, mask := p.saltPlaces()
	salt := make([]byte, 16)
	for x := 0; x < 16; x++ {
		salt[x] = block[pos[x]] ^ mask[x]
	}
	return salt
}

// dump prints every field, one "name value" line each (tables as eight
// values), for the tests that compare the two ends' profiles.
func (p *profile) dump() string {
	var b strings.Builder
	line := func(name string, v ...interface{}) {
		b.WriteString(name)
		for _, x := range v {
			fmt.Fprintf(&b, " %v", x)
		}
		b.WriteString("\n")
	}
	line("namespaces", p.ns[0], p.ns[1], p.ns[2], p.ns[3], p.ns[4], p.ns[5], p.ns[6])
	line("generator", p.generator)
	line("padMin", p.padMin)
	line("padMax", p.padMax)
	line("padCount", p.padCount)
	line("padInterval", p.padInterval)
	line("smallLimit", p.smallLimit)
	line("bitMin", p.bitMin)
	line("bitMax", p.bitMax)
	line("prefixMinRecord", p.prefixMinRecord)
	line("prefixMaxRecord", p.prefixMaxRecord)
	line("mixMode", p.mixMode)
	line("mixRounds", p.mixRounds)
	line("mixStride", p.mixStride)
	line("mixOffsetBase", p.mixOffsetBase)
	line("mixBlock", p.mixBlock)
	line("chunkPolicy", p.chunkPolicy)
	line("chunkInitial", p.chunkInitial)
	line("firstRecordCap", p.firstRecordCap)
	line("chunkMax", p.chunkMax)
	line("chunkStep", p.chunkStep)
	line("chunkJitter", p.chunkJit)
	line("idleResetSec", p.idleResetSec)
	line("writePolicy", p.writePolicy)
	line("writeFirst", p.writeFirst)
	ints := func(a [8]int) []interface{} {
		out := make([]interface{}, 8)
		for i, v := range a {
			out[i] = v
		}
		return out
	}
	line("chunkBuckets", ints(p.chunkBuckets)...)
	line("writeBuckets", ints(p.writeBuckets)...)
	line("writeSeq", ints(p.writeSeq)...)
	line("writeJitter", p.writeJitter)
	line("writeJitterPct", p.writeJitterPct)
	line("g", p.g1, p.g2, p.g3, p.g4, p.g5, p.g6)
	line("saltBlockLen", p.saltBlockLen)
	line("mixStrideHandshake", p.mixStrideHandshake)
	line("mixRoundsHandshake", p.mixRoundsHandshake)
	line("recordPrefixMax", p.recordPrefixMax)
	line("padMaxHeadroom", p.padMaxHeadroom)
	// A few per-record decisions too, so a misread formula shows.
	for s := uint32(0); s < 12; s++ {
		line(fmt.Sprintf("record%d", s), p.prefixLen(s), p.chunkLimit(s, 0), p.chunkLimit(s, 5000),
			p.writeTarget(s, 300), p.writeTarget(s, 1200), p.paddingLen(s, 100, p.prefixLen(s), 0, 0),
			p.paddingLen(s, 0, p.prefixLen(s), p.saltBlockLen-16, p.saltBlockLen))
	}
	pos, mask := p.saltPlaces()
	line("saltPlaces", pos, mask)
	return b.String()
}
