// The NAT matrix: UDP hole punching between every ordered pair of five NAT behaviours, in
// network namespaces of its own (198.18.0.0/15 only), each pair in parallel with its own two
// sides. Root only; not run by CI.
//
//   nat_matrix [--tries N] [--relay-tries N] [--parallel N] [--pair CLIENT:SERVER]...
//              [--markdown FILE] [--logs DIR]
//
// First the direct success rates as a client-by-server matrix, then per pair: the direct success
// rate, the median and 95th percentile of the time from the start of the rendezvous to the first
// answered request, the extra sockets and random-port probes of the rendezvous, and with the
// relay form the share that reached the peer at all and how.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/nat_lab.h"
#include "support/temp_dir.h"

namespace {

using trelk::test::NatBehaviour;
using trelk::test::PairRun;
using trelk::test::TryResult;

struct Options {
  int tries = 30;
  int relayTries = 10;
  int parallel = 25;
  std::vector<std::pair<NatBehaviour, NatBehaviour>> pairs;
  std::string markdown;
  std::string logs;
};

bool behaviourOf(const std::string& name, NatBehaviour& out) {
  for (NatBehaviour b : {NatBehaviour::Open, NatBehaviour::FullCone, NatBehaviour::AddressRestricted,
                         NatBehaviour::PortRestricted, NatBehaviour::Symmetric, NatBehaviour::DropUdp}) {
    if (name == trelk::test::behaviourName(b)) {
      out = b;
      return true;
    }
  }
  return false;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--tries" && hasValue) {
      o.tries = std::atoi(argv[++i]);
    } else if (a == "--relay-tries" && hasValue) {
      o.relayTries = std::atoi(argv[++i]);
    } else if (a == "--parallel" && hasValue) {
      o.parallel = std::atoi(argv[++i]);
    } else if (a == "--markdown" && hasValue) {
      o.markdown = argv[++i];
    } else if (a == "--logs" && hasValue) {
      o.logs = argv[++i];
    } else if (a == "--pair" && hasValue) {
      const std::string p = argv[++i];
      const size_t colon = p.find(':');
      NatBehaviour c, s;
      if (colon == std::string::npos || !behaviourOf(p.substr(0, colon), c) || !behaviourOf(p.substr(colon + 1), s)) {
        return false;
      }
      o.pairs.emplace_back(c, s);
    } else {
      return false;
    }
  }
  if (o.pairs.empty()) {
    for (NatBehaviour c : trelk::test::matrixBehaviours()) {
      for (NatBehaviour s : trelk::test::matrixBehaviours()) o.pairs.emplace_back(c, s);
    }
  }
  return o.tries >= 0 && o.relayTries >= 0 && o.parallel > 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string percent(int n, int of) {
  if (of == 0) return "-";
  std::ostringstream os;
  os << std::fixed << std::setprecision(0) << 100.0 * n / of << " %";
  return os.str();
}

std::string millis(double ms) {
  std::ostringstream os;
  os << std::fixed << std::setprecision(0) << ms;
  return os.str();
}

struct Row {
  std::string pair;
  int direct = 0, tries = 0;
  std::vector<double> times;
  double sockets = 0, ports = 0;
  int relayReached = 0, relayTries = 0, relayByUdp = 0;
  int errors = 0;
  int fdsGrown = 0;  // tries after which a side held more descriptors than after the one before
  int unended = 0;   // tries in which a rendezvous did not end by itself within the framing's wait
};

Row summarise(const PairRun& run) {
  Row row;
  row.pair = std::string(trelk::test::behaviourName(run.client)) + " → " + trelk::test::behaviourName(run.server);
  const auto grown = [&](const std::vector<TryResult>& tries) {
    for (size_t i = 1; i < tries.size(); ++i) {
      if (tries[i].client.fdsAfter > tries[i - 1].client.fdsAfter) ++row.fdsGrown;
      if (tries[i].server.fdsAfter > tries[i - 1].server.fdsAfter) ++row.fdsGrown;
    }
  };
  for (const TryResult& r : run.direct) {
    ++row.tries;
    if (!r.error.empty()) ++row.errors;
    if (r.direct) {
      ++row.direct;
      row.times.push_back(r.ms);
    }
    row.sockets += r.socketsOpened + r.serverSocketsOpened;
    row.ports += r.portsOpened + r.serverPortsOpened;
  }
  for (const TryResult& r : run.relay) {
    ++row.relayTries;
    if (!r.error.empty()) ++row.errors;
    if (r.reached) ++row.relayReached;
    if (r.direct) ++row.relayByUdp;
  }
  grown(run.direct);
  grown(run.relay);
  for (const std::vector<TryResult>* tries : {&run.direct, &run.relay}) {
    for (const TryResult& r : *tries) {
      if (r.error.empty() && (r.client.rendezvousMs < 0 || r.server.rendezvousMs < 0)) ++row.unended;
    }
  }
  if (row.tries > 0) {
    row.sockets /= row.tries;
    row.ports /= row.tries;
  }
  return row;
}

