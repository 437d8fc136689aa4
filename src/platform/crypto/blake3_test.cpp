/*
 * Checks Blake3 in its plain, keyed and derive-key modes against two references: a table of known
 * outputs and the b3sum command. The table test hashes a fixed byte pattern, then reads the same
 * output again through an OutputReader, through FinalizeAt and through the one-call functions, so
 * the ways of getting output are held to one answer. The b3sum test writes random input to a
 * temporary directory, runs the tool on it and compares its hex text with a Blake3 object fed the
 * same bytes in pieces. Modes are the numbers 0, 1 and 2 in both tests. The second test needs a
 * shell with b3sum on its path, and fails without it.
 */
#include "platform/crypto/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

using cryptotest::Hex;

// The published BLAKE3 test vectors: input byte i is i mod 251, the key is
// the 32 bytes of kKey, the derive-key context kContext; each output is the
// first 131 bytes of the extendable output.
constexpr std::string_view kKey = "whats the Elvish word for friend";
// This text is an input of the derive-key mode, so changing a single character would break the
// derive outputs in the table.
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One row holds an input length and the expected output of the three modes for that input. Each
// output is 131 bytes written as 262 lowercase hex digits, and is compared as text, so upper case
// would not match.
struct Blake3Vector {
  size_t len;
  const char* hash;
  const char* keyed;
  const char* derive;
};

