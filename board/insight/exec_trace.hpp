// The instructions the core executes, one line each: virtual time, cycle,
// address, function+offset, encoding, the instruction as Capstone
// disassembles it, and its source file and line where the image's line
// table has one. Written to a file for a time range, and/or kept in a
// ring of the last N for the end of the run (a fault, a stop).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cpu.hpp"
#include "insight/function_map.hpp"
#include "trace/output_file.hpp"

namespace board::insight {

class Disassembler;

class ExecTrace {
public:
    // Throws OutputError if `path` cannot be written.
    // `lines`: the images' symbolizers, asked in turn for an address's line.
    ExecTrace(Cpu& cpu, FunctionMap& functions, std::vector<const Symbolizer*> lines, const std::string& path,
              Picos from, Picos to, std::size_t last);
    ExecTrace(const ExecTrace&) = delete;
    ExecTrace& operator=(const ExecTrace&) = delete;
    ~ExecTrace();

    void block(std::uint32_t address, std::uint32_t size);
    void instruction(std::uint32_t address, std::uint32_t size);
    // `cycles` passed without instructions (`why`: fast-forward, WFI).
    void skipped(std::uint64_t cycles, const char* why);
    // The block in flight did not run to its end (an exception was taken in it).
    void interrupted() { block_end_ = next_; }
    void note(const std::string& what);
    // The board's core was rebuilt (a reset): the trace goes on with it.
    void core_replaced(Cpu& cpu) { cpu_ = &cpu; }
    void finish();
    void print_last(std::FILE* out, const std::string& why) const;

    [[nodiscard]] std::uint64_t written() const { return written_; }
    // Instructions seen (kept in the ring or not).
    [[nodiscard]] std::uint64_t recorded() const { return ring_total_; }

private:
    struct Insn {
        std::uint32_t cost = 1;
        std::string encoding, text;
        std::string source;  // "main.cpp:42", or empty
    };
    struct Record {
        std::uint32_t address;
        std::uint32_t size;
        bool condition_failed;
        std::uint64_t cycle;
        Picos time;
    };
    const Insn& insn(std::uint32_t address, std::uint32_t size) const;
    void record(std::uint32_t address, std::uint32_t size, bool condition_failed);
    void fill_to(std::uint32_t address);
    std::string line(const Record& r) const;

    Cpu* cpu_;  // the board's core; a reset gives the board a new one
    FunctionMap& functions_;
    std::vector<const Symbolizer*> lines_;
    std::unique_ptr<Disassembler> dis_;
    std::unique_ptr<OutputFile> file_;
    Picos from_, to_;
    std::vector<Record> ring_;
    std::size_t ring_size_ = 0, ring_next_ = 0;
    std::uint64_t ring_total_ = 0;
    mutable std::unordered_map<std::uint64_t, Insn> cache_;
    mutable Insn scratch_;
    std::uint64_t block_cycles_ = 0, offset_ = 0, written_ = 0;
    Picos block_time_ = 0;
    std::uint32_t next_ = 0, block_end_ = 0;  // the block in flight: next instruction, end
    bool block_started_ = false;
};

}  // namespace board::insight
