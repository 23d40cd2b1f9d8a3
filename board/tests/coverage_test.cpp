// Coverage of the real image from a run: checked against an execution trace
// of the same run whose addresses binutils' addr2line maps to lines (line
// counts, taken and not-taken branch counts), the same with and without
// fast-forward, and usable by lcov and genhtml.
#include "harness.hpp"

#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "insight/coverage.hpp"
#include "insight/insight.hpp"
#include "scenario/scenario.hpp"

namespace systest {
namespace {

using board::insight::Coverage;

// A tracefile in a form that can be compared: ordered maps keyed by source position, so that two
// tracefiles, or a tracefile and counts worked out from a trace, are matched entry by entry
// whatever the order of their records.
struct Lcov {
    std::map<std::pair<std::string, int>, std::uint64_t> lines;  // (file, line) -> hits
    // (file, line) -> one (taken, not taken) per branch of the line, "-" as -1
    std::map<std::pair<std::string, int>, std::vector<std::pair<std::int64_t, std::int64_t>>> branches;
    // Hits by function name alone, without the file, so a later record of the same name replaces
    // an earlier one.
    std::map<std::string, std::uint64_t> functions;
};

// Reads the tracefile in one pass. An SF record sets the file that the DA and BRDA records after
// it belong to, so the order of the lines matters. Records of other kinds are skipped, and a count
// that is not a number makes std::stoi or std::stoull throw.
Lcov parse_lcov(const std::string& text) {
    Lcov l;
    std::istringstream in(text);
    std::string line, file;
    while (std::getline(in, line)) {
        if (line.rfind("SF:", 0) == 0) file = line.substr(3);
        if (line.rfind("DA:", 0) == 0) {
            const auto comma = line.find(',');
            l.lines[{file, std::stoi(line.substr(3, comma - 3))}] = std::stoull(line.substr(comma + 1));
        }
        if (line.rfind("FNDA:", 0) == 0) {
            const auto comma = line.find(',');
            // Here the count comes before the name, the other way round from DA: "FNDA:1,main"
            // gives main one hit.
            l.functions[line.substr(comma + 1)] = std::stoull(line.substr(5, comma - 5));
        }
        if (line.rfind("BRDA:", 0) == 0) {
            std::istringstream f(line.substr(5));
            std::string n, block, branch, taken;
            std::getline(f, n, ',');
            std::getline(f, block, ',');
            std::getline(f, branch, ',');
            std::getline(f, taken, ',');
            auto& list = l.branches[{file, std::stoi(n)}];
            const auto b = static_cast<std::size_t>(std::stoul(block));
            if (list.size() <= b) list.resize(b + 1, {-1, -1});
            // A dash is kept apart from 0, because the trace comparison below has to tell a branch
            // without counts from one that ran but did not go this way.
            const std::int64_t v = taken == "-" ? -1 : std::stoll(taken);
            (branch == "0" ? list[b].first : list[b].second) = v;
        }
    }
    return l;
}

// addr2line's "file:line" for each address, from the image that has code there.
std::map<std::uint32_t, std::pair<std::string, int>> addr2line(const std::set<std::uint32_t>& addresses,
                                                                const TempDir& dir) {
    std::map<std::uint32_t, std::pair<std::string, int>> out;
    // The application and the ROM are separate images, so addr2line runs once for each: addresses
    // from 0x01000000 up are looked up in rom.elf, lower ones in the application.
    for (const bool rom : {false, true}) {
        std::vector<std::uint32_t> list;
        for (const std::uint32_t a : addresses) {
            if ((a >= 0x01000000u) == rom) list.push_back(a);
        }
        if (list.empty()) continue;
        std::string args;
        for (const std::uint32_t a : list) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%x\n", a);
            args += buf;
        }
        write_file(dir.file("addresses"), args);
        const std::string image = rom ? std::string(FIRMWARE_DIR) + "/rom.elf" : std::string(NORVALE_ELF);
        const std::string cmd = "addr2line -e " + quote(image) + " < " + quote(dir.file("addresses")) + " > " +
                                quote(dir.file("lines"));
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::istringstream in(read_file(dir.file("lines")));
        std::string l;
        // Answers carry no address and are paired with the list by position: one line of output
        // for each line of input, in the same order. Without the -i or -f options addr2line keeps
        // to that.
        for (const std::uint32_t a : list) {
            if (!std::getline(in, l)) break;
            // addr2line may append a discriminator after the line number. It goes first, so that
            // the last colon is the one before the number.
            if (const auto d = l.find(" (discriminator"); d != std::string::npos) l.resize(d);
            const auto colon = l.rfind(':');
            // Addresses without a known file or line get no entry in the map, so callers must look
            // them up with find.
            if (colon == std::string::npos || l.compare(0, 2, "??") == 0 || l[colon + 1] == '?') continue;
            const int n = std::atoi(l.c_str() + colon + 1);
            // Normalising folds "a/../b" into "b", so that one source file has one spelling as a
            // key.
            if (n > 0) out[a] = {std::filesystem::path(l.substr(0, colon)).lexically_normal().string(), n};
        }
    }
    return out;
}

// Runs a fresh board up to the given virtual time and returns its tracefile text. Coverage is
// attached before the run starts, so the start-up code is counted too, and the text is taken while
// the board still exists.
std::string coverage_of(board::BoardOptions opt, Picos length) {
    board::Board b(std::move(opt));
    Coverage c(b, board::rom_elf_bytes());
    b.run_until(length);
    EXPECT_EQ(c.unmatched_skips(), 0u);
    return c.lcov();
}

TEST(Coverage, LinesAndBranchesAreThoseOfAnInstructionTrace) {
    TempDir dir;
    // Both runs below use this same length; the counts are compared exactly, so they must end at
    // the same virtual time.
    const Picos length = seconds(0.03);
    std::uint32_t stopped_at = 0;  // where the traced run's core stood at its end
    // Every instruction of the run, without fast-forward, as the trace writes it.
    {
        auto opt = options();
        opt.fast_forward = false;
        board::Board b(opt);
        board::insight::InsightOptions io;
        io.trace_exec = dir.file("trace");
        board::insight::Insight insight(b, io);
        b.run_until(length);
        insight.finish();
        stopped_at = b.cpu().pc();
    }
    // Executions per address, and the outcomes of conditional branches from
    // the instruction that followed each (after an exception taken in
    // between: the one its return came back to).
    std::map<std::uint32_t, std::uint64_t> runs;
    // First is the taken count, second the not-taken count.
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> outcomes;
    // Matches conditional branches and cbz/cbnz only; plain b, bl and bx have no second way to go.
    // Group 5 is the target address in hex.
    const std::regex branch(R"(^(b(eq|ne|hs|cs|lo|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)(\.w|\.n)?|cbn?z) (r\d+, )?#0x([0-9a-f]+)$)");
    struct Pending {
        std::uint32_t at, target, fall;
    };
    std::optional<Pending> pending;
    // A stack, because exceptions can nest. An entry is pushed even when no branch is waiting, so
    // that each return pops what its own entry pushed.
    std::vector<std::optional<Pending>> held;
    std::ifstream trace(dir.file("trace"));
    std::string line;
    while (std::getline(trace, line)) {
        if (line.rfind("# ", 0) == 0) {
            if (line.find("\texception ") != std::string::npos && line.ends_with(" entry")) {
                held.push_back(pending);
                pending.reset();
            } else if (line.find("\texception ") != std::string::npos && line.ends_with(" return") && !held.empty()) {
                pending = held.back();
                held.pop_back();
            }
            continue;
        }
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        ASSERT_GE(f.size(), 6u) << line;
        const auto pc = static_cast<std::uint32_t>(std::stoul(f[2], nullptr, 16));
        ++runs[pc];
        if (pending) {
            // The next instruction decides the outcome: at the target the branch was taken, right
            // behind it it was not. An address that is neither counts for nothing.
            if (pc == pending->target) ++outcomes[pending->at].first;
            else if (pc == pending->fall) ++outcomes[pending->at].second;
            pending.reset();
        }
        std::smatch m;
        if (f[5].find("(condition failed)") == std::string::npos && std::regex_match(f[5], m, branch)) {
            // Field 4 is the encoding in hex, and more than four characters mean a 32-bit
            // instruction. A branch at 0x400 falls through to 0x402 when its encoding is four
            // digits long, otherwise to 0x404.
            const std::uint32_t size = f[4].size() > 4 ? 4 : 2;
            pending = Pending{pc, static_cast<std::uint32_t>(std::stoul(m[5], nullptr, 16)), pc + size};
        }
    }
    // A branch that was the last instruction traced has no line after it, so the program counter
    // at the end of the run settles its outcome.
    if (pending) {
        if (stopped_at == pending->target) ++outcomes[pending->at].first;
        else if (stopped_at == pending->fall) ++outcomes[pending->at].second;
    }
    ASSERT_GT(runs.size(), 200u);

    std::set<std::uint32_t> addresses;
    for (const auto& [a, n] : runs) addresses.insert(a);
    for (const auto& [a, o] : outcomes) addresses.insert(a);
    const auto where = addr2line(addresses, dir);
    std::map<std::pair<std::string, int>, std::uint64_t> expected_lines;
    for (const auto& [a, n] : runs) {
        auto it = where.find(a);
        if (it == where.end()) continue;
        auto& c = expected_lines[it->second];
        // A line's count is that of its most executed instruction, not the sum: three instructions
        // run 5 times each make 5 hits, not 15.
        c = std::max(c, n);
    }
    ASSERT_GT(expected_lines.size(), 50u);

    const Lcov got = parse_lcov(coverage_of(options(), length));
    std::map<std::pair<std::string, int>, std::uint64_t> got_hit;
    for (const auto& [key, n] : got.lines) {
        // Lines with zero hits are dropped, since the trace holds only what ran and has nothing to
        // set against them.
        if (n > 0) got_hit[key] = n;
    }
    // Named one by one where they differ.
    for (const auto& [key, n] : expected_lines) {
        auto it = got_hit.find(key);
        EXPECT_EQ(it == got_hit.end() ? 0 : it->second, n) << key.first << ":" << key.second;
    }
    for (const auto& [key, n] : got_hit) {
        EXPECT_TRUE(expected_lines.count(key)) << key.first << ":" << key.second << " hit " << n;
    }

    // Each line's branches: what the trace saw taken and not taken, in
    // address order as the tracefile numbers them.
    std::map<std::pair<std::string, int>, std::vector<std::pair<std::int64_t, std::int64_t>>> expected_branches;
    // The map is ordered by address, so branches that share a line are appended in address order,
    // which the vector comparison below relies on.
    for (const auto& [a, o] : outcomes) {
        auto it = where.find(a);
        ASSERT_NE(it, where.end());
        expected_branches[it->second].emplace_back(static_cast<std::int64_t>(o.first), static_cast<std::int64_t>(o.second));
    }
    std::size_t seen = 0;
    for (const auto& [key, list] : expected_branches) {
        auto it = got.branches.find(key);
        ASSERT_NE(it, got.branches.end()) << key.first << ":" << key.second;
        std::vector<std::pair<std::int64_t, std::int64_t>> ran;
        for (const auto& o : it->second) {
            // Leaves out branches that did not run, whether written as dashes or as two zeros; the
            // trace has no entry for them.
            if (o.first >= 0 && (o.first | o.second) != 0) ran.push_back(o);
        }
        EXPECT_EQ(ran, list) << key.first << ":" << key.second;
        seen += list.size();
    }
    EXPECT_GT(seen, 10u);
    // Every branch the tracefile counts as run is one the trace saw run.
    for (const auto& [key, list] : got.branches) {
        for (const auto& o : list) {
            if (o.first > 0 || o.second > 0) {
                EXPECT_TRUE(expected_branches.count(key)) << key.first << ":" << key.second;
            }
        }
    }
    // Functions entered: ResetISR once, main once.
    EXPECT_EQ(got.functions.at("ResetISR"), 1u);
    EXPECT_EQ(got.functions.at("main"), 1u);
}

TEST(Coverage, TheSameWithAndWithoutFastForward) {
    // A scenario with bus faults, the sensor gone for a while and a stuck bus.
    const char* json = R"({"altitude": 250.0, "temperature": 18.75, "faults": [
        {"type": "nack_address", "transaction": 2},
        {"type": "absent", "from": "200 ms", "until": "250 ms"},
        {"type": "stretch", "at": "300 ms", "duration": "1 ms"},
        {"type": "stuck_sda", "at": "450 ms"}]})";
    auto fast = scenario_options(json);
    auto slow = scenario_options(json);
    slow.fast_forward = false;
    const std::string a = coverage_of(fast, seconds(0.5));
    const std::string b = coverage_of(slow, seconds(0.5));
    // The whole text is compared, so the order of records and the zero counts must agree as well
    // as the hits.
    EXPECT_EQ(a, b);
    // These checks keep the comparison from passing on two equally empty texts: there must be
    // branches, and lines from both the application and the kit.
    EXPECT_NE(a.find("\nBRDA:"), std::string::npos);
    EXPECT_NE(a.find("/firmware/app/main.cpp\n"), std::string::npos);
    EXPECT_NE(a.find("/firmware/kit/"), std::string::npos);
}