// The lengths sit around the 1024-byte chunk of BLAKE3: 1023 leaves a chunk unfilled, 1024 fills
// it exactly and 1025 starts a second one. The longer rows exercise the tree: 31744 is 31 full
// chunks, an uneven tree with subtrees of 16, 8, 4, 2 and 1 chunks, and 102400 is 100 chunks, or
// 64 + 32 + 4. The order of the rows matters, because the one-call checks pick the 1025-byte row
// by its index, 4.
const Blake3Vector kBlake3Vectors[] = {
    {0,
         "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b"
         "7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b"
         "92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e7636"
         "99a31c5363165421cce14d",
         "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94"
         "822c701f107153dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f543"
         "72df45e45e4293c7dc18c1d41144a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a"
         "9210694254c371e851bc8f",
         "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfc"
         "f3e6842f13bddd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d596492"
         "57cdf8eb3e9f7d4998e41021fac119deefb896224ac99f860011f73609e6e0e4540f93b273e56547"
         "dfd3aa1a035ba6689d89a0"},
    {1,
         "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20c"
         "db535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3"
         "b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba13"
         "1e5f1351f3f1da786545e5",
         "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c04906094130"
         "06fbd428eb3fd14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b0e3f125978b41549"
         "86d4fb202a3f331a3fb6cf349a3a70e49990f98fe4289761c8602c4e6ab1138d31d3b62218078b2f"
         "3ba9a88e1d08d0dd4cea11",
         "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b9"
         "7c5477f535361caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef"
         "8faf897c84e6114a59d2173c3f417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4a"
         "afebc9ae973a64f0c76551"},
    {1023,
         "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b0559"
         "2b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68"
         "d1b55127bba6a906a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09"
         "b6522d9c8d822f2f28f485",
         "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e890316d2e6d8b8c2"
         "5b0a5b2180f94fb1a158ef508c3cde45e2966bd796a696d3e13efd86259d756387d9becf5c8bf1ce"
         "2192b87025152907b6d8cc33d17826d8b7b9bc97e38c3c85108ef09f013e01c229c20a83d9e8efac"
         "5b37470da28575fd755a10",
         "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9"
         "e4d955409dfe4ad3aa487871bcd454ed12abfe2c2b1eb7757588cf6cb18d2eccad49e018c0d0fec3"
         "23bec82bf1644c6325717d13ea712e6840d3e6e730d35553f59eff5377a9c350bcc1556694b924b8"
         "58f329c44ee64b884ef00d"},
    {1024,
         "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8"
         "505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c20"
         "75ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5c"
         "a170ba441427ed9afa684e",
         "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4"
         "f49c864acb7adafe2478e824afe51c8919d06168414c265f298a8094b1ad813a9b8614acabac321f"
         "24ce61c5a5346eb519520d38ecc43e89b5000236df0597243e4d2493fd626730e2ba17ac4d8824d0"
         "9d1a4a8f57b8227778e2de",
         "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb39"
         "1e90d5c8eccdef4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe615974f1070bba84d5685"
         "3265a34330b4766f8e75edd1f4a1650476c10802f22b64bd3919d246ba20a17558bc51c199efdec6"
         "7e80a227251808d8ce5bad"},
    {1025,
         "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155"
         "358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b"
         "3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595"
         "adb992ae68ff12800ab67a",
         "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d26"
         "34a552970843722066c3c15902ae5097e00ff53f1e116f1cd5352720113a837ab2452cafbde4d540"
         "85d9cf5d21ca613071551b25d52e69d6c81123872b6f19cd3bc1333edf0c52b94de23ba772cf8263"
         "6cff4542540a7738d5b930",
         "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9"
         "066273ab6e2123bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f4"
         "62118b35d2724efa13da97194491d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8"
         "217cca46defa2751e7f3ad"},
    {2049,
         "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d741034"
         "03822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5"
         "448d519713e09413719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff6334"
         "0285adec2aed3b51073ad3",
         "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5f9a88abfefdfa1e0"
         "0b418971f2b39c64ca621e8eb37fceac57fd0c8fc8e117d43b81447be22d5d8186f8f5919ba6bcc6"
         "846bd7d50726c06d245672c2ad4f61702c646499ee1173daa061ffe15bf45a631e2946d616a4c345"
         "822f1151284712f76b2b0e",
         "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b"
         "046b60f6a263616f33ca464bd78d79fa18200d06c7fc9bffd808cc4755277a7d5e09da0f29ed150f"
         "6537ea9bed946227ff184cc66a72a5f8c1e4bd8b04e81cf40fe6dc4427ad5678311a61f4ffc39d19"
         "5589bdbc670f63ae70f4b6"},
    {3073,
         "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89"
         "da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18"
         "f531203497b8bbd3a07ceb5926f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e"
         "9eed554ed72ea952b603bf",
         "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a96d6da3fe985054d"
         "3478865be9a092250839a697bbda74e279e8a9e69f0025e4cfddd6cfb434b1cd9543aaf97c635d1b"
         "451a4386041e4bb100f5e45407cbbc24fa53ea2de3536ccb329e4eb9466ec37093a42cf62b82903c"
         "696a93a50b702c80f3c3c5",
         "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081576288e552647a9d"
         "86481c2cae75c2dd4e7c5195fb9ada1ef50e9c5098c249d743929191441301c69e1f48505a4305ec"
         "1778450ee48b8e69dc23a25960fe33070ea549119599760a8a2d28aeca06b8c5e9ba58bc19e11fe5"
         "7b6ee98aa44b2a8e6b14a5"},
    {8193,
         "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be08935"
         "9ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4"
         "b149f3ed15860f78b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d1336"
         "53bb5709d1dbd55f4e1ff6",
         "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5f03228648fd983ae"
         "f045c2fa8290934b0866b615f585149587dda2299039965328835a2b18f1d63b7e300fc76ff260b5"
         "71839fe44876a4eae66cbac8c67694411ed7e09df51068a22c6e67d6d3dd2cca8ff12e3275384006"
         "c80f4db68023f24eebba57",
         "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f12f20a01d6d622edf"
         "3de026a4db4e4526225debb93c1237934d71c7340bb5916158cbdafe9ac3225476b6ab57a12357db"
         "3abbad7a26c6e66290e44034fb08a20a8d0ec264f309994d2810c49cfba6989d7abb095897459f54"
         "25adb48aba07c5fb3c83c0"},
    {31744,
         "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7"
         "b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713"
         "087d1914f7f312147e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a"
         "5cc327a8ec470f4013226f",
         "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a4193a7258db2d9cd32a"
         "7a3ecfce46144114b15c2fcb68a618a976bd74515d47be08b628be420b5e830fade7c080e351a076"
         "fbc38641ad80c736c8a18fe3c66ce12f95c61c2462a9770d60d0f77115bbcd3782b593016a4e728d"
         "4c06cee4505cb0c08a42ec",
         "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e9759adeb797a3fbf"
         "771b1bcea30150a020e317982bf0d6e7d14dd9f064bc11025c25f31e81bd78a921db0174f03dd481"
         "d30e93fd8e90f8b2fee209f849f2d2a52f31719a490fb0ba7aea1e09814ee912eba111a9fde9d5c2"
         "74185f7bae8ba85d300a2b"},
    {102400,
         "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c"
         "3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f355"
         "85a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58"
         "eb7d01dd42248204f45f8e",
         "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7f9dbdd3e1d81dcbc"
         "a3ba241bb18760f207710b751846faaeb9dff8262710999a59b2aa1aca298a032d94eacfadf1aa19"
         "2418eb54808db23b56e34213266aa08499a16b354f018fc4967d05f8b9d2ad87a7278337be9693fc"
         "638a3bfdbe314574ee6fc4",
         "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48d"
         "f2879f4a0a3ed40e7c961c73eff740f3117a0504c2dff4786d44fb17f1549eb0ba585e40ec29bf77"
         "32f0b7e286ff8acddc4cb1e23b87ff5d824a986458dcc6a04ac83969b80637562953df51ed1a7e90"
         "a7926924d2763778be8560"},
};

