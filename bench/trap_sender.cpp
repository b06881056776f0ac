// trap_sender: sends pre-encoded SNMPv1 traps of the product's enterprise to a
// loopback UDP port with sendmmsg, each carrying its sequence number as the first
// binding (1.3.6.1.4.1.121.3.1.0, INTEGER), so a receiver's losses and order show.
//
//   trap_sender --port P [--count N] [--rate R] [--start S] [--batch B] [--seconds D]
//
// Without --rate (or with 0) the traps go out as fast as the socket takes them;
// with --rate they go out R per second, in batches (by default one every 200 us)
// spread evenly over each second. With --seconds the sending stops after D seconds, or
// after N traps when --count is given too, whichever comes first.
// At most kRing traps are encoded ahead; a longer run sends them again in turn, so
// the sequence numbers repeat after kRing traps.
// Prints "sent=N seconds=S rate=R" at the end. Only 127.0.0.1 is ever a target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ber_builder.h"

namespace {

struct Options {
  int port = 0;
  long count = 10000;
  double rate = 0;
  long start = 1;
  int batch = 0;
  double seconds = 0;
};

// Traps encoded ahead of the sending (about 100 bytes each).
constexpr long kRing = 1L << 20;

bool parseOptions(int argc, char** argv, Options* options) {
  bool countGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "trap_sender: %s needs a value\n", name.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (name == "--port") {
      options->port = std::atoi(value);
    } else if (name == "--count") {
      options->count = std::atol(value);
      countGiven = true;
    } else if (name == "--rate") {
      options->rate = std::atof(value);
    } else if (name == "--start") {
      options->start = std::atol(value);
    } else if (name == "--batch") {
      options->batch = std::atoi(value);
    } else if (name == "--seconds") {
      options->seconds = std::atof(value);
      if (!countGiven) {
        options->count = 100000000;
      }
    } else {
      std::fprintf(stderr, "trap_sender: unknown option %s\n", name.c_str());
      return false;
    }
  }
  if (options->port <= 0 || options->port > 65535 || options->count < 0 ||
      options->count > 100000000 || options->rate < 0 || options->batch < 0 ||
      options->batch > 1024 || options->seconds < 0) {
    std::fprintf(stderr,
                 "usage: trap_sender --port P [--count N] [--rate R] [--start S] [--batch B] "
                 "[--seconds D]\n");
    return false;
  }
  return true;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleepUntil(double when) {
  timespec t;
  t.tv_sec = static_cast<time_t>(when);
  t.tv_nsec = static_cast<long>((when - static_cast<double>(t.tv_sec)) * 1e9);
  // Bounded: each wait ends at the deadline or on a signal; a few retries suffice.
  for (int tries = 0; tries < 8; ++tries) {
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != EINTR) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    return 2;
  }
  // Pre-encode every trap into one buffer so that sending costs only the system calls.
  std::vector<uint8_t> data;
  std::vector<size_t> offsets;
  const long ring = std::min(options.count, kRing);
  offsets.reserve(static_cast<size_t>(ring) + 1);
  for (long i = 0; i < ring; ++i) {
    offsets.push_back(data.size());
    benchber::Bytes trap = benchber::productTrap(static_cast<int32_t>(options.start + i));
    data.insert(data.end(), trap.begin(), trap.end());
  }
  offsets.push_back(data.size());

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("trap_sender: socket");
    return 1;
  }
  int sendBuffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(options.port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Fine-grained sleeps for the paced streams.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  int batch = options.batch;
  if (batch == 0) {
    batch = options.rate > 0 ? static_cast<int>(options.rate / 5000) : 64;
  }
  if (batch < 1) {
    batch = 1;
  }
  if (batch > 1024) {
    batch = 1024;
  }
  std::vector<iovec> iov(static_cast<size_t>(batch));
  std::vector<mmsghdr> messages(static_cast<size_t>(batch));

  const double begin = now();
  const double end = options.seconds > 0 ? begin + options.seconds : 0;
  long sent = 0;
  long failures = 0;
  long batches = 0;
  while (sent < options.count) {
    if (options.rate > 0) {
      sleepUntil(begin + static_cast<double>(sent) / options.rate);
    }
    if (end > 0 && (batches & 63) == 0 && now() >= end) {
      break;
    }
    int n = static_cast<int>(std::min<long>(batch, options.count - sent));
    for (int i = 0; i < n; ++i) {
      size_t index = static_cast<size_t>((sent + i) % ring);
      iov[static_cast<size_t>(i)].iov_base = data.data() + offsets[index];
      iov[static_cast<size_t>(i)].iov_len = offsets[index + 1] - offsets[index];
      msghdr& header = messages[static_cast<size_t>(i)].msg_hdr;
      header = msghdr{};
      header.msg_name = &target;
      header.msg_namelen = sizeof target;
      header.msg_iov = &iov[static_cast<size_t>(i)];
      header.msg_iovlen = 1;
    }
    int done = sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
    if (done < 0) {
      // A full send buffer or a passing error: try the same traps again, a bounded
      // number of times in all.
      if (++failures > 100000) {
        std::perror("trap_sender: sendmmsg");
        break;
      }
      continue;
    }
    sent += done;
    ++batches;
  }
  double seconds = now() - begin;
  std::printf("sent=%ld seconds=%.3f rate=%.0f batches=%ld\n", sent, seconds,
              seconds > 0 ? static_cast<double>(sent) / seconds : 0.0, batches);
  return sent == options.count || (end > 0 && failures <= 100000) ? 0 : 1;
}