TEST(Coverage, RunsMergeWithLcovAndRenderWithGenhtml) {
    TempDir dir;
    const std::string image = NORVALE_ELF;
    const auto a = run_sim({"--seconds", "0.3", "--quiet", "--serial", "file:" + dir.file("c1"), "--coverage",
                            dir.file("a.info"), image}, dir);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    const auto b = run_sim({"--seconds", "0.4", "--quiet", "--serial", "file:" + dir.file("c2"), "--scenario",
                            std::string(SCENARIO_DIR) + "/faults.json", "--coverage", dir.file("b.info"), image}, dir);
    ASSERT_EQ(b.exit_code, 0) << b.err;
    // lcov leaves branch data out by default, so it is switched on here for the merged file to
    // keep its BRDA records.
    const std::string merge = "lcov -q --rc lcov_branch_coverage=1 -a " + quote(dir.file("a.info")) + " -a " +
                              quote(dir.file("b.info")) + " -o " + quote(dir.file("m.info")) + " > " +
                              quote(dir.file("lcov.log")) + " 2>&1";
    ASSERT_EQ(std::system(merge.c_str()), 0) << read_file(dir.file("lcov.log"));
    const Lcov one = parse_lcov(read_file(dir.file("a.info")));
    const Lcov two = parse_lcov(read_file(dir.file("b.info")));
    const Lcov merged = parse_lcov(read_file(dir.file("m.info")));
    // Counts add up line by line.
    for (const auto& [key, n] : merged.lines) {
        // A line found in only one of the two tracefiles counts as 0 for the other.
        const auto get = [&key](const Lcov& l) {
            auto it = l.lines.find(key);
            return it == l.lines.end() ? 0 : it->second;
        };
        EXPECT_EQ(n, get(one) + get(two)) << key.first << ":" << key.second;
    }
    const std::string html = "genhtml -q --branch-coverage -o " + quote(dir.file("html")) + " " +
                             quote(dir.file("m.info")) + " > " + quote(dir.file("genhtml.log")) + " 2>&1";
    ASSERT_EQ(std::system(html.c_str()), 0) << read_file(dir.file("genhtml.log"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("html/index.html")));
    // An unwritable tracefile is found out before the run.
    const auto bad = run_sim({"--seconds", "0.1", "--coverage", dir.path().string(), image}, dir);
    // The path given is the directory itself, which cannot be opened as a file for writing.
    EXPECT_EQ(bad.exit_code, 8);
    EXPECT_NE(bad.err.find("coverage: cannot open"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace systest