// The pattern repeats every 251 bytes, which does not divide evenly into blocks or chunks, so
// neighbouring ones differ and a mix-up in their order would show. For example, byte 250 is 250,
// byte 251 is 0 again, and the second chunk starts with 1024 mod 251 = 20.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i % 251);
  return b;
}

// Returns a fresh hasher with no input yet: 1 is keyed, 2 is derive-key and other values give the
// plain hash. The numbers must stay in step with the order of the want array in the table test.
Blake3 Make(int mode) {
  // The key parameter is a span of fixed size, so the count given here has to be exactly 32, which
  // is also the length of kKey.
  if (mode == 1) return Blake3::Keyed(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(kKey.data()), 32));
  if (mode == 2) return Blake3::DeriveKey(kContext);
  return Blake3();
}

// Hashes each row once per mode, then reads the output back in other ways from the same hasher.
// That works because Finalize, FinalizeAt and Reader are const and leave the absorbed input as it
// was.
TEST(Blake3Test, PublishedVectorsInAllModes) {
  for (const Blake3Vector& v : kBlake3Vectors) {
    Bytes in = Pattern(v.len);
    // Indexed by mode, in the order that Make uses.
    const char* want[3] = {v.hash, v.keyed, v.derive};
    for (int mode = 0; mode < 3; mode++) {
      SCOPED_TRACE(testing::Message() << "len " << v.len << " mode " << mode);
      Blake3 h = Make(mode);
      h.Update(in);
      // 131 bytes are two 64-byte output blocks and 3 bytes of a third, so the check covers the
      // step from one output block to the next as well as a partial last block.
      Bytes out(131);
      h.Finalize(out);
      EXPECT_EQ(Hex(out), want[mode]);
      // The same output read piecewise, and from an offset.
      auto r = h.Reader();
      Bytes piece(131);
      for (size_t at = 0; at < 131;) {
        // The piece sizes run 1, 2, 4 and then repeat, since at mod 7 goes 0, 1, 3, 0. One read
        // ends exactly at byte 64, and the one at 127 takes 2 bytes across the block boundary at
        // 128. The last piece would be 4 bytes at 129 and is cut to 2.
        size_t n = std::min<size_t>(at % 7 + 1, 131 - at);
        // The reader keeps its own position, so no offset is passed; a read that advanced by the
        // wrong amount would shift everything after it.
        r.Read(std::span(piece).subspan(at, n));
        at += n;
      }
      EXPECT_EQ(piece, out);
      Bytes tail(131 - 70);
      // Offset 70 lies 6 bytes into the second output block, so this start is not aligned to a
      // block.
      h.FinalizeAt(70, tail);
      // Two hex digits stand for each byte, so skipping 70 bytes of output means skipping 140
      // characters.
      EXPECT_EQ(Hex(tail), std::string(want[mode]).substr(140));
    }
  }
  // The one-call forms.
  EXPECT_EQ(Hex(Blake3Hash(Pattern(1025), 131)), kBlake3Vectors[4].hash);
  // The derive function has no length argument: the size of this buffer decides how many bytes it
  // writes.
  Bytes dk(131);
  Blake3DeriveKey(kContext, Pattern(1025), dk);
  // Row 4 is the one for 1025 bytes, matching the Pattern call above.
  EXPECT_EQ(Hex(dk), kBlake3Vectors[4].derive);
}

