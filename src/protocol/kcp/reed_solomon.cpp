/*
 * Computes parity shards and rebuilds lost data shards as matrix products over byte-sized field
 * elements. New derives the coding matrix once, and Encode and ReconstructData then only read it,
 * passing rows of coefficients to one shared routine that writes into the caller's spans.
 * Reconstruction also inverts the matrix rows of the shards it uses, on each call that finds data
 * missing. The lookup tables are built on first use and shared by all coders.
 */
#include "protocol/kcp/reed_solomon.h"

#include <array>
#include <cstring>

namespace zantor::protocol::kcp {
namespace {

// exp holds the 255 powers of 2 twice, so log[a] + log[b], at most 508, indexes it without a
// modulo. Zero has no logarithm; log[0] merely stays 0, so zero operands must be handled before a
// lookup.
struct Tables {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  // mul[a][b]: one table lookup per byte in the inner loops.
  std::vector<std::array<uint8_t, 256>> mul;
  Tables() : mul(256) {
    int x = 1;
    for (int i = 0; i < 255; i++) {
      exp[i] = uint8_t(x);
      exp[i + 255] = uint8_t(x);
      log[x] = i;
      x <<= 1;
      // Brings the value back to eight bits: 0x80 doubles to 0x100, which becomes 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    for (int a = 0; a < 256; a++) {
      for (int b = 0; b < 256; b++) {
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
      }
    }
  }
};

const Tables& gf() {
  // Never destroyed: session tasks may still code packets while the process
  // runs its exit handlers.
  static const Tables& t = *new Tables;
  return t;
}

// Multiplies the logarithm: 4 to the power 3 is exp[2 * 3] = 64. Testing n first makes 0^0 equal
// 1, so matrix row 0 is 1, 0, 0 and so on.
uint8_t gfExp(int a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  const auto& t = gf();
  return t.exp[(t.log[a] * n) % 255];
}

// a must not be 0, which has no inverse but would yield 1 here. For a = 2 the result is exp[254] =
// 142.
uint8_t gfInv(uint8_t a) {
  return gf().exp[(255 - gf().log[a]) % 255];
}

// Inverts the n x n matrix m in place by Gauss-Jordan elimination.
bool invert(std::vector<uint8_t>& m, int n) {
  const auto& t = gf();
  // inv starts as the identity and receives each row operation applied to m, so it is the inverse
  // once m is the identity.
  std::vector<uint8_t> inv(size_t(n) * n, 0);
  for (int i = 0; i < n; i++) inv[size_t(i) * n + i] = 1;
  for (int col = 0; col < n; col++) {
    int pivot = col;
    while (pivot < n && m[size_t(pivot) * n + col] == 0) pivot++;
    // The matrix is singular. m may already be partly reduced, so the caller must discard it.
    if (pivot == n) return false;
    if (pivot != col) {
      for (int k = 0; k < n; k++) {
        std::swap(m[size_t(pivot) * n + k], m[size_t(col) * n + k]);
        std::swap(inv[size_t(pivot) * n + k], inv[size_t(col) * n + k]);
      }
    }
    uint8_t scale = gfInv(m[size_t(col) * n + col]);
    for (int k = 0; k < n; k++) {
      m[size_t(col) * n + k] = t.mul[scale][m[size_t(col) * n + k]];
      inv[size_t(col) * n + k] = t.mul[scale][inv[size_t(col) * n + k]];
    }
    // Clears this column in the rows above and below the pivot; subtraction in this field is XOR.
    for (int r = 0; r < n; r++) {
      if (r == col) continue;
      uint8_t f = m[size_t(r) * n + col];
      if (f == 0) continue;
      for (int k = 0; k < n; k++) {
        m[size_t(r) * n + k] ^= t.mul[f][m[size_t(col) * n + k]];
        inv[size_t(r) * n + k] ^= t.mul[f][inv[size_t(col) * n + k]];
      }
    }
  }
  m = std::move(inv);
  return true;
}

// out = sum over i of coef[i] * in[i].
void combine(const uint8_t* coef, std::span<const std::span<uint8_t>> in, std::span<uint8_t> out) {
  const auto& t = gf();
  // out is cleared before the inputs are read, so it must not overlap them, and each input needs
  // at least out.size() bytes.
  std::memset(out.data(), 0, out.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (coef[i] == 0) continue;
    const auto& row = t.mul[coef[i]];
    const uint8_t* src = in[i].data();
    for (size_t b = 0; b < out.size(); b++) out[b] ^= row[src[b]];
  }
}

}  // namespace

std::unique_ptr<ReedSolomon> ReedSolomon::New(int dataShards, int parityShards) {
  // Row numbers act as distinct field elements, and a byte has only 256 of them.
  if (dataShards <= 0 || parityShards <= 0 || dataShards + parityShards > 256) return nullptr;
  std::unique_ptr<ReedSolomon> rs(new ReedSolomon(dataShards, parityShards));
  int total = dataShards + parityShards, k = dataShards;
  std::vector<uint8_t> vm(size_t(total) * k);
  for (int r = 0; r < total; r++) {
    for (int c = 0; c < k; c++) vm[size_t(r) * k + c] = gfExp(r, c);
  }
  std::vector<uint8_t> top(vm.begin(), vm.begin() + size_t(k) * k);
  if (!invert(top, k)) return nullptr;
  const auto& t = gf();
  rs->matrix_.assign(size_t(total) * k, 0);
  for (int r = 0; r < total; r++) {
    for (int c = 0; c < k; c++) {
      uint8_t acc = 0;
      // With two data shards and one parity shard, the Vandermonde row (1, 2) becomes (3, 2), so
      // parity is 3 * d0 ^ 2 * d1.
      for (int j = 0; j < k; j++) acc ^= t.mul[vm[size_t(r) * k + j]][top[size_t(j) * k + c]];
      rs->matrix_[size_t(r) * k + c] = acc;
    }
  }
  return rs;
}

bool ReedSolomon::Encode(std::span<const std::span<uint8_t>> shards) const {
  if (shards.size() != size_t(data_ + parity_)) return false;
  size_t len = shards[0].size();
  // Lengths are checked before anything is written, because combine takes its byte count from the
  // output span alone.
  for (auto s : shards) {
    if (s.size() != len) return false;
  }
  auto data = shards.subspan(0, size_t(data_));
  for (int p = 0; p < parity_; p++) {
    combine(&matrix_[size_t(data_ + p) * data_], data, shards[size_t(data_ + p)]);
  }
  return true;
}

bool ReedSolomon::ReconstructData(std::span<const std::span<uint8_t>> shards,
                                  std::span<const bool> present) const {
  size_t total = size_t(data_ + parity_);
  if (shards.size() != total || present.size() != total) return false;
  std::vector<int> rows;
  size_t len = 0;
  bool lenSet = false;
  // Takes the first data_ present shards in index order, so data shards are preferred over parity.
  // Later shards are not examined.
  for (size_t i = 0; i < total && rows.size() < size_t(data_); i++) {
    if (!present[i]) continue;
    if (lenSet && shards[i].size() != len) return false;
    len = shards[i].size();
    lenSet = true;
    rows.push_back(int(i));
  }
  if (rows.size() < size_t(data_)) return false;
  bool missing = false;
  for (int i = 0; i < data_; i++) {
    if (!present[size_t(i)]) {
      missing = true;
      if (shards[size_t(i)].size() != len) return false;
    }
  }
  if (!missing) return true;
  std::vector<uint8_t> sub(size_t(data_) * data_);
  std::vector<std::span<uint8_t>> in;
  // These rows map the data shards to the chosen shards, so their inverse maps back. With the 2 +
  // 1 shape and shard 0 lost, sub is (0, 1), (3, 2).
  for (size_t r = 0; r < rows.size(); r++) {
    std::memcpy(&sub[r * data_], &matrix_[size_t(rows[r]) * data_], size_t(data_));
    in.push_back(shards[size_t(rows[r])]);
  }
  if (!invert(sub, data_)) return false;
  for (int i = 0; i < data_; i++) {
    if (present[size_t(i)]) continue;
    // Row i of the inverse yields data shard i. Only absent shards are written, and none of those
    // is among the inputs.
    combine(&sub[size_t(i) * data_], in, shards[size_t(i)]);
  }
  return true;
}

}  // namespace zantor::protocol::kcp
