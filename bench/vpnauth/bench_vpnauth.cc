// Base64 beside OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock, and one
// verify_user_account beside a bare Unix-socket round trip of the same bytes
// to the same reference service.
//
// bench/run pins the codec pair to one core and reads the fastest of its
// repetitions, the least disturbed on a shared machine; the bus pair runs
// unpinned, since the service inherits the benchmark's cores.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base64.h"
#include "bus_request.h"
#include "nm_test_support.h"
#include "service.h"

namespace {

// Byte i is (i * 131 + 7) & 0xFF, so the data starts 7, 138, 13 and is the same in every run. As
// 131 is odd, each run of 256 bytes holds every byte value once, and the codecs meet the whole
// range.
std::string sample(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  }
  return bytes;
}

// Must follow the timed loop, when iterations() is the final count.
void set_bytes(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

void BM_Base64encode(benchmark::State& state) {
  std::string in = sample(static_cast<size_t>(state.range(0)));
  std::vector<char> out(static_cast<size_t>(Base64encode_len(static_cast<int>(in.size()))));
  for (auto _ : state) {
    // DoNotOptimize keeps the result alive and ClobberMemory makes the writes to out count as
    // seen; without them the compiler could drop work whose output nobody reads.
    benchmark::DoNotOptimize(Base64encode(out.data(), in.data(), static_cast<int>(in.size())));
    benchmark::ClobberMemory();
  }
  set_bytes(state, in.size());
}

void BM_EVP_EncodeBlock(benchmark::State& state) {
  std::string in = sample(static_cast<size_t>(state.range(0)));
  // Four characters for each started group of three bytes, and the zero byte that EVP_EncodeBlock
  // appends: 64 bytes make 22 groups, so 88 + 1 = 89.
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(),
                                             reinterpret_cast<const unsigned char*>(in.data()),
                                             static_cast<int>(in.size())));
    benchmark::ClobberMemory();
  }
  set_bytes(state, in.size());
}

// Both decoders get the same text; throughput counts the decoded bytes.
std::string encoded_sample(size_t size) {
  std::string in = sample(size);
  std::vector<char> out(static_cast<size_t>(Base64encode_len(static_cast<int>(size))));
  Base64encode(out.data(), in.data(), static_cast<int>(size));
  // Copies up to the zero byte, so that size() is the length of the text alone; BM_EVP_DecodeBlock
  // passes that size on as its input length.
  return std::string(out.data());
}

void BM_Base64decode(benchmark::State& state) {
  std::string text = encoded_sample(static_cast<size_t>(state.range(0)));
  std::vector<char> out(static_cast<size_t>(Base64decode_len(text.c_str())));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64decode(out.data(), text.c_str()));
    benchmark::ClobberMemory();
  }
  set_bytes(state, static_cast<size_t>(state.range(0)));
}

void BM_EVP_DecodeBlock(benchmark::State& state) {
  std::string text = encoded_sample(static_cast<size_t>(state.range(0)));
  // EVP_DecodeBlock writes three bytes for every four characters, padding included: the 88
  // characters made from 64 bytes fill 66. That is why the throughput is taken from range(0) and
  // not from the decoder's result.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  set_bytes(state, static_cast<size_t>(state.range(0)));
}

// On a shared machine the fastest repetition is the one least disturbed.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Starts without an arrow because it is pasted after one. The "min" row is computed across
// repetitions, so it needs a run with more than one.
#define CODEC_SIZES Arg(64)->Arg(1024)->Arg(1024 * 1024)->ComputeStatistics("min", fastest)
BENCHMARK(BM_Base64encode)->CODEC_SIZES;
BENCHMARK(BM_EVP_EncodeBlock)->CODEC_SIZES;
BENCHMARK(BM_Base64decode)->CODEC_SIZES;
BENCHMARK(BM_EVP_DecodeBlock)->CODEC_SIZES;

// The reference service on a bus of its own, with one account whose hash is
// as cheap as SHA-256 crypt allows, so the bus's share is visible.
// Started on first use; should it fail to start, the benchmarks say so.
bench::Service* start_service() {
  static bench::Service s;
  // crypt_r wants this zeroed before its first call and returns a pointer into it, so it must
  // outlive the use of hash in start().
  crypt_data data{};
  const char* hash = crypt_r("bench password", "$5$rounds=1000$benchsalt$", &data);
  if (hash != nullptr) {
    s.start({{"bench", "bench password", hash}});
  }
  return &s;
}

// The static is initialised once, so all login benchmarks share one running service.
bench::Service* service() {
  static bench::Service* s = start_service();
  return s;
}

// Two pairs: a known account (the service checks the hash), and an unknown
// name (no hash to check), where the bus's own share of the time shows most.
struct Login {
  const char* user;
  const char* password;
  // The JSON that the raw round trip sends. Its pw is the Base64 of password, so a change to
  // either field must be made in both.
  const char* request;
  // What verify_user_account must return; the raw benchmark derives its expected reply from it.
  int status;
};

const Login kKnown = {"bench", "bench password",
                      "{\"user_name\":\"bench\",\"pw\":\"YmVuY2ggcGFzc3dvcmQ=\",\"capability\":1}",
                      0};
const Login kUnknown = {
    "nobody", "bench password",
    "{\"user_name\":\"nobody\",\"pw\":\"YmVuY2ggcGFzc3dvcmQ=\",\"capability\":1}", -2011};

void BM_verify_user_account(benchmark::State& state, const Login& login) {
  service();
  nm_test::StderrCapture quiet(nm_test::StderrCapture::Keep::kNothing);
  for (auto _ : state) {
    if (verify_user_account(login.user, login.password) != login.status) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
}

bool raw_round_trip(const std::string& path, const std::string& bytes, const char* expected) {
  int fd = nm_test::connect_unix(path);
  bool ok =
      fd >= 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
      shutdown(fd, SHUT_WR) == 0;
  char reply[64];
  ssize_t n, total = 0;
  while (ok && (n = read(fd, reply + total, sizeof reply - 1 - static_cast<size_t>(total))) > 0) {
    total += n;
  }
  close(fd);
  reply[total] = '\0';
  return ok && strcmp(reply, expected) == 0;
}

void BM_raw_socket_round_trip(benchmark::State& state, const Login& login) {
  const std::string bytes = std::string("VerifyUserAcct\n") + login.request;
  // Status 0 pairs with error 0, any other status with error 2, as for the unknown account's
  // -2011.
  const char* expected = login.status == 0 ? "{\"error\":0}" : "{\"error\":2}";
  const std::string path = service()->socket_path();
  for (auto _ : state) {
    if (!raw_round_trip(path, bytes, expected)) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
}

// Each library call is registered next to the raw trip for the same login, so the difference
// within a pair is what the client library adds.
BENCHMARK_CAPTURE(BM_verify_user_account, known, kKnown)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_raw_socket_round_trip, known, kKnown)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_verify_user_account, unknown, kUnknown)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_raw_socket_round_trip, unknown, kUnknown)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
