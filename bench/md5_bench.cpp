// MD5Update throughput on 16 KiB buffers, beside OpenSSL's MD5 in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/md5.h"

#ifdef V6_HAVE_OPENSSL
#include <openssl/md5.h>
#endif

namespace {

constexpr std::size_t kBufferSize = 16 * 1024;

std::vector<std::uint8_t> Buffer() {
  std::vector<std::uint8_t> buf(kBufferSize);
  std::uint32_t x = 12345;
  for (auto& b : buf) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return buf;
}

void BM_MD5Update(benchmark::State& state) {
  const auto buf = Buffer();
  v6tunnel::MD5Context ctx;
  v6tunnel::MD5Init(ctx);
  for (auto _ : state) {
    v6tunnel::MD5Update(ctx, buf.data(), static_cast<std::int32_t>(buf.size()));
    benchmark::DoNotOptimize(ctx.state[0]);
  }
  std::uint8_t digest[16];
  v6tunnel::MD5Final(digest, ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferSize);
}
BENCHMARK(BM_MD5Update);

#ifdef V6_HAVE_OPENSSL
// The MD5_* calls are deprecated in OpenSSL 3 but remain its plain digest core, without the
// EVP dispatch that would tilt the comparison.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_OpenSSL_MD5_Update(benchmark::State& state) {
  const auto buf = Buffer();
  MD5_CTX ctx;
  MD5_Init(&ctx);
  for (auto _ : state) {
    MD5_Update(&ctx, buf.data(), buf.size());
    benchmark::DoNotOptimize(ctx.A);
  }
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferSize);
}
#pragma GCC diagnostic pop
BENCHMARK(BM_OpenSSL_MD5_Update);
#endif

}  // namespace

BENCHMARK_MAIN();
