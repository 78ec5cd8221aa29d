// match_bench: the online match model alone, as the decoder runs it: every
// byte of an input through match_update, timed, with a hash of the
// predictions so that two variants (or two builds) can be checked to
// predict alike.
//
//   match_bench [--corpus DIR] [--kinds text,exe,html,random] [--modes 1,3,5]
//               [--size MIB] [--runs N] [--variants LIST]
//
// Inputs are --size MiB (32 by default, enough for several slides in every
// mode) of: text (book.txt, words.txt, headers.tar), exe
// (executables.tar), html (html.tar), each repeated from its start when it
// is shorter, which puts every repeat farther back than the largest window;
// and random bytes made here. A variant is how the model is run:
//   one     the slide sorts on the caller's thread alone
//   helper  a second thread sorts for the slides (what the decoder's default
//           allows)
// Each run takes the variants in turn (A B A B ...), and a row gives the
// median over the runs of: ns a byte in all, ns a byte between slides, ms a
// slide (the byte that slides, its search included) and the hash.
//
// Built with VOZIDU_MATCH_PROBE (the target match_bench_probe), the model
// also counts what its searches touch, and each row adds: the share of
// bytes settled by the guesses, the searches a byte, and per search the
// nodes whose keys were compared and the distinct cache lines read (the
// child entries, the key bytes in the window, the shortcut slots). Those
// counts do not depend on the machine, and the probe's own time is not a
// measurement.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/match_model.h"
#include "model/match_probe.h"

namespace {

using namespace vozidu;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string corpus = "bench/corpus";
    std::vector<std::string> kinds{"text", "exe", "html", "random"};
    std::vector<int> modes{1, 3, 5};
    size_t size = size_t{32} << 20;
    int runs = 3;
    std::vector<std::string> variants{"one", "helper"};
};

std::vector<std::string> split(const char* list) {
    std::vector<std::string> out;
    std::string part;
    for (const char* c = list;; c++) {
        if (*c == ',' || *c == 0) {
            if (!part.empty()) out.push_back(part);
            part.clear();
            if (*c == 0) break;
        } else {
            part += *c;
        }
    }
    return out;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: match_bench [--corpus DIR] [--kinds text,exe,html,random] [--modes 1,3,5]\n"
                 "                   [--size MIB] [--runs N] [--variants one,helper]\n");
    std::exit(2);
}

bool read_file(const std::string& path, Bytes& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

// The input of a kind, `size` bytes; empty when a corpus file is missing.
Bytes make_input(const Options& o, const std::string& kind) {
    Bytes source;
    if (kind == "random") {
        source.resize(o.size);
        uint64_t state = 0x5EED;
        for (size_t i = 0; i < o.size; i += 8) {
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);  // splitmix64
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(source.data() + i, &z, std::min<size_t>(8, o.size - i));
        }
        return source;
    }
    std::vector<std::string> files;
    if (kind == "text") files = {"book.txt", "words.txt", "headers.tar"};
    if (kind == "exe") files = {"executables.tar"};
    if (kind == "html") files = {"html.tar"};
    for (const std::string& f : files) {
        if (!read_file(o.corpus + "/" + f, source)) {
            std::fprintf(stderr, "match_bench: cannot read %s/%s\n", o.corpus.c_str(), f.c_str());
            return {};
        }
    }
    if (source.empty()) return {};
    Bytes in(o.size);
    for (size_t i = 0; i < o.size; i++) in[i] = source[i % source.size()];
    return in;
}

struct Measure {
    double total_ns = 0;    // per byte, all bytes
    double between_ns = 0;  // per byte, the bytes that do not slide
    double slide_ms = 0;    // per slide
    uint64_t hash = 0;
    uint32_t slides = 0;
    MatchProbe probe;
};

bool set_variant(MatchModel& m, const std::string& v) {
    if (v == "one") {
        m.sort_helper = false;
    } else if (v == "helper") {
        m.sort_helper = true;
    } else {
        return false;
    }
    return true;
}

