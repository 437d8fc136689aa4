// The fixed wire constants of version 6's shaping (mode default): the seed
// of the profile digest, the namespace labels and words, the mixing
// constants of the keyed draws, and the kind of every draw. A client and a
// server agree on record prefixes, padding lengths, mixing positions and
// the salt's place only when both are built on exactly these values, so
// they are chosen once and never change: changing one is a new wire.
//
// The build turns every scalar line of this file into a Go constant for
// the test server (tests/peers/snellpeer), so the two ends share these
// values and nothing else. Keep each constant on one line in the form
//   inline constexpr uint64_t kName = 0x...;
#pragma once

#include <cstdint>

namespace zantor::protocol::snell::snellv6::wire {

// Hashed in front of the pre-shared key (24 bytes).
inline constexpr char kProfileSeed[] = "zantor/snell6/profile/v1";

// Namespace labels (L) and words (W), in the order profile, prefix, motif,
// salt, mix, chunk, write.
inline constexpr uint32_t kLabelProfile = 0x11;
inline constexpr uint32_t kLabelPrefix = 0x23;
inline constexpr uint32_t kLabelMotif = 0x35;
inline constexpr uint32_t kLabelSalt = 0x47;
inline constexpr uint32_t kLabelMix = 0x59;
inline constexpr uint32_t kLabelChunk = 0x6B;
inline constexpr uint32_t kLabelWrite = 0x7D;
inline constexpr uint64_t kWordProfile = 0xD905CF5424700EBD;
inline constexpr uint64_t kWordPrefix = 0xD4812DB95556920F;
inline constexpr uint64_t kWordMotif = 0x9CDA4579747DEA9B;
inline constexpr uint64_t kWordSalt = 0x265BB35CD77C7E17;
inline constexpr uint64_t kWordMix = 0x7AD37A44AAF10577;
inline constexpr uint64_t kWordChunk = 0x2971C4FADA83E801;
inline constexpr uint64_t kWordWrite = 0x58FE5C808FEED543;

// Namespace derivation: M, A and the two rotations.
inline constexpr uint64_t kM = 0x6F642F26FD6E38E3;
inline constexpr uint64_t kA = 0x8123530F070998D9;
inline constexpr uint64_t kRho1 = 23;
inline constexpr uint64_t kRho2 = 41;

// The draws' mixing constants C1 to C12 and the salt shuffle's offset Q.
inline constexpr uint64_t kC1 = 0x13EF009C1E97FC23;
inline constexpr uint64_t kC2 = 0x6B69F0D77C721479;
inline constexpr uint64_t kC3 = 0x1B69323B5F7E05B1;
inline constexpr uint64_t kC4 = 0x543173E19EFA36BB;
inline constexpr uint64_t kC5 = 0x9B6FD639BEC19DC3;
inline constexpr uint64_t kC6 = 0x65BA5EE2D66DF54B;
inline constexpr uint64_t kC7 = 0x712D2898B38591D5;
inline constexpr uint64_t kC8 = 0x225977EC353AFD8B;
inline constexpr uint64_t kC9 = 0x416CC86209359B3D;
inline constexpr uint64_t kC10 = 0x81AE9E3F89A5FBCB;
inline constexpr uint64_t kC11 = 0x5319338EABD28C25;
inline constexpr uint64_t kC12 = 0x5A841EF8D30A994B;
inline constexpr uint64_t kQ = 0xA050D230;

// Kinds of the profile's own draws (prfStatic, index 0), one per
// parameter draw.
inline constexpr uint32_t kKindGenerator = 0x5601;
inline constexpr uint32_t kKindPadMin = 0x5602;
inline constexpr uint32_t kKindPadMax = 0x5603;
inline constexpr uint32_t kKindPadCount = 0x5604;
inline constexpr uint32_t kKindPadInterval = 0x5605;
inline constexpr uint32_t kKindSmallLimit = 0x5606;
inline constexpr uint32_t kKindBitMin = 0x5607;
inline constexpr uint32_t kKindBitMax = 0x5608;
inline constexpr uint32_t kKindPrefixBase = 0x5609;
inline constexpr uint32_t kKindPrefixSpan = 0x560A;
inline constexpr uint32_t kKindMixMode = 0x560B;
inline constexpr uint32_t kKindMixRounds = 0x560C;
inline constexpr uint32_t kKindMixStride = 0x560D;
inline constexpr uint32_t kKindMixOffsetBase = 0x560E;
inline constexpr uint32_t kKindMixBlock = 0x560F;
inline constexpr uint32_t kKindChunkPolicy = 0x5610;
inline constexpr uint32_t kKindChunkInitial = 0x5611;
inline constexpr uint32_t kKindFirstRecordCap = 0x5612;
inline constexpr uint32_t kKindChunkMax = 0x5613;
inline constexpr uint32_t kKindChunkStep = 0x5614;
inline constexpr uint32_t kKindChunkJitter = 0x5615;
inline constexpr uint32_t kKindIdleReset = 0x5616;
inline constexpr uint32_t kKindWritePolicy = 0x5617;
inline constexpr uint32_t kKindWriteFirst = 0x5618;
inline constexpr uint32_t kKindWriteJitter = 0x5619;
inline constexpr uint32_t kKindWriteJitterPct = 0x561A;
inline constexpr uint32_t kKindG1 = 0x561B;
inline constexpr uint32_t kKindG2 = 0x561C;
inline constexpr uint32_t kKindG3 = 0x561D;
inline constexpr uint32_t kKindG4 = 0x561E;
inline constexpr uint32_t kKindG5 = 0x561F;
inline constexpr uint32_t kKindG6 = 0x5620;
inline constexpr uint32_t kKindSaltBase = 0x5621;
inline constexpr uint32_t kKindSaltSpan = 0x5622;
inline constexpr uint32_t kKindSaltPick = 0x5623;
inline constexpr uint32_t kKindMixRoundsHandshake = 0x5624;
inline constexpr uint32_t kKindMixStrideHandshake = 0x5625;
// The profile's tables (prfStatic, index = element 0 to 7).
inline constexpr uint32_t kKindChunkBuckets = 0x5640;
inline constexpr uint32_t kKindWriteBuckets = 0x5641;
inline constexpr uint32_t kKindWriteSeq = 0x5642;

// Kinds of the per-record draws (prf32 and prfBytes, index = sequence
// number, 0xFFFFFFFF for the salt block's cover bytes).
inline constexpr uint32_t kKindPrefixLen = 0x5680;
inline constexpr uint32_t kKindPadding = 0x5681;
inline constexpr uint32_t kKindCover = 0x5682;
inline constexpr uint32_t kKindWeight = 0x5683;
inline constexpr uint32_t kKindMotif = 0x5684;
inline constexpr uint32_t kKindMixStart = 0x5685;
inline constexpr uint32_t kKindChunkBucket = 0x5686;
inline constexpr uint32_t kKindChunkJitterDraw = 0x5687;
inline constexpr uint32_t kKindWriteBucket = 0x5688;
inline constexpr uint32_t kKindWriteJitterDraw = 0x5689;
inline constexpr uint32_t kKindWriteSearch = 0x568A;

// Cover-byte generator 0: row k holds byte values with exactly k one-bits
// (rows 1 and 7 each value twice; row 0 unused). The receiver never looks
// at cover bytes, so this table is not shared with servers.
inline constexpr uint8_t kWeightBytes[8][16] = {
    {},
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
    {0x28, 0x22, 0x48, 0x21, 0x03, 0x0C, 0x06, 0x11, 0x81, 0x88, 0x12, 0x05, 0x82, 0x18, 0xA0, 0x90},
    {0xA4, 0x32, 0x62, 0x91, 0x49, 0x0E, 0x45, 0x94, 0xA1, 0xC2, 0x61, 0x58, 0x89, 0x23, 0x16, 0x26},
    {0xC9, 0x63, 0x8E, 0x33, 0xCA, 0xE8, 0xD4, 0xB1, 0x55, 0xA3, 0x53, 0xB8, 0x35, 0x71, 0x27, 0x2E},
    {0xB3, 0xBC, 0xAD, 0xA7, 0x7A, 0x73, 0x37, 0x3B, 0xCE, 0xB5, 0xB6, 0x6E, 0xE6, 0x67, 0xBA, 0xF2},
    {0xBD, 0xB7, 0x9F, 0xBE, 0x7B, 0x7D, 0xDD, 0xF9, 0x5F, 0xFA, 0x6F, 0xF3, 0xF5, 0xE7, 0xEB, 0x77},
    {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F, 0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F},
};

}  // namespace zantor::protocol::snell::snellv6::wire