// Debian's b3sum as an independent implementation: random inputs of lengths
// around the block, chunk and subtree boundaries, fed in uneven pieces, in
// every mode, with outputs shorter and longer than one block.
TEST(Blake3Test, AgreesWithB3sum) {
  // A non-zero status covers a missing program too, as the shell then returns 127. GTEST_FAIL
  // leaves the test at once, so a machine without the tool reports a failure and not a silent
  // pass.
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) GTEST_FAIL() << "b3sum is not installed";
  // The process id keeps test runs that share a machine from overwriting each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("blake3-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing length
  // fails again with the same bytes on the next run.
  std::mt19937_64 rng(20221214);
  Bytes key(32);
  for (auto& b : key) b = uint8_t(rng());
  // The stream is a temporary that is destroyed at the end of this statement. This flushes and
  // closes the file, so the whole key is on disk before b3sum reads it.
  std::ofstream(dir / "key", std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);
  // The text is placed between single quotes in a shell command below, so it must not contain a
  // single quote itself.
  const std::string ctx = "zantor test context 1";
  // 63 to 65 surround one block and 1023 to 1025 one chunk. Values such as 5121, 16385 and 65537
  // are one byte past 5, 16 and 64 chunks, while 131072 is exactly 128 chunks. The last is 1 MiB
  // plus 17 bytes.
  const size_t lens[] = {0,    1,    63,   64,   65,   1023, 1024,  1025,  2047,  2048,   2049,   3072,
                         3073, 4095, 4096, 4097, 5121, 8192, 16385, 31745, 65537, 131072, 1048593};
  for (size_t len : lens) {
    Bytes in(len);
    for (auto& b : in) b = uint8_t(rng());
    auto file = dir / "in";
    // Opening the file truncates it, so nothing of the previous length remains, and length 0 gives
    // an empty file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), std::streamsize(len));
    for (int mode = 0; mode < 3; mode++) {
      // 200 bytes are three output blocks of 64 and 8 bytes of a fourth; 32 stays within the
      // first.
      for (size_t outLen : {size_t(32), size_t(200)}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " mode " << mode << " out " << outLen);
        // Without the file name the output line is just the hex digits, which can be compared
        // directly.
        std::string cmd = "b3sum --no-names -l " + std::to_string(outLen);
        if (mode == 1) cmd += " --keyed";
        if (mode == 2) cmd += " --derive-key '" + ctx + "'";
        // In keyed mode b3sum takes the raw 32-byte key from standard input, which is why the data
        // has to be named as a file argument.
        cmd += " " + file.string() + (mode == 1 ? " < " + (dir / "key").string() : "");
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        // The longest line is 400 hex digits for 200 bytes plus a newline, so one fgets call gets
        // it whole.
        char line[1024] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr) << cmd;
        ::pclose(p);
        // The line still ends in a newline here, which has to go before the comparison with Hex.
        std::string want(line);
        while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
        Blake3 h = mode == 1   ? Blake3::Keyed(std::span<const uint8_t, 32>(key.data(), 32))
                   : mode == 2 ? Blake3::DeriveKey(ctx)
                               : Blake3();
        // The steps run 1, 4, 13, 40, 121, 364, 1093, 3280, 1643 and so on, so pieces end inside
        // blocks, and some span several blocks or chunks. The remainder keeps a step between 1 and
        // 4099, so the loop always advances. The position moves by the old step before the next
        // one is computed, and min cuts the last piece to what is left. For length 0 Update is not
        // called at all.
        for (size_t at = 0, step = 1; at < len; at += step, step = step * 3 % 4099 + 1)
          h.Update(std::span(in).subspan(at, std::min(step, len - at)));
        Bytes out(outLen);
        h.Finalize(out);
        EXPECT_EQ(Hex(out), want);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zantor::platform::crypto
