// The encoder's match predictions alone, the library's version against the
// earlier one kept beside it (sorted_match_before.h), in one process: for
// each file and match mode both run over the same bytes in turn, the order
// alternating between repetitions, and their predictions must agree. Prints
// the fastest repetition of each as nanoseconds a byte, and their ratio.
//
//     vozidu-stage-bench [--size BYTES] [--reps N] [--modes 135] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/sorted_match.h"
#include "stage/sorted_match_before.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool read_file(const char* path, size_t limit, Bytes& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    out.resize(limit);
    out.resize(std::fread(out.data(), 1, limit, f));
    std::fclose(f);
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One run of the library's version (new) or the earlier one; false when
// memory is short.
bool run_once(bool newer, uint8_t mode, const Bytes& data, Bytes& predictions, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    if (newer) {
        vozidu::SortedMatch s;
        ok = vozidu::sorted_match_run(s, mode, 0, data.data(), data.size(), predictions.data());
        vozidu::sorted_match_free(s);
    } else {
        vozidu::before::SortedMatch s;
        ok = vozidu::before::sorted_match_run(s, mode, 0, data.data(), data.size(), predictions.data());
        vozidu::before::sorted_match_free(s);
    }
    seconds = seconds_since(start);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = size_t{16} << 20;
    int reps = 3;
    std::string modes = "135";
    std::vector<const char*> files;
    for (int i = 1; i < argc; i++) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--size") == 0 && has_value) {
            size = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--reps") == 0 && has_value) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--modes") == 0 && has_value) {
            modes = argv[++i];
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [--size BYTES] [--reps N] [--modes 135] FILE...\n", argv[0]);
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty() || modes.find_first_not_of("12345") != std::string::npos) {
        std::fprintf(stderr, "usage: %s [--size BYTES] [--reps N] [--modes 135] FILE...\n", argv[0]);
        return 2;
    }
    std::printf("%-20s %4s %10s %10s %8s %8s\n", "file", "mode", "bytes", "before", "now", "speed-up");
    int status = 0;
    for (const char* path : files) {
        Bytes data;
        if (!read_file(path, size, data)) {
            std::fprintf(stderr, "%s: cannot read\n", path);
            return 1;
        }
        if (data.empty()) continue;
        const char* name = std::strrchr(path, '/') != nullptr ? std::strrchr(path, '/') + 1 : path;
        for (char c : modes) {
            const uint8_t mode = static_cast<uint8_t>(c - '0');
            double best[2] = {1e300, 1e300};
            Bytes predictions[2] = {Bytes(data.size()), Bytes(data.size())};
            for (int r = 0; r < reps; r++) {
                for (int k = 0; k < 2; k++) {
                    const bool newer = (k + r) % 2 == 1;
                    double t = 0;
                    if (!run_once(newer, mode, data, predictions[newer], t)) {
                        std::fprintf(stderr, "%s: out of memory\n", path);
                        return 1;
                    }
                    best[newer] = std::min(best[newer], t);
                }
            }
            const double ns_old = best[0] * 1e9 / data.size(), ns_new = best[1] * 1e9 / data.size();
            const bool same = predictions[0] == predictions[1];
            std::printf("%-20s %4d %10zu %10.1f %8.1f %7.2fx%s\n", name, mode, data.size(), ns_old, ns_new,
                        ns_old / ns_new, same ? "" : "  PREDICTIONS DIFFER");
            std::fflush(stdout);
            if (!same) status = 1;
        }
    }
    return status;
}
