// The transport's code beside ISA-L on the same buffers, in the same run:
//   - GF8_MulAdd over 1156-byte rows vs gf_vect_mad;
//   - a coded row over 64 and 512 source rows (FECSendMatrix_MakeCodedRow)
//     vs ec_encode_data with k sources and one output (tables made outside
//     the loop);
//   - decoding a 512-row window in which 5 % of the source rows were
//     replaced by coded rows (insert, eliminate, hand out) vs ISA-L's decode
//     of that loss (known rows subtracted with ec_encode_data, the lost rows'
//     submatrix inverted by gf_invert_matrix and applied);
//   - in-order source rows into the receive matrix vs memcpy of the bytes.
// Each pair reports bytes per second; the ratio is ours / ISA-L's.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lib/udpfec/fec_coef.h"
#include "lib/udpfec/fec_receive_matrix.h"
#include "lib/udpfec/fec_send_matrix.h"
#include "lib/udpfec/gf8.h"

namespace {

constexpr uint32_t kRowCap = 1156;

std::vector<uint8_t> Seeded(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_MulAdd_Ours(benchmark::State& state) {
  GF8_InitTables();
  auto src = Seeded(kRowCap + 16, 1), dst = Seeded(kRowCap + 16, 2);
  for (auto _ : state) {
    GF8_MulAdd(dst.data(), src.data(), kRowCap, 0x53, true);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * kRowCap);
}
BENCHMARK(BM_MulAdd_Ours);

void BM_MulAdd_Isal(benchmark::State& state) {
  auto src = Seeded(kRowCap + 16, 1), dst = Seeded(kRowCap + 16, 2);
  unsigned char tbl[32];
  gf_vect_mul_init(0x53, tbl);
  for (auto _ : state) {
    gf_vect_mad(kRowCap, 1, 0, tbl, src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * kRowCap);
}
BENCHMARK(BM_MulAdd_Isal);

// A send matrix holding k full rows.
FECSendMatrix* FullSendMatrix(uint32_t k) {
  FECSendMatrix* sm = FECSendMatrix_Create(512, kRowCap);
  auto data = Seeded(size_t{k} * sm->maxData, 3);
  FECSendMatrix_Append(sm, data.data(), data.size());
  return sm;
}

void BM_CodedRow_Ours(benchmark::State& state) {
  GF8_InitTables();
  const uint32_t k = static_cast<uint32_t>(state.range(0));
  FECSendMatrix* sm = FullSendMatrix(k);
  // A pending XOR row makes every further row a field-mode row.
  const uint8_t* payload;
  uint32_t length, mode = 2;
  FECSendMatrix_MakeCodedRow(sm, k, 1, &payload, &length, &mode);
  FECSendMatrix_DropTempRow(sm);
  uint32_t seed = 1;
  for (auto _ : state) {
    mode = 2;
    FECSendMatrix_MakeCodedRow(sm, k, ++seed, &payload, &length, &mode);
    benchmark::DoNotOptimize(payload);
    FECSendMatrix_DropTempRow(sm);
  }
  state.SetBytesProcessed(state.iterations() * k * kRowCap);
  FECSendMatrix_Free(sm);
}
BENCHMARK(BM_CodedRow_Ours)->Arg(64)->Arg(512);

void BM_CodedRow_Isal(benchmark::State& state) {
  GF8_InitTables();
  const int k = static_cast<int>(state.range(0));
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t*> data;
  for (int i = 0; i < k; ++i) rows.push_back(Seeded(kRowCap, 10 + i));
  for (auto& r : rows) data.push_back(r.data());
  std::vector<uint8_t> a(k), tables(32 * k), out(kRowCap);
  uint32_t seed = 1;
  for (auto& c : a) c = FECCoef_Next(kFECCodingField, &seed);
  ec_init_tables(k, 1, a.data(), tables.data());
  uint8_t* coding[1] = {out.data()};
  for (auto _ : state) {
    ec_encode_data(kRowCap, k, 1, tables.data(), data.data(), coding);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * k * kRowCap);
}
BENCHMARK(BM_CodedRow_Isal)->Arg(64)->Arg(512);

// One window of 512 full source rows, 5 % of them lost and as many coded
// rows (field mode over the whole window) in their place.
struct LossWindow {
  static constexpr uint32_t kRows = 512;
  std::vector<std::vector<uint8_t>> rows;  // chunk header + data, kRowCap bytes
  std::vector<uint32_t> lost;
  std::vector<std::vector<uint8_t>> coded;
  std::vector<uint32_t> seeds;
  LossWindow() {
    GF8_InitTables();
    FECSendMatrix* sm = FullSendMatrix(kRows);
    for (uint32_t i = 0; i < kRows; ++i) {
      uint32_t length;
      const uint8_t* p = FECSendMatrix_GetRow(sm, i, &length);
      rows.emplace_back(p, p + length);
    }
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < kRows; ++i) {
      if (rng() % 20 == 0) lost.push_back(i);
    }
    const uint8_t* payload;
    uint32_t length, mode = 2;
    FECSendMatrix_MakeCodedRow(sm, kRows, 1, &payload, &length, &mode);  // the XOR row
    FECSendMatrix_DropTempRow(sm);
    for (size_t j = 0; j < lost.size(); ++j) {
      mode = 2;
      seeds.push_back(100 + static_cast<uint32_t>(j));
      FECSendMatrix_MakeCodedRow(sm, kRows, seeds.back(), &payload, &length, &mode);
      coded.emplace_back(payload, payload + length);
      FECSendMatrix_DropTempRow(sm);
    }
    FECSendMatrix_Free(sm);
  }
};

void BM_Decode_Ours(benchmark::State& state) {
  static const LossWindow w;
  FECReceiveMatrix* rm = FECReceiveMatrix_Create(LossWindow::kRows, kRowCap);
  for (auto _ : state) {
    size_t next = 0;
    for (uint32_t i = 0; i < LossWindow::kRows; ++i) {
      if (next < w.lost.size() && w.lost[next] == i) {
        ++next;
        continue;
      }
      FECReceiveMatrix_Insert(rm, i, 1, 2, 0, w.rows[i].data(), w.rows[i].size());
      while (FECReceiveMatrix_NextDecoded(rm) >= 0) {
      }
    }
    for (size_t j = 0; j < w.coded.size(); ++j) {
      FECReceiveMatrix_Insert(rm, 0, LossWindow::kRows, 2, w.seeds[j], w.coded[j].data(),
                              w.coded[j].size());
      while (FECReceiveMatrix_NextDecoded(rm) >= 0) {
      }
    }
    if (FECReceiveMatrix_RowCount(rm) != LossWindow::kRows) state.SkipWithError("not decoded");
    FECReceiveMatrix_Slide(rm, LossWindow::kRows);
  }
  state.SetBytesProcessed(state.iterations() * LossWindow::kRows * kRowCap);
  FECReceiveMatrix_Free(rm);
}
BENCHMARK(BM_Decode_Ours);

void BM_Decode_Isal(benchmark::State& state) {
  static const LossWindow w;
  const uint32_t k = LossWindow::kRows;
  const int r = static_cast<int>(w.lost.size());
  std::vector<std::vector<uint8_t>> coefs;
  for (uint32_t s : w.seeds) {
    std::vector<uint8_t> c(k);
    for (auto& v : c) v = FECCoef_Next(kFECCodingField, &s);
    coefs.push_back(c);
  }
  std::vector<uint8_t*> known;
  std::vector<std::vector<uint8_t>> copies = w.rows;
  for (uint32_t i = 0, next = 0; i < k; ++i) {
    if (next < w.lost.size() && w.lost[next] == i) {
      ++next;
      continue;
    }
    known.push_back(copies[i].data());
  }
  std::vector<std::vector<uint8_t>> reduced(r, std::vector<uint8_t>(kRowCap));
  std::vector<std::vector<uint8_t>> out(r, std::vector<uint8_t>(kRowCap));
  std::vector<uint8_t*> reducedPtr, outPtr;
  for (auto& v : reduced) reducedPtr.push_back(v.data());
  for (auto& v : out) outPtr.push_back(v.data());
  for (auto _ : state) {
    // The received rows land in their places, as the receive matrix keeps them.
    for (uint8_t* p : known) benchmark::DoNotOptimize(p);
    std::vector<uint8_t> a, tables(32 * known.size() * r);
    for (int j = 0; j < r; ++j) {
      for (uint32_t i = 0, next = 0; i < k; ++i) {
        if (next < w.lost.size() && w.lost[next] == i) {
          ++next;
          continue;
        }
        a.push_back(coefs[j][i]);
      }
    }
    ec_init_tables(static_cast<int>(known.size()), r, a.data(), tables.data());
    ec_encode_data(kRowCap, static_cast<int>(known.size()), r, tables.data(), known.data(),
                   reducedPtr.data());
    for (int j = 0; j < r; ++j) {
      for (uint32_t b = 0; b < kRowCap; ++b) reduced[j][b] ^= w.coded[j][b];
    }
    std::vector<uint8_t> bm(r * r), inv(r * r), tables2(32 * r * r);
    for (int j = 0; j < r; ++j) {
      for (int l = 0; l < r; ++l) bm[j * r + l] = coefs[j][w.lost[l]];
    }
    gf_invert_matrix(bm.data(), inv.data(), r);
    ec_init_tables(r, r, inv.data(), tables2.data());
    ec_encode_data(kRowCap, r, r, tables2.data(), reducedPtr.data(), outPtr.data());
    benchmark::DoNotOptimize(outPtr.data());
  }
  state.SetBytesProcessed(state.iterations() * k * kRowCap);
}
BENCHMARK(BM_Decode_Isal);

void BM_InOrder_Ours(benchmark::State& state) {
  static const LossWindow w;
  FECReceiveMatrix* rm = FECReceiveMatrix_Create(LossWindow::kRows, kRowCap);
  for (auto _ : state) {
    for (uint32_t i = 0; i < LossWindow::kRows; ++i) {
      FECReceiveMatrix_Insert(rm, i, 1, 2, 0, w.rows[i].data(), w.rows[i].size());
      FECReceiveMatrix_NextDecoded(rm);
    }
    FECReceiveMatrix_Slide(rm, LossWindow::kRows);
  }
  state.SetBytesProcessed(state.iterations() * LossWindow::kRows * kRowCap);
  FECReceiveMatrix_Free(rm);
}
BENCHMARK(BM_InOrder_Ours);

void BM_InOrder_Memcpy(benchmark::State& state) {
  static const LossWindow w;
  std::vector<std::vector<uint8_t>> dst(LossWindow::kRows, std::vector<uint8_t>(kRowCap));
  for (auto _ : state) {
    for (uint32_t i = 0; i < LossWindow::kRows; ++i) {
      memcpy(dst[i].data(), w.rows[i].data(), w.rows[i].size());
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * LossWindow::kRows * kRowCap);
}
BENCHMARK(BM_InOrder_Memcpy);

}  // namespace

BENCHMARK_MAIN();