std::string table(const std::vector<Row>& rows, double seconds, const Options& o) {
  std::ostringstream os;
  os << "| pair (client → server) | direct | median ms | p95 ms | sockets / try | random-port probes / try | relay form: reached (of which UDP) |\n"
     << "|---|---|---|---|---|---|---|\n";
  int direct = 0, tries = 0, relayReached = 0, relayTries = 0, errors = 0, grown = 0, unended = 0;
  std::vector<double> coneTimes;
  for (const Row& r : rows) {
    os << "| " << r.pair << " | " << r.direct << "/" << r.tries << " (" << percent(r.direct, r.tries) << ") | "
       << (r.times.empty() ? "-" : millis(percentile(r.times, 0.5))) << " | "
       << (r.times.empty() ? "-" : millis(percentile(r.times, 0.95))) << " | " << std::fixed << std::setprecision(1)
       << r.sockets << " | " << r.ports << " | " << r.relayReached << "/" << r.relayTries << " ("
       << percent(r.relayReached, r.relayTries) << ", " << r.relayByUdp << " UDP) |\n";
    direct += r.direct;
    tries += r.tries;
    relayReached += r.relayReached;
    relayTries += r.relayTries;
    errors += r.errors;
    grown += r.fdsGrown;
    unended += r.unended;
    if (r.pair.find("symmetric") == std::string::npos) coneTimes.insert(coneTimes.end(), r.times.begin(), r.times.end());
  }
  os << "\nTotals: direct " << direct << "/" << tries << " (" << percent(direct, tries) << "); relay form reached "
     << relayReached << "/" << relayTries << " (" << percent(relayReached, relayTries)
     << "); pairs without a symmetric side: median " << millis(percentile(coneTimes, 0.5)) << " ms, p95 "
     << millis(percentile(coneTimes, 0.95)) << " ms; tries that did not run to their end " << errors
     << "; tries after which a side kept descriptors " << grown << "; tries with a rendezvous that did not end "
     << unended << ". " << o.tries << " direct and " << o.relayTries
     << " relay tries per pair, " << std::fixed << std::setprecision(0) << seconds << " s in all.\n";
  return os.str();
}

// The direct success rates as a matrix: a row per client behaviour, a column per server's.
std::string grid(const std::vector<PairRun>& runs) {
  const std::vector<NatBehaviour> all = trelk::test::matrixBehaviours();
  std::ostringstream os;
  os << "| client ↓ server → |";
  for (NatBehaviour s : all) os << " " << trelk::test::behaviourName(s) << " |";
  os << "\n|---|";
  for (size_t i = 0; i < all.size(); ++i) os << "---|";
  os << "\n";
  for (NatBehaviour c : all) {
    os << "| " << trelk::test::behaviourName(c) << " |";
    for (NatBehaviour s : all) {
      int direct = 0, tries = 0;
      for (const PairRun& run : runs) {
        if (run.client != c || run.server != s) continue;
        for (const TryResult& r : run.direct) {
          ++tries;
          if (r.direct) ++direct;
        }
      }
      os << " " << percent(direct, tries) << " |";
    }
    os << "\n";
  }
  return os.str();
}

volatile sig_atomic_t interrupted = 0;

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--tries N] [--relay-tries N] [--parallel N] [--pair CLIENT:SERVER]... "
                 "[--markdown FILE] [--logs DIR]\n  behaviours: open full-cone address-restricted port-restricted "
                 "symmetric drop-udp\n",
                 argv[0]);
    return 2;
  }
  // An interrupt ends the run through the lab's destructors, which remove what it made.
  struct sigaction ignore {};
  ignore.sa_handler = [](int) { interrupted = 1; };
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGTERM, &ignore, nullptr);

  if (!options.logs.empty()) {
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(options.logs, ec)) {
      std::fprintf(stderr, "nat_matrix: --logs %s: no such folder (make it first)\n",
                   options.logs.c_str());
      return 2;
    }
  }
  trelk::test::TempDir temp;
  const std::string dir = options.logs.empty() ? temp.str() : options.logs;
  const auto start = std::chrono::steady_clock::now();
  std::vector<PairRun> runs;
  {
    trelk::test::NatLab lab(TRELK_NAT_SIDE, dir);
    if (!lab.ok()) {
      std::fprintf(stderr, "nat_matrix: %s\n", lab.error().c_str());
      return 1;
    }
    runs = trelk::test::runPairs(lab, options.pairs, options.tries, options.relayTries, options.parallel,
                                 [] { return interrupted != 0; });
    uint64_t inside = 0, outside = 0;
    if (lab.capturedPackets(inside, outside)) {
      std::printf("public links: %llu packets between lab addresses, %llu with any other address\n",
                  static_cast<unsigned long long>(inside), static_cast<unsigned long long>(outside));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<Row> rows;
  for (const PairRun& run : runs) {
    if (!run.error.empty()) std::fprintf(stderr, "nat_matrix: %s\n", run.error.c_str());
    rows.push_back(summarise(run));
  }
  const std::string text = grid(runs) + "\n" + table(rows, seconds, options);
  std::cout << text;
  if (!options.markdown.empty()) {
    std::ofstream out(options.markdown);
    out << text;
  }
  const std::string mine = "tnl" + std::to_string(::getpid()) + "-";
  for (const std::string& ns : trelk::test::NatLab::labNamespaces()) {
    if (ns.compare(0, mine.size(), mine) == 0) std::fprintf(stderr, "nat_matrix: namespace %s remains\n", ns.c_str());
  }
  return interrupted ? 130 : 0;
}