Measure run_once(const Bytes& in, uint8_t mode, const std::string& variant) {
    Measure r;
    MatchModel m;
    if (!match_configure(m, mode) || !set_variant(m, variant)) {
        std::fprintf(stderr, "match_bench: cannot configure mode %d variant %s\n", mode, variant.c_str());
        std::exit(1);
    }
    probe_reset();
    uint64_t hash = 0xCBF29CE484222325ull;
    double between = 0, sliding = 0;
    size_t from = 0;
    for (uint64_t k = 0;; k++) {
        const uint64_t at = match_slide_at(mode, k);
        const size_t to = static_cast<size_t>(std::min<uint64_t>(at, in.size()));
        const auto t0 = Clock::now();
        for (size_t i = from; i < to; i++) {
            match_update(m, in[i]);
            hash = (hash ^ (m.predicted_byte | uint64_t{m.best_length} << 8)) * 0x100000001B3ull;
        }
        const auto t1 = Clock::now();
        between += std::chrono::duration<double, std::nano>(t1 - t0).count();
        if (to == in.size()) break;
        match_update(m, in[to]);
        hash = (hash ^ (m.predicted_byte | uint64_t{m.best_length} << 8)) * 0x100000001B3ull;
        sliding += std::chrono::duration<double, std::nano>(Clock::now() - t1).count();
        r.slides++;
        from = to + 1;
    }
    match_free(m);
    r.hash = hash;
    r.total_ns = (between + sliding) / double(in.size());
    r.between_ns = between / double(in.size() - r.slides);
    r.slide_ms = r.slides != 0 ? sliding / r.slides / 1e6 : 0;
    r.probe = probe_counts();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--corpus") {
            o.corpus = v;
        } else if (a == "--kinds") {
            o.kinds = split(v);
        } else if (a == "--modes") {
            o.modes.clear();
            for (const std::string& s : split(v)) o.modes.push_back(std::atoi(s.c_str()));
        } else if (a == "--size") {
            o.size = static_cast<size_t>(std::atof(v) * 1048576.0);
        } else if (a == "--runs") {
            o.runs = std::max(1, std::atoi(v));
        } else if (a == "--variants") {
            o.variants = split(v);
        } else {
            usage();
        }
    }
    for (int mode : o.modes) {
        if (mode < 1 || mode > 5) usage();
    }
    if (o.size < 16) usage();
    std::printf("%-7s %4s %-7s %9s %9s %9s %7s %16s", "kind", "mode", "variant", "ns/byte", "ns/other", "ms/slide",
                "slides", "hash");
    if (MATCH_PROBE) std::printf(" %7s %9s %9s %9s", "guessed", "srch/byte", "nodes/s", "lines/s");
    std::printf("\n");
    for (const std::string& kind : o.kinds) {
        const Bytes in = make_input(o, kind);
        if (in.empty()) return 1;
        for (int mode : o.modes) {
            const size_t nv = o.variants.size();
            std::vector<std::vector<Measure>> got(nv);
            for (int run = 0; run < o.runs; run++) {
                for (size_t v = 0; v < nv; v++) got[v].push_back(run_once(in, static_cast<uint8_t>(mode), o.variants[v]));
            }
            for (size_t v = 0; v < nv; v++) {
                std::vector<double> total, between, slide;
                for (const Measure& r : got[v]) {
                    total.push_back(r.total_ns);
                    between.push_back(r.between_ns);
                    slide.push_back(r.slide_ms);
                    if (r.hash != got[0][0].hash) {
                        std::fprintf(stderr, "match_bench: %s mode %d: variant %s predicts otherwise\n", kind.c_str(),
                                     mode, o.variants[v].c_str());
                        return 1;
                    }
                }
                const Measure& first = got[v][0];
                std::printf("%-7s %4d %-7s %9.1f %9.1f %9.2f %7u %016" PRIx64, kind.c_str(), mode,
                            o.variants[v].c_str(), median(total), median(between), median(slide), first.slides,
                            first.hash);
                if (MATCH_PROBE) {
                    const MatchProbe& p = first.probe;
                    const double searches = p.searches != 0 ? double(p.searches) : 1.0;
                    std::printf(" %6.1f%% %9.3f %9.2f %9.2f", 100.0 * double(p.guessed) / double(in.size()),
                                double(p.searches) / double(in.size()), double(p.nodes) / searches,
                                double(p.lines) / searches);
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
